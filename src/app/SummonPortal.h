#pragma once

#include "app/SummonSources.h"

#include <QDBusConnection>
#include <QString>

class QDBusMessage;
class QDBusServiceWatcher;

// The alias on a Wayland session, where no program may grab a key: one shortcut,
// "Afficher Ombrix", bound through the desktop portal's GlobalShortcuts interface
// on the session bus (org.freedesktop.portal.Desktop), with Super+J as the
// preferred trigger; the portal asks the user (its own dialog) and may give it
// another key. Everything is asked asynchronously and answered through the
// portal's Request objects; nothing waits on the bus.
//
// Pending while the session is created and the shortcut bound; registered once the
// portal answered the binding with our shortcut; unregistered when the portal is
// absent, lacks the interface, refuses (a response other than 0), closes our
// session or leaves the bus. A portal that comes back after having bound the
// shortcut is asked again. Activated signals of another session or another
// shortcut are ignored; the bus connections name the portal's service, so Qt
// hands over only what its current owner sends on the paths named.
class PortalSummonHotKey : public SummonHotKey {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.portal.Desktop";
    static constexpr const char* kShortcutId = "ombrix-summon";
    // Super+J as the portal writes a preferred trigger.
    static constexpr const char* kPreferredTrigger = "LOGO+j";
    // A method call the portal does not answer within this long failed.
    static constexpr int kCallTimeoutMs = 10000;
    // The longest trigger description kept from the portal.
    static constexpr int kMaxTriggerLength = 64;
    // The most shortcuts read from one of the portal's lists (ours holds one).
    static constexpr int kMaxShortcuts = 64;

    explicit PortalSummonHotKey(QDBusConnection bus = QDBusConnection::sessionBus());
    ~PortalSummonHotKey() override;

    bool isRegistered() const override { return state_ == State::Bound; }
    bool isPending() const override { return state_ == State::CreatingSession || state_ == State::Binding; }
    bool desktopChoosesKey() const override { return true; }
    QString triggerDescription() const override { return trigger_; }
    void askAgain() override;
    // The portal's handle of our session (empty until it is created).
    QString sessionHandle() const { return session_; }

    // The shortcut's label, as the portal shows it to the user.
    static QString shortcutDescription();

private slots:
    void requestAnswered(const QDBusMessage& message);
    void shortcutActivated(const QDBusMessage& message);
    void shortcutsChanged(const QDBusMessage& message);
    void sessionClosed(const QDBusMessage& message);

private:
    enum class State { CreatingSession, Binding, Bound, Unavailable };

    void start();
    void bindShortcuts();
    // Sends a call whose answer comes on a Request object: `token` names that object.
    void callWithRequest(const QString& method, const QList<QVariant>& arguments, const QString& token);
    void watchRequest(const QString& path);
    void unwatchRequest();
    void setUnavailable(const QString& why);
    void closeSession();
    void setState(State state);
    QString nextToken();

    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    State state_ = State::Unavailable;
    quint64 generation_ = 0; // a superseded run's answers are dropped
    quint64 tokens_ = 0;
    bool lostWhileBound_ = false; // asked again when the portal comes back
    QString requestPath_;         // the Request whose Response is awaited
    QString session_;
    QString trigger_;
};
