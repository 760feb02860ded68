// What a screen reader hears on a real X desktop: the suite's session bus starts
// the accessibility bus as a desktop does at login, and Qt's bridge serves it
// (QT_LINUX_ACCESSIBILITY_ALWAYS_ON, as when a reader runs). Only then does Qt
// raise accessibility events at all: in process, the events the program raises
// are recorded; from outside, the running program is read over the bus as a
// reader reads it.
#include "app/widgets/ChatInput.h"
#include "app/widgets/ChatView.h"
#include "app/widgets/MenuBarView.h"
#include "app/widgets/MessageList.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "bridge/BridgeService.h"
#include "localllm/FakeCommandRunner.h"
#include "localllm/LocalLLMCatalog.h"
#include "localllm/LocalLLMInstaller.h"
#include "platform/Characters.h"
#include "platform/widgets/Accessibility.h"
#include "session/AppSession.h"
#include "settings/LocalModelSettings.h"
#include "settings/widgets/GeneralSettingsTab.h"
#include "settings/widgets/LocalModelSettingsWidget.h"
#include "support/FakeLocalModelServer.h"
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
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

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
        for (const char* event :
             {"window:activate", "object:property-change:accessible-name", "object:state-changed:showing",
              "object:state-changed:focused", "object:announcement"})
            if (ask(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"}, "org.a11y.atspi.Registry",
                    "RegisterEvent", {QString::fromLatin1(event), QStringList(), QString()})
                    .type() != QDBusMessage::ReplyMessage)
                return false;
        return true;
    }();
    return registered ? bus : QDBusConnection(QString());
}

// ATSPI_STATE_FOCUSED, in the first word of an object's state set.
constexpr uint kFocusedBit = 12;

bool isFocused(const QDBusMessage& state) {
    if (state.type() != QDBusMessage::ReplyMessage || state.arguments().isEmpty())
        return false;
    QList<uint> words;
    const QDBusArgument array = state.arguments().constFirst().value<QDBusArgument>();
    array >> words;
    return !words.isEmpty() && (words.constFirst() & (1u << kFocusedBit));
}

// The text an event carries as its value: a variant, itself a variant on the wire.
QString textIn(QVariant value) {
    for (int depth = 0; depth < 4; ++depth) {
        if (value.canConvert<QDBusVariant>()) {
            value = value.value<QDBusVariant>().variant();
        } else if (value.canConvert<QDBusArgument>() &&
                   value.value<QDBusArgument>().currentSignature() == QLatin1String("v")) {
            QDBusVariant inner;
            value.value<QDBusArgument>() >> inner;
            value = inner.variant();
        } else {
            break;
        }
    }
    return value.toString();
}

// What a screen reader says of what happens away from the focus, heard over the
// accessibility bus by Orca's rules: an object of the notification or alert role
// that shows itself is said with its name; an announcement is said; a change of
// name is said only when it comes from the object that has the focus (any other
// is "not from the locus of focus" and ignored). Each event is asked about as a
// reader asks, asynchronously: the program answering may be this one.
class ReaderEar : public QObject {
    Q_OBJECT
public:
    explicit ReaderEar(QDBusConnection bus)
        : bus_(bus) {
        bus_.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "StateChanged", this,
                     SLOT(stateChanged(QDBusMessage)));
        bus_.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "PropertyChange", this,
                     SLOT(propertyChanged(QDBusMessage)));
        bus_.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "Announcement", this,
                     SLOT(announced(QDBusMessage)));
    }
    ~ReaderEar() override {
        bus_.disconnect(QString(), QString(), "org.a11y.atspi.Event.Object", "StateChanged", this,
                        SLOT(stateChanged(QDBusMessage)));
        bus_.disconnect(QString(), QString(), "org.a11y.atspi.Event.Object", "PropertyChange", this,
                        SLOT(propertyChanged(QDBusMessage)));
        bus_.disconnect(QString(), QString(), "org.a11y.atspi.Event.Object", "Announcement", this,
                        SLOT(announced(QDBusMessage)));
    }

    // What was said, in the order the events came (once every question is answered).
    QStringList said() const {
        QStringList texts;
        for (const std::optional<QString>& text : said_)
            if (text && !text->isEmpty())
                texts << *text;
        return texts;
    }
    qsizetype timesSaid(const QString& text) const { return said().count(text); }
    // Waits until `text` is said (true), or a while.
    bool hears(const QString& text, int timeoutMs = 15000) {
        return spinUntil([&] { return said().contains(text); }, timeoutMs);
    }
    // Waits until every event heard so far is asked about.
    bool settle() {
        return spinUntil(
            [&] { return std::all_of(pending_.begin(), pending_.end(), [](bool p) { return !p; }); });
    }
    void forget() {
        settle();
        said_.clear();
        pending_.clear();
        ++generation_;
    }

public slots:
    void stateChanged(const QDBusMessage& message) {
        const QVariantList arguments = message.arguments();
        if (arguments.size() < 2 || arguments.at(0).toString() != "showing" || arguments.at(1).toInt() != 1)
            return;
        const Node node{message.service(), message.path()};
        ask(
            node,
            [](const QDBusMessage& role) {
                const QString name = role.arguments().value(0).toString();
                return name == "notification" || name == "alert";
            },
            call(node, "org.a11y.atspi.Accessible", "GetRoleName", {}));
    }
    void propertyChanged(const QDBusMessage& message) {
        const QVariantList arguments = message.arguments();
        if (arguments.isEmpty() || arguments.at(0).toString() != "accessible-name")
            return;
        // Qt 6.4 sends the object, not its name, as the event's value: the name is
        // asked, as a reader asks it of the event's source.
        const Node node{message.service(), message.path()};
        ask(
            node, [](const QDBusMessage& state) { return isFocused(state); },
            call(node, "org.a11y.atspi.Accessible", "GetState", {}));
    }
    void announced(const QDBusMessage& message) {
        const QVariantList arguments = message.arguments();
        if (arguments.size() < 4)
            return;
        said_[open()] = textIn(arguments.at(3));
        pending_.last() = false;
    }

private:
    // Asks `node` the question; when `says` holds of the answer, the node's name is
    // what was said.
    void ask(const Node& node, std::function<bool(const QDBusMessage&)> says, const QDBusMessage& question) {
        said_.append(std::nullopt);
        pending_.append(true);
        const qsizetype slot = said_.size() - 1;
        auto answer = std::make_shared<QDBusPendingCallWatcher>(bus_.asyncCall(question, 5000));
        auto name = std::make_shared<QDBusPendingCallWatcher>(
            bus_.asyncCall(call(node, "org.freedesktop.DBus.Properties", "Get",
                                {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")}),
                           5000));
        const auto both = [this, slot, answer, name, says, generation = generation_] {
            if (generation != generation_ || !answer->isFinished() || !name->isFinished() || !pending_[slot])
                return;
            if (says(answer->reply()))
                said_[slot] = textIn(name->reply().arguments().value(0));
            pending_[slot] = false;
        };
        connect(answer.get(), &QDBusPendingCallWatcher::finished, this, both);
        connect(name.get(), &QDBusPendingCallWatcher::finished, this, both);
    }
    qsizetype open() {
        said_.append(std::nullopt);
        pending_.append(true);
        return said_.size() - 1;
    }
    static QDBusMessage call(const Node& node, const QString& interface, const QString& method,
                             const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
        message.setArguments(arguments);
        return message;
    }

    QDBusConnection bus_;
    QList<std::optional<QString>> said_;
    QList<bool> pending_;
    int generation_ = 0;
};

// The tests that read this process over the bus, as a reader reads the program.
class ScreenReaderInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X server (run by the test script under Xvfb)";
        bus = readerBus();
        if (!bus.isConnected())
            GTEST_SKIP() << "needs the accessibility bus (at-spi2-core)";
        ASSERT_TRUE(spinUntil([] { return QAccessible::isActive(); }));
    }
    QDBusConnection bus{QString()};
};

} // namespace

// In process, heard over the accessibility bus as a reader hears it, the focus left
// in the question field: an error shown in the chat, a reply once whole (once, not
// its pieces, and nothing again when a turn ends with nothing new), a reply cut
// short with its warning; the popover's showing is the activation of a window. On
// the push-to-talk screen, a refused microphone, the start of a recording and its
// end, each said once, with the focus on the orb and away from it.
TEST_F(ScreenReaderInProcess, WhatAppearsAwayFromTheFocusIsHeard) {
    installMemoryDefaults();
    AppSession::resetSharedForTesting();
    AppSession& session = AppSession::shared();
    session.setMode(Mode::Chat);
    const QString error = QStringLiteral("\u26A0\uFE0F Pas connecté. Configure ton jeton dans Réglages.");
    const ChatMessage question(ChatMessage::Role::User, QStringLiteral("Bonjour"));
    ReaderEar ear(bus);

    {
        // The popover's showing, as Qt's bridge gets it (the events recorded here reach
        // no reader: the recorder takes the bridge's place while it is installed).
        TrayPopover popover(defaultShellScreens());
        {
            heard.clear();
            bridge = QAccessible::installUpdateHandler(hear);
            const auto restore = qScopeGuard([] {
                QAccessible::installUpdateHandler(bridge);
                bridge = nullptr;
            });
            popover.present();
            ASSERT_TRUE(spinUntil([&] { return popover.isVisible(); }));
        }
        EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const Heard& h) {
            return h.object == &popover && h.activeChanged && h.name == "Ombrix";
        }));
        heard.clear();
        EXPECT_EQ(QAccessible::queryAccessibleInterface(&popover)->role(), QAccessible::Window);
        auto* chat = qobject_cast<ChatView*>(popover.view()->content());
        ASSERT_NE(chat, nullptr);
        popover.activateWindow();
        ASSERT_TRUE(spinUntil([&] { return chat->input()->hasFocus(); }));

        session.setMessages({question, ChatMessage(ChatMessage::Role::Assistant, error)});
        EXPECT_TRUE(ear.hears(error));
        session.setIsStreaming(true);
        ChatMessage reply(ChatMessage::Role::Assistant, QStringLiteral("Bonjour"));
        session.setMessages({question, ChatMessage(ChatMessage::Role::Assistant, error), reply});
        reply.content = QStringLiteral("Bonjour **à toi**");
        session.setMessages({question, ChatMessage(ChatMessage::Role::Assistant, error), reply});
        session.setIsStreaming(false);
        EXPECT_TRUE(ear.hears("Bonjour à toi")); // as the bubble shows it
        session.setIsStreaming(true);            // a new turn that ends at once tells nothing again
        session.setIsStreaming(false);
        // A long reply cut short: its beginning is told, and the warning that ends it.
        const QString warning = "\u26A0\uFE0F " + AppSession::cutAnswerWarning();
        const ChatMessage cut(
            ChatMessage::Role::Assistant,
            ChatMessage::withWarning("Voici le début " +
                                         QStringLiteral("d'une très longue réponse ").repeated(60),
                                     AppSession::cutAnswerWarning()));
        session.setIsStreaming(true);
        session.setMessages({question, reply, question, cut});
        session.setIsStreaming(false);
        ASSERT_TRUE(spinUntil([&] { return ear.said().size() == 3; }));
        ASSERT_TRUE(ear.settle());
        const QStringList said = ear.said();
        ASSERT_EQ(said.size(), 3) << said.join(" | ").toStdString(); // nothing twice, no pieces
        EXPECT_EQ(said.mid(0, 2), (QStringList{error, "Bonjour à toi"}));
        EXPECT_TRUE(said.last().startsWith("Voici le début d'une très longue réponse"))
            << said.last().toStdString();
        EXPECT_TRUE(said.last().endsWith("…\n" + warning)) << said.last().toStdString();
        EXPECT_LE(Characters::count(said.last()), ScreenReader::kMaxToldChars);
        EXPECT_TRUE(chat->input()->hasFocus());
        popover.dismiss();
    }
    AppSession::resetSharedForTesting();

    // The push-to-talk screen: a microphone refused, then one that records, the orb
    // focused (its own name is heard); then the recording's end with the focus away.
    auto devices = std::make_shared<FakeAudioDevices>();
    devices->microphone = false;
    AudioDevices::setShared(devices);
    const auto noDevices = qScopeGuard([] { AudioDevices::setShared(nullptr); });
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* view = new MicrophoneView(AppSession::shared());
        auto* elsewhere = new QPushButton(QStringLiteral("Ailleurs"));
        layout->addWidget(view);
        layout->addWidget(elsewhere);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        view->orb()->setFocus();
        ear.forget();
        QTest::keyClick(view->orb(), Qt::Key_Space);
        EXPECT_TRUE(ear.hears("Accès microphone refusé"));
        devices->microphone = true;
        QTest::keyClick(view->orb(), Qt::Key_Space);
        ASSERT_TRUE(spinUntil([&] { return view->controller().recorder().isRecording(); }));
        EXPECT_TRUE(ear.hears("À l'écoute…"));
        elsewhere->setFocus();
        view->controller().toggle();
        const QString ending = view->primaryLabel()->text();
        EXPECT_NE(ending, "À l'écoute…");
        EXPECT_TRUE(ear.hears(ending));
        ASSERT_TRUE(ear.settle());
        for (const QString& text :
             {QStringLiteral("Accès microphone refusé"), QStringLiteral("À l'écoute…"), ending})
            EXPECT_EQ(ear.timesSaid(text), 1) << text.toStdString();
        EXPECT_TRUE(elsewhere->hasFocus());
    }
    AppSession::resetSharedForTesting();
}

// In Settings, with the focus where the user put it: a pairing code the backend
// refuses is heard, and heard again when it is refused again (a second event).
TEST_F(ScreenReaderInProcess, ASettingsErrorIsHeardWhereTheUserActed) {
    installMemoryDefaults();
    installMemorySecrets();
    BridgeService::resetSharedForTesting();
    FakeBackend backend;
    ScriptedResponse idle = ScriptedResponse::noContent();
    idle.holdMs = 50;
    backend.setFallback([idle](const RecordedRequest&) { return idle; });
    backend.route("POST", QStringLiteral("/api/v1/pairings/claim"),
                  ScriptedResponse::json(404, R"({"error":"Code inconnu ou expiré"})"));
    AppSession::resetSharedForTesting();
    const auto reset = qScopeGuard([] {
        AppSession::resetSharedForTesting();
        BridgeService::resetSharedForTesting();
    });
    ASSERT_TRUE(spinUntil([] { return !AppSession::shared().isLoadingStoredToken(); }));
    ReaderEar ear(bus);
    {
        GeneralSettingsTab tab(AppSession::shared());
        tab.resize(560, 1500);
        tab.show();
        tab.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&tab));
        tab.pairCodeField()->setFocus();
        ASSERT_TRUE(spinUntil([&] { return tab.pairCodeField()->hasFocus(); }));
        // Typed on the X server's keyboard, as a user types.
        QProcess::execute("xdotool", {"type", "--delay", "20", "ABCD1234"});
        ASSERT_TRUE(spinUntil([&] { return tab.pairCodeField()->text() == "ABCD1234"; }))
            << tab.pairCodeField()->text().toStdString();
        const QString refused = QStringLiteral("Erreur HTTP 404 : Code inconnu ou expiré");
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            ASSERT_TRUE(tab.pairButton()->isEnabled());
            tab.pairButton()->setFocus();
            ASSERT_TRUE(spinUntil([&] { return tab.pairButton()->hasFocus(); }));
            QProcess::execute("xdotool", {"key", "space"});
            // A claim hides the error while it runs: one shown after this claim is new.
            ASSERT_TRUE(spinUntil([&] {
                const QList<RecordedRequest> sent = backend.requests();
                return std::count_if(sent.begin(), sent.end(),
                                     [](const RecordedRequest& r) {
                                         return r.path == "/api/v1/pairings/claim";
                                     }) == attempt &&
                       tab.pairErrorLabel()->isVisible();
            }));
            EXPECT_EQ(tab.pairErrorLabel()->text(), refused);
            EXPECT_TRUE(spinUntil([&] { return ear.timesSaid(refused) == attempt; }));
            ASSERT_TRUE(ear.settle());
            EXPECT_EQ(ear.timesSaid(refused), attempt);
        }
    }
}

// The local model tab, its buttons pressed from the keyboard: a download that ends
// is heard as its model downloaded, the test inference's answer as the tab shows it.
TEST_F(ScreenReaderInProcess, TheLocalModelTabsOutcomesAreHeard) {
    installMemoryDefaults();
    AppSession::resetSharedForTesting();
    FakeBackend backend; // no catalogue from the backend: the built-in one stays
    FakeLocalModelServer server;
    server.setModels({QStringLiteral("mlx-community/Qwen3-8B-4bit")});
    server.setChatResponse(
        ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"Bonjour !"}}]})"));
    auto runner = std::make_shared<FakeCommandRunner>();
    LocalLLMInstaller::setCommandRunner(runner);
    const auto reset = qScopeGuard([] {
        LocalLLMInstaller::setCommandRunner(nullptr);
        AppSession::resetSharedForTesting();
    });
    AppSession& session = AppSession::shared();
    session.setLocalLLMEndpoint(server.endpoint());
    session.setLocalLLMEnabled(true);
    session.setLocalLLMModel(LocalLLMCatalog::models().first().id);
    QDir().mkpath(QDir::homePath() + "/.local/bin");
    QFile uv(QDir::homePath() + "/.local/bin/uv");
    ASSERT_TRUE(uv.open(QIODevice::WriteOnly));
    uv.close();
    // The download puts the model's weights in the cache, as the real one does.
    const LocalLLMModel model = LocalLLMCatalog::models().at(1);
    runner->script = [model](const QString&, const QStringList&) {
        FakeCommandRunner::Reply reply;
        reply.lines << QStringLiteral("Fetching 9 files: 100%");
        reply.effect = [model] {
            const QString snapshot = LocalLLMCatalog::hubPath() + "/models--" +
                                     QString(model.id).replace('/', "--") + "/snapshots/rev";
            QDir().mkpath(snapshot);
            for (const char* name : {"/config.json", "/model.safetensors"}) {
                QFile file(snapshot + name);
                if (file.open(QIODevice::WriteOnly))
                    file.write("{}");
            }
        };
        return reply;
    };
    ReaderEar ear(bus);
    LocalModelSettingsWidget widget;
    widget.resize(640, 1900);
    widget.show();
    widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    const auto press = [&](QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
        button->setFocus();
        ASSERT_TRUE(spinUntil([&] { return button->hasFocus(); }));
        QProcess::execute("xdotool", {"key", "space"});
    };

    QAbstractButton* download = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (QPushButton* button : widget.findChildren<QPushButton*>())
            if (button->accessibleName() == "Télécharger " + model.displayName && button->isVisible())
                download = button;
        return download != nullptr;
    }));
    press(download);
    EXPECT_TRUE(ear.hears(model.displayName + " · téléchargé")) << ear.said().join(" | ").toStdString();

    QAbstractButton* test = nullptr;
    for (QPushButton* button : widget.findChildren<QPushButton*>())
        if (button->text() == "Tester l'inférence")
            test = button;
    press(test);
    ASSERT_TRUE(spinUntil([&] { return widget.controller().testOutput().has_value(); }));
    QString shown;
    for (QLabel* label : widget.findChildren<QLabel*>())
        if (label->isVisible() && label->text().contains("Bonjour !"))
            shown = label->text();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(ear.hears(shown)) << ear.said().join(" | ").toStdString();
    ASSERT_TRUE(ear.settle());
    EXPECT_EQ(ear.timesSaid(shown), 1);
}

// From outside, as a reader: the program started from the applications menu without
// a tray shows its popover; its activation is heard, the application's tree holds
// it as a window while it is shown and not once it is closed, and its buttons are
// named; a question sent from the keyboard without a token makes the chat's error
// heard, the focus left in the question field.
TEST(ScreenReader, AReaderHearsThePopoverItsNamedControlsAndTheChatsError) {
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
    Node questionField;
    QList<Node> next{popover};
    for (int seen = 0; !next.isEmpty() && seen < 400; ++seen) {
        const Node node = next.takeFirst();
        const uint nodeRole = roleOf(bus, node);
        const QString name = nameOf(bus, node);
        names << name;
        if (name == QStringLiteral("Pose ta question…"))
            questionField = node;
        if ((nodeRole == kPushButton || nodeRole == kToggleButton || nodeRole == kRadioButton) &&
            name.isEmpty())
            unnamed << node.path;
        next << childrenOf(bus, node);
    }
    EXPECT_EQ(unnamed, QStringList());
    for (const char* control : {"Micro", "Chat", "Discussions récentes", "Réglages", "Quitter Ombrix"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(control))) << control;

    // A question typed and sent from the keyboard without a token: the chat's error
    // is heard while the focus stays in the question field.
    ASSERT_FALSE(questionField.path.isEmpty());
    EXPECT_TRUE(isFocused(ask(bus, questionField, "org.a11y.atspi.Accessible", "GetState")));
    ReaderEar ear(bus);
    QProcess::execute("xdotool", {"type", "--delay", "20", "Bonjour"});
    QProcess::execute("xdotool", {"key", "ctrl+Return"});
    EXPECT_TRUE(ear.hears(QStringLiteral("\u26A0\uFE0F Pas connecté. Configure ton jeton dans Réglages.")))
        << ear.said().join(" | ").toStdString();
    EXPECT_TRUE(isFocused(ask(bus, questionField, "org.a11y.atspi.Accessible", "GetState")));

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
