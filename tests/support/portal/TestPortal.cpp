// A desktop portal for the tests: serves org.freedesktop.portal.Desktop on the
// session bus with the GlobalShortcuts calls the program makes (CreateSession,
// BindShortcuts, each answered through a Request's Response) and the Session's
// Close. `--refuse` answers BindShortcuts with response 1 (the user cancelled).
// Commands on standard input, one a line:
//   activate        Activated for the last session bound, with its shortcut
//   activate-other  Activated for that shortcut's id, from another session
//   quit            leaves the bus (exits)
// Says "ready" once it owns the name, "bound <trigger>" after a binding,
// "closed" when a session is closed.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// Marshalled as a D-Bus structure of a string and a dictionary of variants, (sa{sv}).
struct Shortcut {
    QString id;
    QVariantMap properties;
};

// Writes the id, then the properties; operator>> must read them in the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// At global scope as the macro needs, so that QVariant::fromValue and qDBusRegisterMetaType can
// take Shortcut.
Q_DECLARE_METATYPE(Shortcut)

namespace {

constexpr const char* kRoot = "/org/freedesktop/portal/desktop";

// Flushed at once, so the parent reading this pipe sees each line as it is said.
void say(const QByteArray& line) {
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

// Registered with SubPath in main, so it gets every call made to kRoot or to any path below it,
// the session paths included.
class Portal : public QDBusVirtualObject {
public:
    explicit Portal(bool refuse)
        : refuse_(refuse) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        const QList<QVariant> arguments = message.arguments();
        // Closes any session path, with no check that it was made here.
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") && member == "Close") {
            connection.send(message.createReply());
            say("closed");
            return true;
        }
        // Other interfaces are left unhandled.
        if (message.interface() != QLatin1String("org.freedesktop.portal.GlobalShortcuts"))
            return false;
        // A unique bus name such as ":1.42" becomes "1_42", the sender part of the request and
        // session paths.
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        // The session path is built from session_handle_token; the Response carries it as
        // session_handle.
        if (member == "CreateSession" && arguments.size() == 1) {
            const QVariantMap options = qdbus_cast<QVariantMap>(arguments.at(0));
            const QString request = requestPath(sender, options.value("handle_token").toString());
            const QString session = QStringLiteral("%1/session/%2/%3")
                                        .arg(kRoot, sender, options.value("session_handle_token").toString());
            answer(message, connection, request, 0, {{"session_handle", session}});
            return true;
        }
        // Arguments: session handle, shortcuts, parent window, options. The session is recorded
        // even when the binding is refused.
        if (member == "BindShortcuts" && arguments.size() == 4) {
            session_ = arguments.at(0).value<QDBusObjectPath>().path();
            QList<Shortcut> shortcuts;
            arguments.at(1).value<QDBusArgument>() >> shortcuts;
            const QVariantMap options = qdbus_cast<QVariantMap>(arguments.at(3));
            const QString request = requestPath(sender, options.value("handle_token").toString());
            // Refused, or nothing to bind: response 1 with no results, and nothing said on
            // standard output.
            if (refuse_ || shortcuts.isEmpty()) {
                answer(message, connection, request, 1, {});
                return true;
            }
            // The desktop's own words for the preferred trigger.
            shortcutId_ = shortcuts.first().id;
            // Only a preferred trigger of "LOGO+j" is described, as "Meta+J"; any other gets "?".
            const QString trigger =
                shortcuts.first().properties.value("preferred_trigger").toString() == "LOGO+j" ? "Meta+J"
                                                                                               : "?";
            shortcuts.first().properties.insert("trigger_description", trigger);
            answer(message, connection, request, 0, {{"shortcuts", QVariant::fromValue(shortcuts)}});
            say("bound " + trigger.toUtf8());
            return true;
        }
        return false;
    }

    void activate(bool fromOtherSession) {
        // The other session's path is never made by CreateSession, so a client can tell it from
        // its own. Activated's arguments are session, shortcut id, timestamp and options.
        const QString session = fromOtherSession ? QStringLiteral("%1/session/other/1").arg(kRoot) : session_;
        QDBusMessage signal =
            QDBusMessage::createSignal(kRoot, "org.freedesktop.portal.GlobalShortcuts", "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(session)) << shortcutId_ << quint64(1) << QVariantMap();
        QDBusConnection::sessionBus().send(signal);
    }

private:
    static QString requestPath(const QString& sender, const QString& token) {
        return QStringLiteral("%1/request/%2/%3").arg(kRoot, sender, token);
    }

    // The call's reply (the Request's handle), then, on a later turn, its Response.
    static void answer(const QDBusMessage& message, const QDBusConnection& connection, const QString& request,
                       uint response, const QVariantMap& results) {
        // The reply with the Request's handle goes first, and the Response is sent 20 ms later
        // from the event loop, so the client has the handle before its Response arrives.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QTimer::singleShot(20, [request, response, results] {
            QDBusMessage signal =
                QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
            signal << response << results;
            QDBusConnection::sessionBus().send(signal);
        });
    }

    bool refuse_;
    QString session_;
    QString shortcutId_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Registered before the bus can deliver calls, since BindShortcuts demarshals and marshals a
    // list of Shortcut.
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    Portal portal(app.arguments().contains("--refuse"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name is owned, so calls made once the name appears find
    // it.
    if (!bus.registerVirtualObject(kRoot, &portal, QDBusConnection::SubPath) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        say("failed");
        return 1;
    }
    say("ready");
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        // End of input or a failed read ends the program.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        // A read may hold several commands, one a line; unknown lines are ignored.
        for (const QByteArray& command : QByteArray(buffer, int(got)).split('\n')) {
            if (command == "activate")
                portal.activate(false);
            else if (command == "activate-other")
                portal.activate(true);
            else if (command == "quit")
                app.quit();
        }
    });
    return app.exec();
}
