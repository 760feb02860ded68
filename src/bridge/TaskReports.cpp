/*
 * Reports a bridge task's outcome to the API and turns the task's answer channel into the purpose
 * that share work runs under. success hands back the description of a report that could not be
 * delivered, or nothing once it is delivered; error only logs a failed delivery. sharePurpose
 * carries the task's deadline and, when there is an answer channel, a check that stops wanted work
 * once that channel closes.
 */
#include "bridge/TaskReports.h"

#include "platform/Errors.h"
#include "platform/Log.h"

namespace TaskReports {

// The caller gets the failure text to act on; std::nullopt means the report reached the API.
QCoro::Task<std::optional<QString>> success(APIService api, QString taskId, Json result) {
    try {
        co_await api.reportBridgeTaskSuccess(taskId, result);
    } catch (...) {
        const QString failure = describeException(std::current_exception());
        qCInfo(lcBridge) << "done update not delivered:" << failure;
        co_return failure;
    }
    co_return std::nullopt;
}

QCoro::Task<> error(APIService api, QString taskId, QString message) {
    try {
        co_await api.reportBridgeTaskError(taskId, message);
    } catch (...) {
        qCInfo(lcBridge) << "error update not delivered:" << describeException(std::current_exception());
    }
}

// With no answer channel the task counts as open.
bool isOpen(const APIService& api) {
    return !api.taskAnswer || api.taskAnswer->isOpen();
}

ShareWork::Purpose sharePurpose(const APIService& api) {
    ShareWork::Purpose purpose;
    purpose.deadline = api.taskDeadline;
    if (const std::shared_ptr<TaskAnswer> answer = api.taskAnswer) {
        // The lambda holds its own shared_ptr to the answer, so the check stays valid after `api`
        // is gone.
        purpose.wanted = [answer] { return answer->isOpen(); };
        purpose.activity = answer->shareActivity;
    }
    return purpose;
}

} // namespace TaskReports
