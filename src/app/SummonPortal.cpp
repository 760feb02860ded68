/*
 * Binds one global shortcut through the desktop portal's GlobalShortcuts interface and turns its
 * Activated signals into pressed(). Control runs as a chain of asynchronous calls: start() asks
 * CreateSession, requestAnswered() takes the session handle from that Response and calls
 * bindShortcuts(), and the BindShortcuts Response carries the trigger that makes the state Bound.
 * Each call's Response comes on a Request object whose path is derived from our own token, so only
 * one Request is watched at a time (requestPath_). generation_ is raised by every restart or
 * failure, so that late replies of an abandoned run are dropped, and setUnavailable() closes the
 * session and records whether a binding was lost.
 */
#include "app/SummonPortal.h"

#include "platform/Localization.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

#include <optional>

namespace {

constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr const char* kShortcutsSignature = "a(sa{sv})";

// One shortcut as the portal's calls and answers carry it: (sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcuts = QList<PortalShortcut>;

// Writes the struct as one D-Bus structure (sa{sv}), so that a list of them marshals as a(sa{sv}).
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// The mirror of the writer: the fields are read in the same order, inside one structure.
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace {

// Registers the struct and its list with the D-Bus type system once per process, through a
// function-local static, before any call sends or reads them.
void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcuts>();
        return true;
    }();
    Q_UNUSED(registered);
}

// A handle the portal sends as a string or as an object path.
QString handleText(const QVariant& value) {
    // Both conditions are needed: canConvert alone would also accept other variants, so the exact
    // type id is compared too.
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    // Any other type, such as an integer, gives an empty handle, which every caller treats as no
    // handle.
    return value.userType() == QMetaType::QString ? value.toString() : QString();
}

// Our shortcut's trigger in a list the portal sent; nullopt when it is not there or
// the list is not one (a value of another type is no list of shortcuts).
std::optional<QString> triggerIn(const QVariant& value) {
    // An a(sa{sv}) answer arrives still marshalled, as a QDBusArgument; a value already
    // demarshalled to some other type is refused.
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    const auto argument = value.value<QDBusArgument>();
    // The signature is checked before reading, because streaming into the list from a value of
    // another shape would fail.
    if (argument.currentSignature() != QLatin1String(kShortcutsSignature))
        return std::nullopt;
    PortalShortcuts shortcuts;
    argument >> shortcuts;
    for (const PortalShortcut& shortcut : std::as_const(shortcuts)) {
        // Other applications' or other ids' shortcuts in the same list are skipped.
        if (shortcut.id != QLatin1String(PortalSummonHotKey::kShortcutId))
            continue;
        const QVariant trigger = shortcut.properties.value(QStringLiteral("trigger_description"));
        // A trigger that is not a string gives an empty text; the shortcut still counts as bound.
        // simplified() folds runs of whitespace and trims the ends.
        QString text = trigger.userType() == QMetaType::QString ? trigger.toString().simplified() : QString();
        // A description of 70 characters keeps its first 63 and gains an ellipsis, 64 characters
        // in all.
        if (text.size() > PortalSummonHotKey::kMaxTriggerLength)
            text = text.left(PortalSummonHotKey::kMaxTriggerLength - 1) + QChar(0x2026);
        return text;
    }
    return std::nullopt;
}

} // namespace

QString PortalSummonHotKey::shortcutDescription() {
    return loc("Afficher Ombrix");
}

// The metatypes are registered before anything is demarshalled; without a connected bus, watcher_
// stays null, the state stays Unavailable and askAgain() does nothing.
PortalSummonHotKey::PortalSummonHotKey(QDBusConnection bus)
    : bus_(std::move(bus)) {
    registerTypes();
    if (!bus_.isConnected()) {
        qCInfo(lcSummon) << "no session bus: no global shortcut through the desktop portal";
        return;
    }
    watcher_ = new QDBusServiceWatcher(QString::fromLatin1(kService), bus_,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                // A non-empty old owner means the portal's name left or changed hands: our session
                // and any pending Request died with it.
                if (!oldOwner.isEmpty() && state_ != State::Unavailable) {
                    session_.clear();
                    setUnavailable(QStringLiteral("the desktop portal left the bus"));
                }
                // A portal that comes back (restarted) after having bound our shortcut.
                if (!newOwner.isEmpty() && oldOwner.isEmpty() && lostWhileBound_)
                    start();
            });
    // Activated and ShortcutsChanged are subscribed once for the object's whole life; the slots
    // themselves filter by state and session.
    bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kObjectPath),
                 QString::fromLatin1(kInterface), QStringLiteral("Activated"), this,
                 SLOT(shortcutActivated(QDBusMessage)));
    bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kObjectPath),
                 QString::fromLatin1(kInterface), QStringLiteral("ShortcutsChanged"), this,
                 SLOT(shortcutsChanged(QDBusMessage)));
    start();
}

PortalSummonHotKey::~PortalSummonHotKey() {
    unwatchRequest();
    closeSession();
}

// Only after a failure; a run in progress or a bound shortcut is left alone.
void PortalSummonHotKey::askAgain() {
    if (watcher_ && state_ == State::Unavailable)
        start();
}

QString PortalSummonHotKey::nextToken() {
    // Tokens are unique within the process: the pid keeps apart programs that share the bus, the
    // counter keeps apart calls, for example ombrix_4242_1 and ombrix_4242_2.
    return QStringLiteral("ombrix_%1_%2").arg(QCoreApplication::applicationPid()).arg(++tokens_);
}

void PortalSummonHotKey::start() {
    // Raising the generation first makes replies still pending from the earlier run drop
    // themselves.
    ++generation_;
    lostWhileBound_ = false;
    unwatchRequest();
    closeSession();
    trigger_.clear();
    setState(State::CreatingSession);
    const QVariantMap options{{QStringLiteral("handle_token"), nextToken()},
                              {QStringLiteral("session_handle_token"), nextToken()}};
    // The handle_token is also passed separately so that callWithRequest can predict the Request
    // path before the call is sent.
    callWithRequest(QStringLiteral("CreateSession"), {options}, options.value("handle_token").toString());
}

void PortalSummonHotKey::bindShortcuts() {
    setState(State::Binding);
    // One shortcut, with the label the portal shows to the user and Super+J as its suggestion; the
    // portal may pick another key.
    const PortalShortcuts shortcuts{
        {QString::fromLatin1(kShortcutId),
         {{QStringLiteral("description"), shortcutDescription()},
          {QStringLiteral("preferred_trigger"), QString::fromLatin1(kPreferredTrigger)}}}};
    const QString token = nextToken();
    // Arguments in the method's order: the session path, the shortcut list, an empty parent
    // window, then the options with the Request's token.
    callWithRequest(QStringLiteral("BindShortcuts"),
                    {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
                     QString(), QVariantMap{{QStringLiteral("handle_token"), token}}},
                    token);
}

void PortalSummonHotKey::callWithRequest(const QString& method, const QList<QVariant>& arguments,
                                         const QString& token) {
    // The Request's path is known before the call (its token is ours), so that its
    // Response cannot come before we listen for it.
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    watchRequest(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));

    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kObjectPath),
                                       QString::fromLatin1(kInterface), method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, method, generation = generation_] {
                // The watcher is deleted on every path, also for a superseded generation.
                watcher->deleteLater();
                if (generation != generation_)
                    return;
                const QDBusMessage reply = watcher->reply();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    // A portal without the GlobalShortcuts interface, or one that timed out after
                    // kCallTimeoutMs, ends here.
                    setUnavailable(QStringLiteral("%1 failed: %2").arg(method, reply.errorName()));
                    return;
                }
                // A portal of an older version answers on a Request path of its own.
                const QString handle =
                    reply.arguments().isEmpty() ? QString() : handleText(reply.arguments().constFirst());
                // Rewatching replaces the predicted path, so only the path the portal names is
                // heard.
                if (!handle.isEmpty() && handle != requestPath_)
                    watchRequest(handle);
            });
}

void PortalSummonHotKey::watchRequest(const QString& path) {
    // Only one Request is awaited at a time: the previous subscription is dropped first.
    unwatchRequest();
    requestPath_ = path;
    bus_.connect(QString::fromLatin1(kService), path, QString::fromLatin1(kRequestInterface),
                 QStringLiteral("Response"), this, SLOT(requestAnswered(QDBusMessage)));
}

// Safe to call repeatedly: an empty path means nothing is watched.
void PortalSummonHotKey::unwatchRequest() {
    if (requestPath_.isEmpty())
        return;
    bus_.disconnect(QString::fromLatin1(kService), requestPath_, QString::fromLatin1(kRequestInterface),
                    QStringLiteral("Response"), this, SLOT(requestAnswered(QDBusMessage)));
    requestPath_.clear();
}

void PortalSummonHotKey::requestAnswered(const QDBusMessage& message) {
    // Responses of other Requests, or any arriving once the run has failed or bound, are ignored.
    if (message.path() != requestPath_ || !isPending())
        return;
    // The Request is used once, so it is unwatched before the answer is read.
    unwatchRequest();
    const QList<QVariant> arguments = message.arguments();
    // The Response must carry the code as a uint followed by the results dictionary; anything
    // shorter is treated as failure.
    if (arguments.size() < 2 || arguments.at(0).userType() != QMetaType::UInt) {
        setUnavailable(QStringLiteral("malformed answer of the desktop portal"));
        return;
    }
    const uint response = arguments.at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(arguments.at(1));
    // 0 is success; every other code, including a user's cancel, makes the shortcut unavailable.
    if (response != 0) {
        setUnavailable(
            QStringLiteral("the desktop portal refused the global shortcut (response %1)").arg(response));
        return;
    }
    if (state_ == State::CreatingSession) {
        session_ = handleText(results.value(QStringLiteral("session_handle")));
        // The handle must be a path starting with a slash before it is used to subscribe and to
        // bind.
        if (session_.isEmpty() || !QDBusObjectPath(session_).path().startsWith(QLatin1Char('/'))) {
            session_.clear();
            setUnavailable(QStringLiteral("the desktop portal gave no session"));
            return;
        }
        // Closed is subscribed before binding so that a session closed during the binding is
        // noticed.
        bus_.connect(QString::fromLatin1(kService), session_, QString::fromLatin1(kSessionInterface),
                     QStringLiteral("Closed"), this, SLOT(sessionClosed(QDBusMessage)));
        bindShortcuts();
        return;
    }
    // Here the state is Binding: the answer must list our shortcut, else the binding counts as
    // refused.
    const std::optional<QString> trigger = triggerIn(results.value(QStringLiteral("shortcuts")));
    if (!trigger) {
        setUnavailable(QStringLiteral("the desktop portal did not bind the global shortcut"));
        return;
    }
    trigger_ = *trigger;
    qCInfo(lcSummon) << "global shortcut bound through the desktop portal:" << trigger_;
    setState(State::Bound);
}

void PortalSummonHotKey::shortcutActivated(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // Pressing is reported only in the Bound state, and only for our session.
    if (state_ != State::Bound || arguments.size() < 2 || session_.isEmpty())
        return;
    // The first two arguments are the session handle and the shortcut's id.
    if (handleText(arguments.at(0)) != session_ || arguments.at(1).toString() != QLatin1String(kShortcutId))
        return;
    emit pressed();
}

void PortalSummonHotKey::shortcutsChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // A changed list of another session, or one arriving before the binding, is ignored.
    if (state_ != State::Bound || arguments.size() < 2 || handleText(arguments.at(0)) != session_)
        return;
    // A list that lacks our shortcut leaves the binding as it stands; only a new trigger text is
    // signalled.
    if (const std::optional<QString> trigger = triggerIn(arguments.at(1)); trigger && *trigger != trigger_) {
        trigger_ = *trigger;
        emit registrationChanged();
    }
}

void PortalSummonHotKey::sessionClosed(const QDBusMessage& message) {
    if (message.path() != session_ || session_.isEmpty())
        return;
    // session_ is cleared before setUnavailable, so closeSession() does not send Close for a
    // session the portal already closed.
    bus_.disconnect(QString::fromLatin1(kService), session_, QString::fromLatin1(kSessionInterface),
                    QStringLiteral("Closed"), this, SLOT(sessionClosed(QDBusMessage)));
    session_.clear();
    setUnavailable(QStringLiteral("the desktop portal closed the session"));
}

void PortalSummonHotKey::setUnavailable(const QString& why) {
    ++generation_;
    // Recorded before the state changes: only a portal that goes away while Bound makes its return
    // start a new run.
    lostWhileBound_ = state_ == State::Bound;
    unwatchRequest();
    closeSession();
    qCInfo(lcSummon).noquote() << "no global shortcut through the desktop portal:" << why;
    setState(State::Unavailable);
}

void PortalSummonHotKey::closeSession() {
    // Without a session there is nothing to close; this also makes a second call harmless.
    if (session_.isEmpty())
        return;
    bus_.disconnect(QString::fromLatin1(kService), session_, QString::fromLatin1(kSessionInterface),
                    QStringLiteral("Closed"), this, SLOT(sessionClosed(QDBusMessage)));
    // Sent without waiting for an answer.
    bus_.send(QDBusMessage::createMethodCall(QString::fromLatin1(kService), session_,
                                             QString::fromLatin1(kSessionInterface),
                                             QStringLiteral("Close")));
    session_.clear();
}

void PortalSummonHotKey::setState(State state) {
    // registrationChanged is emitted only when the state really changes, so repeated failures
    // signal once.
    const bool changed = state != state_;
    state_ = state;
    if (changed)
        emit registrationChanged();
}
