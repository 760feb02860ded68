/*
 * Runs the bridge's poll loop and hands each task to its handler. start() stores the token and
 * schedules pollLoop() on the event loop; each turn fetches the device id and heartbeat,
 * long-polls for one task and passes it to handle(). handle() checks whether the task may be
 * served, runs the kind's handler as a separate coroutine through runHandler(), and waits for its
 * done signal up to the kind's time limit; past it, the shared TaskAnswer decides whether a
 * time-out error still goes out. A generation counter shared by start(), stop() and every loop
 * lets a superseded loop leave without writing status, and failed polls back off through pause(),
 * which stop()'s wake signal cuts short.
 */
#include "bridge/BridgeService.h"

#include "bridge/BookmarkStore.h"
#include "bridge/ScreenControlBridgeHandler.h"
#include "content/ContentFiles.h"
#include "platform/Localization.h"
#include "platform/Log.h"
#include "platform/ShareWork.h"
#include "session/AppSession.h"
#include "session/KeychainStore.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <algorithm>

namespace {
// The process-wide bridge is a function-local static, made on first shared(); resetting it runs
// the destructor, which calls stop().
std::unique_ptr<BridgeService>& sharedBridge() {
    static std::unique_ptr<BridgeService> bridge;
    return bridge;
}

// The hook is read only in the constructor, so setting it affects bridges made afterwards, not one
// that already exists.
std::function<void(BridgeService&)>& compositionHook() {
    static std::function<void(BridgeService&)> hook;
    return hook;
}

// How long past the final update's own deadline the loop waits for it to settle.
constexpr std::chrono::milliseconds kSettleMargin = std::chrono::seconds(2);

// Sends an error update; a failure to deliver it is only logged.
QCoro::Task<> reportErrorQuietly(const APIService& api, const QString& id, const QString& message) {
    try {
        co_await api.reportBridgeTaskError(id, message);
    } catch (...) {
        qCWarning(lcBridge) << "Mise à jour d'erreur non livrée pour la tâche" << id;
    }
}
} // namespace

// Only the payload meaningful for the kind is compared: two Idle statuses with different leftover
// task values are equal, so setStatus() emits nothing for them.
bool BridgeService::Status::operator==(const Status& other) const {
    if (kind != other.kind)
        return false;
    if (kind == Kind::Busy)
        return task == other.task;
    if (kind == Kind::Error)
        return message == other.message;
    return true;
}

BridgeService::BridgeService() {
    registerBridgeHandlers(*this);
    if (const auto& hook = compositionHook())
        hook(*this);
}

void BridgeService::setCompositionHook(std::function<void(BridgeService&)> hook) {
    compositionHook() = std::move(hook);
}

BridgeService::~BridgeService() {
    stop();
}

BridgeService& BridgeService::shared() {
    auto& bridge = sharedBridge();
    if (!bridge)
        bridge = std::make_unique<BridgeService>();
    return *bridge;
}

void BridgeService::resetSharedForTesting() {
    sharedBridge().reset();
}

// Unchanged values are skipped so that the Polling and Idle set on every turn of the loop signal
// listeners only on a real change.
void BridgeService::setStatus(const Status& status) {
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged();
}

void BridgeService::setLastErrorMessage(const std::optional<QString>& message) {
    if (lastErrorMessage_ == message)
        return;
    lastErrorMessage_ = message;
    emit lastErrorMessageChanged();
}

void BridgeService::setHandler(BridgeTaskKind kind, BridgeHandler handler) {
    if (handler)
        handlers_.insert(static_cast<int>(kind), std::move(handler));
    else
        handlers_.remove(static_cast<int>(kind));
}

bool BridgeService::hasHandler(BridgeTaskKind kind) const {
    return handlers_.contains(static_cast<int>(kind));
}

// Worked values: 1 failure gives exponent 0, so 1 s; 3 gives 4 s; 6 gives exponent 5, 32 s, capped
// to 30; 0 or a negative count clamps to exponent 0, so 1 s.
std::chrono::seconds BridgeService::backoffDelay(int consecutiveFailures) {
    const int exponent = std::clamp(consecutiveFailures - 1, 0, 5);
    return std::chrono::seconds(std::min(1 << exponent, 30));
}

void BridgeService::start(const QString& token) {
    if (token.isEmpty())
        return;
    if (running_) {
        if (token_ == token)
            return;
        stop();
    }
    token_ = token;
    setLastErrorMessage(std::nullopt);
    consecutiveFailures_ = 0;
    setStatus(Status::idle());
    running_ = true;
    // A stop() or another start() before the zero-delay timer fires bumps generation_, and this
    // lambda then does nothing.
    const quint64 generation = ++generation_;
    // The loop starts from the event loop, never inside the caller.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == generation_)
            pollLoop(generation);
    });
}

void BridgeService::stop() {
    // Bumping the generation first means the loop resumed by the abort and the wake below already
    // sees itself superseded.
    ++generation_;
    // Shortcut runs end with the bridge (sign-out, a refused token): one that never
    // ends would otherwise hold a worker thread and its processes for good.
    ScreenControlBridgeHandler::stopShortcutRuns();
    running_ = false;
    token_.reset();
    setStatus(Status::off());
    // The superseded loop, resumed by these, sees its generation gone and ends.
    pollRequests_.abortAll();
    emit wake();
}

QCoro::Task<> BridgeService::pause(std::chrono::milliseconds delay) {
    if (sleeper_) {
        // Copied so that replacing sleeper_ during the pause cannot destroy the function being
        // awaited.
        const Sleeper sleeper = sleeper_; // kept alive for the whole pause
        co_await sleeper(delay);
        co_return;
    }
    QTimer timer;
    timer.setSingleShot(true);
    // wake restarts the timer with zero delay, so the co_await returns at the next event-loop turn
    // instead of at the back-off's end.
    const auto connection = connect(this, &BridgeService::wake, &timer, [&timer] { timer.start(0); });
    timer.start(delay);
    co_await timer;
    QObject::disconnect(connection);
}

// A long poll that ends with a TimedOut network error is the normal end of an empty wait; any
// other error, including one that is not a NetworkError, counts as a failure.
bool BridgeService::isExpectedPollTimeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError& networkError) {
        return networkError.kind() == NetworkError::Kind::TimedOut;
    } catch (...) {
        return false;
    }
}

QCoro::Task<std::optional<QString>> BridgeService::encodeHeartbeat() {
    std::optional<QString> header;
    // Any error from the source is swallowed: the poll then goes out without the heartbeat header.
    // The bytes are read as Latin-1.
    try {
        QByteArray text;
        if (heartbeatSource_)
            text = co_await heartbeatSource_();
        if (!text.isEmpty())
            header = QString::fromLatin1(text);
    } catch (...) {
        qCWarning(lcBridge) << "Heartbeat indisponible pour ce passage";
    }
    co_return header;
}

QCoro::Task<> BridgeService::pollLoop(quint64 generation) {
    // The service may be destroyed while suspended (resetSharedForTesting), so current() checks
    // both the pointer and the generation after every co_await.
    QPointer<BridgeService> self(this);
    const auto current = [&] { return self && self->generation_ == generation; };

    while (true) {
        if (!current())
            co_return; // stopped: stop() has already set the status
        if (!token_ || token_->isEmpty()) {
            running_ = false;
            setStatus(Status::off());
            co_return;
        }
        setStatus(Status::polling());

        std::optional<BridgeTask> task;
        std::optional<APIService> api;
        std::exception_ptr failure;
        try {
            QMap<QString, QString> headers;
            const QString deviceId = co_await KeychainStore::cachedBridgeDeviceIdAsync();
            if (!current())
                co_return;
            headers.insert(QStringLiteral("X-Bridge-Device-Id"), deviceId);
            headers.insert(QStringLiteral("X-Bridge-Device-Nickname"),
                           AppSession::shared().localLLMDeviceNickname());
            const std::optional<QString> heartbeat = co_await encodeHeartbeat();
            if (!current())
                co_return;
            if (heartbeat)
                headers.insert(QStringLiteral("X-Bridge-Heartbeat"), *heartbeat);
            // The APIService built here is kept past the poll and given to handle(), so the
            // handler answers with the same token and headers.
            api.emplace(token_, headers);
            // The request starts inside the scope, so that stop() can abandon it.
            auto poll = [&] {
                HttpAbortGroup::Scope scope(pollRequests_);
                return api->pollBridgeTask(kPollWaitSeconds);
            }();
            task = co_await std::move(poll);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!current())
            co_return; // abandoned by stop(): not a failure

        if (failure) {
            if (isExpectedPollTimeout(failure)) {
                consecutiveFailures_ = 0;
                setLastErrorMessage(std::nullopt);
                setStatus(Status::idle());
                continue;
            }
            // Example: the third failure in a row publishes the error and pauses 4 s before the
            // next poll.
            ++consecutiveFailures_;
            const QString description = describeException(failure);
            qCInfo(lcBridge) << "Échec du relevé des tâches" << consecutiveFailures_ << ":" << description;
            setLastErrorMessage(description);
            setStatus(Status::error(description));
            co_await pause(backoffDelay(consecutiveFailures_));
            continue;
        }

        consecutiveFailures_ = 0;
        setLastErrorMessage(std::nullopt);
        if (!task)
            continue; // 204: nothing to do, poll again at once

        setStatus(Status::busy(task->kind));
        lastTaskAt_ = QDateTime::currentDateTimeUtc();
        emit lastTaskAtChanged();
        // handle() returns once the handler finished or its time limit passed; the task counts as
        // served either way.
        co_await handle(*task, *api);
        if (!current())
            co_return;
        ++tasksServed_;
        emit tasksServedChanged();
        setStatus(Status::idle());
    }
}

QCoro::Task<bool> BridgeService::canHandle(const BridgeTask& task, const APIService& api) {
    // Local inference is served even when the bridge is disabled in the settings; every other kind
    // is refused with an error update.
    if (task.kind == BridgeTaskKind::LLMInfer)
        co_return true;
    if (AppSession::shared().bridgeEnabled())
        co_return true;
    co_await reportErrorQuietly(api, task.id, loc("Le pont local est désactivé dans les Réglages du Mac."));
    co_return false;
}

QCoro::Task<> BridgeService::handle(const BridgeTask& task, const APIService& api) {
    const bool allowed = co_await canHandle(task, api);
    if (!allowed)
        co_return;
    const BridgeHandler handler = handlers_.value(static_cast<int>(task.kind));
    if (!handler) {
        co_await reportErrorQuietly(api, task.id,
                                    loc("Ce type de tâche n'est pas pris en charge par cet ordinateur : ") +
                                        wireName(task.kind));
        co_return;
    }
    // The handler runs on its own; the loop waits for it up to the task's limit.
    APIService guarded = api;
    const auto answer = std::make_shared<TaskAnswer>();
    answer->shareActivity = std::make_shared<ShareWork::Activity>();
    guarded.taskAnswer = answer;
    const auto run = std::make_shared<BridgeHandlerRun>();
    // The QPointer guards the emit: once no owner of the shared_ptr is left, the run is destroyed
    // and nothing is emitted.
    answer->onSettled = [weak = QPointer<BridgeHandlerRun>(run.get())] {
        if (weak)
            emit weak->answerSettled();
    };
    const std::chrono::milliseconds limit = timeLimit(task.kind);
    guarded.taskDeadline = QDeadlineTimer(limit);
    QCoro::Task<> running = runHandler(handler, task, guarded, run);
    // runHandler() may finish before its first suspension; waiting for done then would miss a
    // signal already emitted.
    if (!run->finished) {
        // Returns on done or when the limit elapses, whichever is first.
        auto signalled = qCoro(run.get(), &BridgeHandlerRun::done, limit);
        co_await signalled;
    }
    if (run->finished)
        co_return;
    // Out of time: the task is closed now, so the handler, left to finish on its own
    // (its frame ends with it), can send nothing more. An answer already on its way
    // is waited for (its PATCH is bounded as a whole): delivered, it is the task's
    // only one; not delivered, the time-out error goes instead.
    if (!answer->expire()) {
        if (answer->isSending()) {
            // The wait is bounded by the update's own time-out plus kSettleMargin.
            auto settled = qCoro(run.get(), &BridgeHandlerRun::answerSettled,
                                 std::chrono::milliseconds(APIService::kTaskUpdateTimeoutMs) + kSettleMargin);
            co_await settled;
        }
        if (answer->isSending()) // its outcome unknown: a second answer could follow a first one
            qCWarning(lcBridge) << "Réponse de la tâche" << wireName(task.kind) << "toujours en cours";
        if (answer->isDelivered() || answer->isSending()) {
            qCInfo(lcBridge) << "Tâche" << wireName(task.kind) << "répondue à la limite de" << limit.count()
                             << "ms";
            co_return;
        }
    }
    // Reached when the answer was expired without reaching this point's earlier returns, or when
    // it was not delivered. The seconds are rounded up: a 1500 ms test limit reads 2 s.
    qCWarning(lcBridge) << "Tâche" << wireName(task.kind) << "arrêtée après" << limit.count() << "ms";
    co_await reportErrorQuietly(api, task.id,
                                timeOutMessage(std::chrono::ceil<std::chrono::seconds>(limit).count(),
                                               answer->shareActivity->running()));
}

QString BridgeService::timeOutMessage(qint64 seconds, const QStringList& shares) {
    if (shares.isEmpty())
        return loc("La tâche a dépassé le temps imparti (%1 s).").arg(seconds);
    // Each share by the name it was shared under, otherwise by its path.
    const QList<BookmarkEntry> entries = BookmarkPersistence::load();
    QStringList names;
    for (const QString& share : shares) {
        // A share with no matching bookmark keeps its path as homeDisplay() gives it; two shares
        // pick the plural message, joined with ", ".
        QString name = ContentFiles::homeDisplay(share);
        for (const BookmarkEntry& entry : entries) {
            if (BookmarkResolver::recordedPath(entry.bookmarkData) == share) {
                name = entry.displayName;
                break;
            }
        }
        names.append(QStringLiteral("« ") + name + QStringLiteral(" »"));
    }
    return (names.size() == 1 ? loc("La tâche a dépassé le temps imparti (%1 s) en lisant le dossier %2.")
                              : loc("La tâche a dépassé le temps imparti (%1 s) en lisant les dossiers %2."))
        .arg(seconds)
        .arg(names.join(QStringLiteral(", ")));
}

// Arguments are taken by value so that they live in the coroutine's frame after handle() has
// returned at the time limit.
QCoro::Task<> BridgeService::runHandler(BridgeHandler handler, BridgeTask task, APIService api,
                                        std::shared_ptr<BridgeHandlerRun> run) {
    std::optional<QString> escaped;
    try {
        co_await handler(task, api);
    } catch (...) {
        // Handlers answer their own failures; one that throws still gets an answer.
        escaped = describeException(std::current_exception());
        qCWarning(lcBridge) << "Le gestionnaire de" << wireName(task.kind) << "a échoué";
    }
    if (escaped)
        co_await reportErrorQuietly(api, task.id, *escaped);
    // Set before done is emitted so that handle()'s check after the wait sees it.
    run->finished = true;
    emit run->done();
}

std::chrono::milliseconds BridgeService::taskTimeLimit(BridgeTaskKind kind) {
    using namespace std::chrono_literals;
    // Limits as milliseconds: 600000 for local inference, 120000 otherwise.
    return kind == BridgeTaskKind::LLMInfer ? std::chrono::milliseconds(10min)
                                            : std::chrono::milliseconds(2min);
}

std::optional<QByteArray> BridgeService::pngData(const QImage& image) {
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // An encoding failure or empty output gives nothing, like a null image.
    if (!image.save(&buffer, "PNG") || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}
