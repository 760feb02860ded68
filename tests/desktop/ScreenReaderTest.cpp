// What a screen reader hears on a real X desktop: the suite's session bus starts
// the accessibility bus as a desktop does at login, and Qt's bridge serves it
// (QT_LINUX_ACCESSIBILITY_ALWAYS_ON, as when a reader runs). Only then does Qt
// raise accessibility events at all: in process, the events the program raises
// are recorded; from outside, the running program is read over the bus as a
// reader reads it.
#include "app/widgets/ChatView.h"
#include "app/widgets/MenuBarView.h"
#include "app/widgets/MessageList.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "session/AppSession.h"
#include "support/SoundFixtures.h"
#include "support/TestSupport.h"
#include "voice/MicrophoneController.h"
#include "voice/widgets/MicrophoneView.h"
#include "voice/widgets/VoiceOrb.h"

#include <QAccessible>
#include <QCursor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The accessibility bus's address, started on the session bus when it is not yet,
// with Qt's bridge told to serve it; empty without one.
QString accessibilityBus() {
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    const QDBusReply<QString> address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"),
        QDBus::Block, 10000);
    return address.isValid() ? address.value() : QString();
}

// One event as the bridge gets it: its kind, what it is about, and the name of
// that object (or row) when it was raised.
struct Heard {
    QAccessible::Event type;
    QObject* object;
    int child;
    QString name;
    bool activeChanged;
};
QList<Heard> heard;
QAccessible::UpdateHandler bridge = nullptr;

void hear(QAccessibleEvent* event) {
    QAccessibleInterface* iface = event->accessibleInterface();
    const bool active = event->type() == QAccessible::StateChanged &&
                        static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().active;
    heard.append({event->type(), event->object(), event->child(),
                  iface ? iface->text(QAccessible::Name) : QString(), active});
    if (bridge)
        bridge(event);
}

// The names heard changing on `object` (or on one of its rows), in order.
QStringList namesHeardOn(QObject* object, bool rows) {
    QStringList names;
    for (const Heard& h : std::as_const(heard))
        if (h.type == QAccessible::NameChanged && h.object == object && (h.child >= 0) == rows)
            names << h.name;
    return names;
}

// An object of the program on the accessibility bus, and what a reader asks of it.
struct Node {
    QString service;
    QString path;
};

QDBusMessage ask(const QDBusConnection& bus, const Node& node, const QString& interface,
                 const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, 5000);
}

QList<Node> childrenOf(const QDBusConnection& bus, const Node& node) {
    const QDBusMessage reply = ask(bus, node, "org.a11y.atspi.Accessible", "GetChildren");
    QList<Node> children;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return children;
    const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd() && children.size() < 200) {
        Node child;
        QDBusObjectPath path;
        list.beginStructure();
        list >> child.service >> path;
        list.endStructure();
        child.path = path.path();
        children << child;
    }
    list.endArray();
    return children;
}

uint roleOf(const QDBusConnection& bus, const Node& node) {
    const QDBusMessage reply = ask(bus, node, "org.a11y.atspi.Accessible", "GetRole");
    return reply.arguments().isEmpty() ? 0 : reply.arguments().constFirst().toUInt();
}

QString nameOf(const QDBusConnection& bus, const Node& node) {
    const QDBusMessage reply = ask(bus, node, "org.freedesktop.DBus.Properties", "Get",
                                   {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
    return reply.arguments().isEmpty()
               ? QString()
               : reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
}

// AT-SPI's roles met here.
constexpr uint kFrame = 23, kPushButton = 43, kRadioButton = 44, kToggleButton = 62, kWindow = 69;

// What a reader hears: window activations (org.a11y.atspi.Event.Window Activate)
// and name changes (org.a11y.atspi.Event.Object PropertyChange accessible-name).
class Listener : public QObject {
    Q_OBJECT
public:
    explicit Listener(QDBusConnection bus) {
        bus.connect(QString(), QString(), "org.a11y.atspi.Event.Window", "Activate", this,
                    SLOT(heard(QDBusMessage)));
        bus.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "PropertyChange", this,
                    SLOT(heard(QDBusMessage)));
    }
    QList<Node> objects;
    QStringList kinds;   // Activate, PropertyChange
    QStringList details; // the window's title, the property changed
public slots:
    void heard(const QDBusMessage& message) {
        const QVariantList arguments = message.arguments();
        if (arguments.size() < 4)
            return;
        objects << Node{message.service(), message.path()};
        kinds << message.member();
        details << (message.member() == "Activate"
                        ? arguments.at(3).value<QDBusVariant>().variant().toString()
                        : arguments.at(0).toString());
    }
};

// The reader's connection to the accessibility bus, registered with the bus's
// registry for those events once, before the program's bridge first reads who
// listens (it reads that when it connects); empty without an accessibility bus.
QDBusConnection readerBus() {
    static const QString address = accessibilityBus();
    if (address.isEmpty())
        return QDBusConnection(QString());
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("ombrix-test-reader"));
    static const bool registered = [&] {
        for (const char* event : {"window:activate", "object:property-change:accessible-name"})
            if (ask(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"}, "org.a11y.atspi.Registry",
                    "RegisterEvent", {QString::fromLatin1(event), QStringList(), QString()})
                    .type() != QDBusMessage::ReplyMessage)
                return false;
        return true;
    }();
    return registered ? bus : QDBusConnection(QString());
}

} // namespace

// In process: the popover's showing is an activation of a window; an error shown
// in the chat and a reply once whole are name changes carrying their text (the
// reply once, not its pieces); the voice orb's name follows the screen's state,
// an error and "À l'écoute…" included.
TEST(ScreenReader, WhatTheUserMustKnowIsRaisedAsAnAccessibilityEvent) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server (run by the test script under Xvfb)";
    QDBusConnection bus = readerBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "needs the accessibility bus (at-spi2-core)";
    ASSERT_TRUE(spinUntil([] { return QAccessible::isActive(); }));
    installMemoryDefaults();
    AppSession::resetSharedForTesting();
    AppSession& session = AppSession::shared();
    session.setMode(Mode::Chat);
    const QString error = QStringLiteral("\u26A0\uFE0F Pas connecté. Configure ton jeton dans Réglages.");
    const ChatMessage question(ChatMessage::Role::User, QStringLiteral("Bonjour"));

    // On the accessibility bus, as a reader hears it: the error's row changes its
    // name, and the name a reader then asks for is the error.
    {
        Listener listener(bus);
        TrayPopover popover(defaultShellScreens());
        popover.present();
        ASSERT_TRUE(spinUntil([&] { return popover.isVisible(); }));
        session.setMessages({question, ChatMessage(ChatMessage::Role::Assistant, error)});
        QString said;
        qsizetype asked = 0; // each change is asked about once
        ASSERT_TRUE(spinUntil([&] {
            for (qsizetype i = asked; i < listener.objects.size() && said.isEmpty(); asked = ++i) {
                if (listener.details.at(i) != "accessible-name")
                    continue;
                QDBusMessage get = QDBusMessage::createMethodCall(listener.objects.at(i).service,
                                                                  listener.objects.at(i).path,
                                                                  "org.freedesktop.DBus.Properties", "Get");
                get.setArguments({QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
                // The program answering is this one: its loop runs while the answer comes.
                QDBusPendingReply<QDBusVariant> name = bus.asyncCall(get, 5000);
                if (spinUntil([&] { return name.isFinished(); }) && name.isValid() &&
                    name.value().variant().toString() == error)
                    said = error;
            }
            return !said.isEmpty();
        }));
        popover.dismiss();
        session.setMessages({});
    }

    // Every event the program raises, as Qt's bridge gets it.
    heard.clear();
    bridge = QAccessible::installUpdateHandler(hear);
    const auto restore = qScopeGuard([] {
        QAccessible::installUpdateHandler(bridge);
        bridge = nullptr;
        heard.clear();
    });
    {
        TrayPopover popover(defaultShellScreens());
        popover.present();
        ASSERT_TRUE(spinUntil([&] { return popover.isVisible(); }));
        EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const Heard& h) {
            return h.object == &popover && h.activeChanged && h.name == "Ombrix";
        }));
        EXPECT_EQ(QAccessible::queryAccessibleInterface(&popover)->role(), QAccessible::Window);

        session.setMessages({question, ChatMessage(ChatMessage::Role::Assistant, error)});
        session.setIsStreaming(true);
        ChatMessage reply(ChatMessage::Role::Assistant, QStringLiteral("Bonjour"));
        session.setMessages({question, ChatMessage(ChatMessage::Role::Assistant, error), reply});
        reply.content = QStringLiteral("Bonjour à toi");
        session.setMessages({question, ChatMessage(ChatMessage::Role::Assistant, error), reply});
        session.setIsStreaming(false);
        session.setIsStreaming(true); // a new turn that ends at once tells nothing again
        session.setIsStreaming(false);
        auto* chat = qobject_cast<ChatView*>(popover.view()->content());
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(namesHeardOn(chat->messageList(), true), (QStringList{error, "Bonjour à toi"}));
        popover.dismiss();
    }
    AppSession::resetSharedForTesting();

    // The push-to-talk screen: a microphone refused, then one that records.
    auto devices = std::make_shared<FakeAudioDevices>();
    devices->microphone = false;
    AudioDevices::setShared(devices);
    const auto noDevices = qScopeGuard([] { AudioDevices::setShared(nullptr); });
    {
        MicrophoneView view(AppSession::shared());
        view.show();
        view.orb()->setFocus();
        QTest::keyClick(view.orb(), Qt::Key_Space);
        ASSERT_TRUE(spinUntil([&] { return view.primaryLabel()->text() == "Accès microphone refusé"; }));
        devices->microphone = true;
        QTest::keyClick(view.orb(), Qt::Key_Space);
        ASSERT_TRUE(spinUntil([&] { return view.controller().recorder().isRecording(); }));
        const QStringList names = namesHeardOn(view.orb(), false);
        EXPECT_EQ(names.mid(names.indexOf("Accès microphone refusé")),
                  (QStringList{"Accès microphone refusé", "À l'écoute…"}));
    }
    AppSession::resetSharedForTesting();
}

// From outside, as a reader: the program started from the applications menu without
// a tray shows its popover; its activation is heard, the application's tree holds
// it as a window while it is shown and not once it is closed, and its buttons are
// named.
TEST(ScreenReader, AReaderHearsThePopoverAndFindsItsNamedControls) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server (run by the test script under Xvfb)";
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    QDBusConnection bus = readerBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "needs the accessibility bus (at-spi2-core)";
    Listener listener(bus);

    QTemporaryDir home;
    QTemporaryDir runtime;
    QProcessEnvironment environment = childEnvironment(home.path(), runtime.path());
    environment.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    environment.remove("XDG_SESSION_TYPE");
    QProcess program;
    const auto stop = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(10000))
            program.kill();
    });
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(OMBRIX_EXECUTABLE), {});
    ASSERT_TRUE(program.waitForStarted());

    ASSERT_TRUE(spinUntil([&] { return listener.kinds.contains("Activate"); }));
    const qsizetype activation = listener.kinds.indexOf("Activate");
    EXPECT_EQ(listener.details.at(activation), "Ombrix");
    const Node popover = listener.objects.at(activation);
    const Node application{popover.service, QStringLiteral("/org/a11y/atspi/accessible/root")};
    EXPECT_EQ(nameOf(bus, application), "Ombrix");
    const QList<Node> windows = childrenOf(bus, application);
    EXPECT_TRUE(
        std::any_of(windows.begin(), windows.end(), [&](const Node& n) { return n.path == popover.path; }))
        << windows.size() << " windows";
    const uint role = roleOf(bus, popover);
    EXPECT_TRUE(role == kFrame || role == kWindow) << role;

    // Every button under it has a name; the header's are there.
    QStringList names;
    QStringList unnamed;
    QList<Node> next{popover};
    for (int seen = 0; !next.isEmpty() && seen < 400; ++seen) {
        const Node node = next.takeFirst();
        const uint nodeRole = roleOf(bus, node);
        const QString name = nameOf(bus, node);
        names << name;
        if ((nodeRole == kPushButton || nodeRole == kToggleButton || nodeRole == kRadioButton) &&
            name.isEmpty())
            unnamed << node.path;
        next << childrenOf(bus, node);
    }
    EXPECT_EQ(unnamed, QStringList());
    for (const char* control : {"Micro", "Chat", "Discussions récentes", "Réglages", "Quitter Ombrix"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(control))) << control;

    // Closed by a click elsewhere (the pointer then goes back, for the tests after):
    // no longer in the tree.
    const QPoint pointer = QCursor::pos();
    QProcess::execute("xdotool", {"mousemove", "1200", "780", "click", "1", "mousemove",
                                  QString::number(pointer.x()), QString::number(pointer.y())});
    EXPECT_TRUE(spinUntil([&] {
        const QList<Node> now = childrenOf(bus, application);
        return std::none_of(now.begin(), now.end(), [&](const Node& n) { return n.path == popover.path; });
    }));
}

#include "ScreenReaderTest.moc"
