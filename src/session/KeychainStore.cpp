/*
 * Keeps the session token and a per-device id in the platform secret store, and runs those store
 * calls on one background thread so that event-loop callers can await them. The synchronous calls
 * talk to SecretStore directly. They use a defaults flag to hide a token whose deletion failed,
 * and a defaults setting to choose presence protection. Each async variant wraps its synchronous
 * call in a job posted to the worker that current() returns; the worker runs jobs in order and
 * answers through a QFuture of Outcome. At quit, finish() drops queued reads as cancelled and
 * gives writes part of a time budget. It then cancels a blocked store call and joins or detaches
 * the thread.
 */
#include "session/KeychainStore.h"

#include "platform/DefaultsStore.h"
#include "platform/Localization.h"
#include "platform/Log.h"
#include "platform/PresenceGate.h"
#include "platform/SecretStore.h"
#include "session/APIError.h"
#include "session/Models.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QPromise>
#include <QStringEncoder>

#include <QCoro/QCoroFuture>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Builds the user-facing text for the error's kind. A Status error carries the store's numeric
// code, which is appended to the text, except for notAvailable, which gets its own guidance text
// instead.
QString KeychainError::description() const {
    switch (kind_) {
    case Kind::Status:
        // Without a Secret Service nothing can be kept: say what the desktop lacks.
        if (code_ == SecretStatus::notAvailable)
            return loc("Aucun trousseau n'est disponible : Ombrix a besoin d'un service de secrets "
                       "(Secret Service) pour garder ton jeton. Installe ou démarre GNOME Keyring, "
                       "KWallet ou KeePassXC, puis réessaie.");
        return loc("Erreur Trousseau ") + QString::number(code_);
    case Kind::UnexpectedData:
        return loc("Le Trousseau a renvoyé des données inattendues");
    case Kind::AccessControlFailed:
        return loc("Impossible de configurer le contrôle d'accès du Trousseau");
    }
    // Reached only if kind_ holds a value outside the listed kinds.
    return QString();
}

namespace {
// QString copies of the header's Latin-1 names, built once at static initialisation and reused by
// every look-up below.
const QString tokenService = QString::fromLatin1(KeychainStore::tokenService);
const QString tokenAccount = QString::fromLatin1(KeychainStore::tokenAccount);
const QString deviceIdService = QString::fromLatin1(KeychainStore::deviceIdService);
const QString deviceIdAccount = QString::fromLatin1(KeychainStore::deviceIdAccount);

// An absent setting counts as off, so a fresh install saves tokens without presence protection.
bool highSecurityMode() {
    return DefaultsStore::sharedHandle()
        ->boolValue(QString::fromLatin1(KeychainStore::highSecurityModeKey))
        .value_or(false);
}

// UTF-8 bytes of the text; nothing when it holds a lone surrogate.
std::optional<QByteArray> encodeUtf8Strict(const QString& text) {
    // Stateless, so each call encodes the whole text on its own and the error flag reflects only
    // this text.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes;
}

// A failed look-up, bytes that are not valid UTF-8 and an empty value all read as no id, which
// sends bridgeDeviceId() on to its fallbacks.
std::optional<QString> readBridgeDeviceIdFromKeychain() {
    const SecretLookup found = SecretStore::sharedHandle()->find(deviceIdService, deviceIdAccount);
    if (found.status != SecretStatus::success || !found.item)
        return std::nullopt;
    std::optional<QString> id = decodeUtf8Strict(found.item->value);
    if (!id || id->isEmpty())
        return std::nullopt;
    return id;
}

// Stores the id with AfterFirstUnlock protection only, so reading it never asks for presence;
// returns false when the text can't be encoded or the store refuses.
bool writeBridgeDeviceIdToKeychain(const QString& id) {
    const std::optional<QByteArray> bytes = encodeUtf8Strict(id);
    if (!bytes)
        return false;
    const qint32 status = SecretStore::sharedHandle()->replace(deviceIdService, deviceIdAccount,
                                                               {*bytes, SecretProtection::AfterFirstUnlock});
    if (status != SecretStatus::success)
        qCWarning(lcKeychain) << "bridge device id not stored, status" << status;
    return status == SecretStatus::success;
}
} // namespace

namespace {
QString withdrawnKey() {
    return QString::fromLatin1(KeychainStore::tokenWithdrawnKey);
}

// Clearing removes the key only when it is present, so the usual case of no flag does no write.
void setTokenWithdrawn(bool withdrawn) {
    const std::shared_ptr<DefaultsStore> defaults = DefaultsStore::sharedHandle();
    if (withdrawn)
        defaults->setBool(withdrawnKey(), true);
    else if (defaults->contains(withdrawnKey()))
        defaults->remove(withdrawnKey());
}
} // namespace

// A missing key means not withdrawn.
bool KeychainStore::tokenWithdrawn() {
    return DefaultsStore::sharedHandle()->boolValue(withdrawnKey()).value_or(false);
}

// Returns nothing when the token is withdrawn, missing, refused at the presence prompt, or stored
// as invalid UTF-8. A presence prompt appears only for items saved with UserPresence protection.
std::optional<QString> KeychainStore::read(const QString& prompt) {
    // Signed out, though the store kept the item: it is not given back.
    if (tokenWithdrawn())
        return std::nullopt;
    const SecretLookup found = SecretStore::sharedHandle()->find(tokenService, tokenAccount);
    if (found.status != SecretStatus::success || !found.item)
        return std::nullopt;
    if (found.item->protection == SecretProtection::UserPresence) {
        // The protection belongs to the item: one saved with high security on stays
        // behind presence after the setting is turned off, asked with the default wording.
        const QString reason = highSecurityMode() ? prompt : PresenceGate::defaultReason();
        if (!PresenceGate::shared().confirm(reason))
            return std::nullopt;
    }
    return decodeUtf8Strict(found.item->value);
}

// Unlike read(), asks for presence whatever the item's protection, always with the caller's
// wording. The look-up comes first, so no prompt appears when there is no token to give.
std::optional<QString> KeychainStore::readConfirmingPresence(const QString& prompt) {
    if (tokenWithdrawn())
        return std::nullopt;
    const SecretLookup found = SecretStore::sharedHandle()->find(tokenService, tokenAccount);
    if (found.status != SecretStatus::success || !found.item)
        return std::nullopt;
    if (!PresenceGate::shared().confirm(prompt))
        return std::nullopt;
    return decodeUtf8Strict(found.item->value);
}

// Throws unexpectedData before touching the store when the token holds a lone surrogate, and a
// status error when the store refuses. The protection follows the setting at the moment of saving.
void KeychainStore::save(const QString& token) {
    const std::optional<QByteArray> bytes = encodeUtf8Strict(token);
    if (!bytes)
        throw KeychainError::unexpectedData();
    const SecretProtection protection =
        highSecurityMode() ? SecretProtection::UserPresence : SecretProtection::AfterFirstUnlock;
    // Replaced in place: if the store refuses, the previous token is still there.
    const qint32 status =
        SecretStore::sharedHandle()->replace(tokenService, tokenAccount, {*bytes, protection});
    if (status != SecretStatus::success)
        throw KeychainError::status(status);
    // Cleared only after the store accepted the new token, so a failed save leaves an earlier
    // withdrawal in force.
    setTokenWithdrawn(false);
}

// A missing item counts as removed: both that case and success clear the withdrawn flag.
void KeychainStore::remove() {
    const qint32 status = SecretStore::sharedHandle()->remove(tokenService, tokenAccount);
    if (status != SecretStatus::success && status != SecretStatus::itemNotFound) {
        // The item may still be there: the next start must not sign in with it.
        setTokenWithdrawn(true);
        qCWarning(lcKeychain) << "token not deleted, status" << status << "- marked as withdrawn";
        throw KeychainError::status(status);
    }
    setTokenWithdrawn(false);
}

// Deletes the stored token only when it equals the given one, so a token saved since the caller
// got its copy is kept. A failed look-up leaves the item in place.
void KeychainStore::removeIfHolds(const QString& token) {
    const SecretLookup found = SecretStore::sharedHandle()->find(tokenService, tokenAccount);
    if (found.status == SecretStatus::itemNotFound)
        return;
    if (found.status != SecretStatus::success || !found.item) {
        qCWarning(lcKeychain) << "stored token not compared, status" << found.status << "- left in place";
        return;
    }
    // A stored value that doesn't decode compares unequal, so it is kept as well.
    if (decodeUtf8Strict(found.item->value) != token)
        return; // another token was saved since
    remove();
}

QString KeychainStore::bridgeDeviceId() {
    // Two callers on different threads (the keychain's worker and a direct caller)
    // must not both find no id and make two: the look-up and the creation are one step.
    static std::mutex creation;
    std::lock_guard lock(creation);
    // Sources are tried in order: the store's item, then a copy in defaults (copied back into the
    // store, best effort), then a new UUID, which is kept in defaults only when the store write
    // fails.
    if (std::optional<QString> stored = readBridgeDeviceIdFromKeychain())
        return *stored;
    const std::shared_ptr<DefaultsStore> defaults = DefaultsStore::sharedHandle();
    const QString defaultsKey = QString::fromLatin1(deviceIdDefaultsKey);
    if (std::optional<QString> copy = defaults->string(defaultsKey); copy && !copy->isEmpty()) {
        writeBridgeDeviceIdToKeychain(*copy);
        return *copy;
    }
    const QString id = newUuidText();
    if (!writeBridgeDeviceIdToKeychain(id))
        defaults->setString(defaultsKey, id);
    return id;
}

namespace {
// Holds the id for the rest of the process once found. This mutex is always taken before
// bridgeDeviceId()'s own, never the other way round.
std::mutex cachedDeviceIdMutex;
std::optional<QString> cachedDeviceId;
} // namespace

// The first caller pays for the store look-up, and perhaps the creation, while holding the lock.
// Concurrent first callers wait and all get the same id.
QString KeychainStore::cachedBridgeDeviceId() {
    std::lock_guard lock(cachedDeviceIdMutex);
    if (!cachedDeviceId)
        cachedDeviceId = bridgeDeviceId();
    return *cachedDeviceId;
}

void KeychainStore::forgetCachedBridgeDeviceIdForTesting() {
    std::lock_guard lock(cachedDeviceIdMutex);
    cachedDeviceId.reset();
}

// Never touches the store: it gives back the cached id or nothing, so it can run on the event loop
// without blocking.
std::optional<QString> KeychainStore::knownBridgeDeviceId() {
    std::lock_guard lock(cachedDeviceIdMutex);
    return cachedDeviceId;
}

// ---- The worker thread -------------------------------------------------------------

struct KeychainWorker::State {
    // A posted job with its kind, which decides how finish() treats it, and a label used only in
    // log lines.
    struct Queued {
        Kind kind;
        const char* what;
        Job job;
    };

    std::mutex mutex;
    std::condition_variable wake; // to the thread: a job, or stop
    std::condition_variable idle; // from the thread: a job ended, or the thread did
    std::deque<Queued> queue;
    // running, runningKind and runningWhat describe the job the thread is running outside the
    // lock; finish() reads them to decide whether to wait and what to log.
    bool running = false;
    Kind runningKind = Kind::Read;
    const char* runningWhat = "";
    // finishing makes post() stop queueing; finished makes a second finish() return the stored
    // ended; stop tells the thread to leave; exited is set by the thread as its last step.
    bool finishing = false;
    bool stop = false;
    bool exited = false;
    bool finished = false;
    bool ended = false; // what finish() answered
    std::thread thread;

    // Runs on the thread. Holds the state itself: a thread left behind at quit
    // still finds it.
    static void run(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            // stop wins over queued jobs; finish() sets it only after the queue was emptied or
            // abandoned.
            self->wake.wait(lock, [&] { return self->stop || !self->queue.empty(); });
            if (self->stop)
                break;
            Queued next = std::move(self->queue.front());
            self->queue.pop_front();
            self->running = true;
            self->runningKind = next.kind;
            self->runningWhat = next.what;
            // The job runs unlocked so that post() and finish() are not held up by a slow store
            // call.
            lock.unlock();
            next.job(true);
            // Releases the job's captures (its promise and arguments) before the lock is taken
            // again.
            next.job = nullptr;
            lock.lock();
            self->running = false;
            // Wakes finish(), which waits for the queue to drain and for no write to be running.
            self->idle.notify_all();
        }
        // Written under the lock and then announced, so finish()'s second wait sees it.
        self->exited = true;
        self->idle.notify_all();
    }
};

namespace {
std::mutex installedMutex;
KeychainWorker* installed = nullptr;
KeychainWorker* madeOnFirstUse = nullptr;

void logUndone(const char* what) {
    qCWarning(lcKeychain).noquote() << "keychain write left undone at quit:" << what;
}
} // namespace

// The thread gets its own shared_ptr to the state, so a detached thread keeps the state alive
// after this worker is deleted. The first worker built becomes the installed one; later ones do
// not replace it.
KeychainWorker::KeychainWorker()
    : state_(std::make_shared<State>()) {
    state_->thread = std::thread([state = state_] { State::run(state); });
    std::lock_guard lock(installedMutex);
    if (!installed)
        installed = this;
}

// If finish() already ran, as through endMadeOnFirstUse(), this call returns at once with the
// stored answer.
KeychainWorker::~KeychainWorker() {
    finish(kQuitBudget);
    std::lock_guard lock(installedMutex);
    if (installed == this)
        installed = nullptr;
}

// Returns the installed worker, creating one if none exists. The new worker's constructor installs
// it only if no other thread got there first; mine tells which happened. A losing worker is
// deleted, and its finish stops its idle thread, before the look-up is retried.
KeychainWorker& KeychainWorker::current() {
    {
        std::lock_guard lock(installedMutex);
        if (installed)
            return *installed;
    }
    // None installed: one made here, which the program's end finishes
    // (endMadeOnFirstUse()).
    auto* made = new KeychainWorker();
    bool mine = false;
    {
        std::lock_guard lock(installedMutex);
        mine = installed == made;
        if (mine)
            madeOnFirstUse = made;
    }
    if (!mine) { // another thread installed one meanwhile
        delete made;
        return current();
    }
    return *made;
}

// Swapping under the lock makes a second call find nothing and return true. Otherwise returns
// whether the thread exited in time.
bool KeychainWorker::endMadeOnFirstUse() {
    KeychainWorker* worker = nullptr;
    {
        std::lock_guard lock(installedMutex);
        std::swap(worker, madeOnFirstUse);
    }
    if (!worker)
        return true;
    const bool ended = worker->finish();
    delete worker;
    return ended;
}

// Once finish() has begun, a job is not queued but answered at once on the caller's thread with
// run false; writes lost this way are logged.
void KeychainWorker::post(Kind kind, const char* what, Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->finishing) {
            state_->queue.push_back({kind, what, std::move(job)});
            state_->wake.notify_all();
            return;
        }
    }
    if (kind == Kind::Write)
        logUndone(what);
    // Called outside the lock, since the job may fulfil a promise and run its continuations.
    job(false);
}

// Runs in full only on the first call. Queued reads are dropped at once, and writes are waited for
// until the budget minus up to 200 ms. For example, a 1000 ms budget waits for writes until 800 ms
// and keeps 200 ms for the thread to exit. With a budget of 200 ms or less, the writes are only
// checked, not waited for.
bool KeychainWorker::finish(std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    // Past this, the thread is only given time to return from a cancelled call.
    constexpr std::chrono::milliseconds kCancelGrace{200};
    const Clock::time_point start = Clock::now();
    State& s = *state_;
    std::deque<State::Queued> dropped;
    std::unique_lock lock(s.mutex);
    if (s.finished)
        return s.ended;
    s.finished = s.finishing = true;
    // Reads are pulled out here and answered as cancelled further down, outside the lock.
    for (auto it = s.queue.begin(); it != s.queue.end();) {
        if (it->kind == Kind::Read) {
            dropped.push_back(std::move(*it));
            it = s.queue.erase(it);
        } else {
            ++it;
        }
    }
    const auto writesDone = [&] { return s.queue.empty() && !(s.running && s.runningKind == Kind::Write); };
    const bool done = s.idle.wait_until(lock, start + budget - std::min(budget, kCancelGrace), writesDone);
    // Writes still queued or running after the wait are logged and abandoned; the running one may
    // still complete on the thread.
    if (!done) {
        if (s.running && s.runningKind == Kind::Write)
            logUndone(s.runningWhat);
        for (State::Queued& left : s.queue) {
            logUndone(left.what);
            dropped.push_back(std::move(left));
        }
        s.queue.clear();
    }
    s.stop = true;
    s.wake.notify_all();
    // Read before unlocking: whether the thread is inside a job whose store call may need
    // cancelling.
    const bool blocked = s.running;
    lock.unlock();
    for (State::Queued& job : dropped)
        job.job(false);
    dropped.clear();
    // A call that still waits on the keyring (stopped, or showing a prompt) is
    // cancelled, so that the thread can end.
    if (blocked)
        SecretStore::sharedHandle()->cancelPendingCalls();
    lock.lock();
    // Waits until the budget ends, but at least 1 ms past now even when the budget is used up, so
    // a thread that is just leaving is still caught.
    s.ended = s.idle.wait_until(lock, std::max(start + budget, Clock::now() + std::chrono::milliseconds(1)),
                                [&] { return s.exited; });
    lock.unlock();
    if (s.ended) {
        s.thread.join();
    } else {
        qCWarning(lcKeychain) << "the keychain thread is still blocked in the keyring: left behind at quit";
        // The detached thread holds its own reference to the state, which stays valid until it
        // returns.
        s.thread.detach();
    }
    return s.ended;
}

namespace {
// What a call of the store gave: its value, or what it threw.
template <typename Result> struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;

    // Rethrows the call's exception if there is one; otherwise value is set, since a call that
    // returned filled it.
    Result take() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

// Starts a call of the store on the worker. A plain function: callers await the
// future as a named variable (a lambda or a temporary handed to a coroutine is not
// kept whole by every compiler). A call dropped at quit ends as cancelled.
template <typename Result, typename Call>
QFuture<Outcome<Result>> startOnKeychainThread(KeychainWorker::Kind kind, const char* what, Call call) {
    // The promise is shared with the posted job. It is started before post() because post() may
    // run the job immediately during quit.
    auto promise = std::make_shared<QPromise<Outcome<Result>>>();
    QFuture<Outcome<Result>> future = promise->future();
    promise->start();
    KeychainWorker::current().post(kind, what, [promise, call](bool run) {
        Outcome<Result> outcome;
        if (run) {
            try {
                outcome.value = call();
            } catch (...) {
                outcome.error = std::current_exception();
            }
        } else {
            // A job dropped at quit (run false) reports cancelled status, so awaiting callers get
            // a KeychainError instead of waiting forever.
            outcome.error = std::make_exception_ptr(KeychainError::status(SecretStatus::cancelled));
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    return future;
}
} // namespace

// The prompt is taken by value, so the coroutine frame and the job each hold their own copy. It is
// posted as a read, so at quit it ends with cancelled status.
QCoro::Task<std::optional<QString>> KeychainStore::readAsync(QString prompt) {
    QFuture<Outcome<std::optional<QString>>> running = startOnKeychainThread<std::optional<QString>>(
        KeychainWorker::Kind::Read, "token read", [prompt] { return read(prompt); });
    Outcome<std::optional<QString>> outcome = co_await running;
    co_return outcome.take();
}

QCoro::Task<std::optional<QString>> KeychainStore::readConfirmingPresenceAsync(QString prompt) {
    QFuture<Outcome<std::optional<QString>>> running = startOnKeychainThread<std::optional<QString>>(
        KeychainWorker::Kind::Read, "token read", [prompt] { return readConfirmingPresence(prompt); });
    Outcome<std::optional<QString>> outcome = co_await running;
    co_return outcome.take();
}

// Posted as a write, so quit gives it time. The bool is a placeholder result, and take() rethrows
// whatever save() threw.
QCoro::Task<> KeychainStore::saveAsync(QString token) {
    QFuture<Outcome<bool>> running =
        startOnKeychainThread<bool>(KeychainWorker::Kind::Write, "token save", [token] {
            save(token);
            return true;
        });
    Outcome<bool> outcome = co_await running;
    outcome.take();
}

QCoro::Task<> KeychainStore::removeAsync() {
    QFuture<Outcome<bool>> running =
        startOnKeychainThread<bool>(KeychainWorker::Kind::Write, "token deletion", [] {
            remove();
            return true;
        });
    Outcome<bool> outcome = co_await running;
    outcome.take();
}

QCoro::Task<> KeychainStore::removeIfHoldsAsync(QString token) {
    QFuture<Outcome<bool>> running =
        startOnKeychainThread<bool>(KeychainWorker::Kind::Write, "deletion of a refused token", [token] {
            removeIfHolds(token);
            return true;
        });
    Outcome<bool> outcome = co_await running;
    outcome.take();
}

// A cached id returns without a thread hop. Otherwise the look-up runs as a read job and, being a
// read, is cancelled if quit begins.
QCoro::Task<QString> KeychainStore::cachedBridgeDeviceIdAsync() {
    if (std::optional<QString> known = knownBridgeDeviceId())
        co_return *known;
    QFuture<Outcome<QString>> running = startOnKeychainThread<QString>(
        KeychainWorker::Kind::Read, "device id read", [] { return cachedBridgeDeviceId(); });
    Outcome<QString> outcome = co_await running;
    co_return outcome.take();
}
