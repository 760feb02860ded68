// What a screen reader and the keyboard meet: the popover as a window of the
// application, every control named, Tab through every control once in reading
// order, the picker opened from the keyboard, the conversation read by rows.
#include "app/CloudCatalog.h"
#include "app/widgets/ChatInput.h"
#include "app/widgets/ChatView.h"
#include "app/widgets/MenuBarView.h"
#include "app/widgets/MessageList.h"
#include "app/widgets/ProviderPicker.h"
#include "app/widgets/SettingsWindow.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "bridge/BridgeService.h"
#include "session/AppSession.h"
#include "session/OmbrixHTTP.h"
#include "support/TestSupport.h"
#include "voice/widgets/MicrophoneView.h"
#include "voice/widgets/RealtimeView.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QMenu>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QString nameOf(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    if (!iface)
        return {};
    QString name = iface->text(QAccessible::Name);
    // A field or a list of choices may be named by its label instead.
    if (name.isEmpty() && !iface->relations(QAccessible::Label).isEmpty())
        name = iface->relations(QAccessible::Label).first().first->text(QAccessible::Name);
    return name;
}

// The controls a user reaches or acts on, shown, with no name.
QStringList unnamed(QWidget* root) {
    QStringList missing;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // Containers that take the focus (scroll areas, pages) are not controls.
        const QAccessible::Role role = QAccessible::queryAccessibleInterface(widget)->role();
        const bool container = role == QAccessible::Client || role == QAccessible::LayeredPane;
        const bool control =
            !container && ((widget->focusPolicy() & Qt::TabFocus) || qobject_cast<QAbstractButton*>(widget));
        if (control && widget->isVisibleTo(root) && widget->isEnabled() && nameOf(widget).isEmpty())
            missing << QString::fromLatin1(widget->metaObject()->className()) + "/" + widget->objectName();
    }
    return missing;
}

class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.route("GET", QStringLiteral("/api/v1/providers.json"), ScriptedResponse::json(200, "[]"));
        installMemoryDefaults();
        installMemorySecrets();
        AppSession::resetSharedForTesting();
        BridgeService::resetSharedForTesting();
        HttpSession::trustExtraRootsForTesting(ScriptedHttpServer::certPath(QStringLiteral("ca.pem")));
    }
    void TearDown() override { AppSession::resetSharedForTesting(); }
    ShellScreens screens() {
        ShellScreens made;
        made.chat = [this] { return new ChatView(AppSession::shared(), catalog); };
        made.pushToTalk = [] { return new MicrophoneView(AppSession::shared()); };
        made.realtime = [] { return new RealtimeView(AppSession::shared()); };
        return made;
    }

    FakeBackend backend;
    CloudCatalog catalog;
};

} // namespace

// On each screen of the popover: the popover is a window among the application's
// children while shown, its showing is an activation, every control has a name,
// and Tab from the opening goes once through every control in reading order.
TEST_F(AccessibilityTest, PopoverIsAWindowWhoseControlsAreNamedAndReachedInOrder) {
    const QStringList header = {"Micro", "Chat", "Discussions récentes", "Réglages", "Quitter Ombrix"};
    const struct {
        Mode mode;
        VoiceMode voice;
        QStringList order; // from the control focused at the opening
    } cases[] = {
        {Mode::Chat, VoiceMode::PushToTalk,
         QStringList{"Pose ta question…", "Envoyer"} +
             QStringList{"Micro", "Chat", "Nouvelle discussion (Ctrl+N)"} + header.mid(2) +
             QStringList{"Conversation", "ChatGPT", "Nouvelle conversation"}},
        {Mode::Microphone, VoiceMode::PushToTalk, header + QStringList{"Appuie pour parler"}},
        {Mode::Microphone, VoiceMode::Realtime, header + QStringList{"Appuie pour commencer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode) * 10 + int(c.voice));
        AppSession& session = AppSession::shared();
        session.setMode(c.mode);
        session.setVoiceMode(c.voice);
        session.setMessages({ChatMessage(ChatMessage::Role::User, QStringLiteral("Bonjour"))});
        TrayPopover popover(screens());
        popover.present();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));

        QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&popover);
        ASSERT_GE(application->indexOfChild(window), 0);
        EXPECT_EQ(application->child(application->indexOfChild(window)), window);
        EXPECT_EQ(window->role(), QAccessible::Window);
        EXPECT_EQ(window->text(QAccessible::Name), "Ombrix");

        if (c.mode == Mode::Chat) {
            ASSERT_TRUE(
                spinUntil([&] { return popover.focusWidget() == popover.view()->findChild<ChatInput*>(); }));
            QTest::keyClicks(popover.focusWidget(), "Salut");
        } else {
            for (QAbstractButton* button : popover.findChildren<QAbstractButton*>())
                if (button->accessibleName() == "Micro")
                    button->setFocus(Qt::TabFocusReason); // the first control
        }
        EXPECT_EQ(unnamed(&popover), QStringList());

        QStringList walked;
        for (int i = 0; i < c.order.size(); ++i) {
            walked << nameOf(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        walked << nameOf(QApplication::focusWidget()); // back at the start
        EXPECT_EQ(walked, c.order + c.order.mid(0, 1));
        popover.dismiss();
        EXPECT_LT(application->indexOfChild(window), 0);
    }
}

// The picker opens from the keyboard with its first choice under the arrows; the
// list is read a message at a time, an error and a reply included.
TEST_F(AccessibilityTest, ChatOpensThePickerByKeyAndIsReadMessageByMessage) {
    AppSession& session = AppSession::shared();
    session.setMode(Mode::Chat);
    TrayPopover popover(screens());
    popover.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    auto* chat = qobject_cast<ChatView*>(popover.view()->content());
    ASSERT_NE(chat, nullptr);

    chat->picker()->setFocus();
    QTest::keyClick(chat->picker(), Qt::Key_Space);
    auto* menu = chat->picker()->findChild<QMenu*>();
    ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }));
    ASSERT_NE(menu->activeAction(), nullptr);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_NE(session.provider(), Provider::OpenAI);

    const QString error = QStringLiteral("\u26A0\uFE0F Pas connecté. Configure ton jeton dans Réglages.");
    session.setMessages({ChatMessage(ChatMessage::Role::User, QStringLiteral("Bonjour")),
                         ChatMessage(ChatMessage::Role::Assistant, error)});

    session.setIsStreaming(true);
    QList<ChatMessage> messages = session.messages();
    messages << ChatMessage(ChatMessage::Role::Assistant, QStringLiteral("Bonjour à toi"));
    session.setMessages(messages);
    session.setIsStreaming(false);

    ChatMessageList* list = chat->messageList();
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Home);
    QStringList read;
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* row =
            QAccessible::queryAccessibleInterface(list)->child(list->currentIndex().row());
        read << (row ? row->text(QAccessible::Name) : QString());
        QTest::keyClick(list, Qt::Key_Down);
    }
    EXPECT_EQ(read, (QStringList{"Bonjour", error, "Bonjour à toi"}));
}

// Every tab of Settings: each control named, the two-choice selectors radio
// buttons, each catalogue button naming its model, the tabs saying which is selected.
TEST_F(AccessibilityTest, SettingsControlsAreNamedAndTabsSaySelected) {
    SettingsWindow window(defaultShellScreens());
    window.show();
    auto* tabs = window.findChild<QTabBar*>();
    ASSERT_NE(tabs, nullptr);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(tabs);
    ASSERT_EQ(bar->childCount(), tabs->count());
    for (int index = 0; index < tabs->count(); ++index) {
        SCOPED_TRACE(tabs->tabText(index).toStdString());
        tabs->setCurrentIndex(index);
        QCoreApplication::processEvents();
        for (int tab = 0; tab < tabs->count(); ++tab)
            EXPECT_EQ(bool(bar->child(tab)->state().selected), tab == index);
        EXPECT_EQ(unnamed(&window), QStringList());
    }
    int radios = 0;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
        if (button->isCheckable() && button->group()) {
            radios += iface->role() == QAccessible::RadioButton;
        }
        if (button->text() == "Télécharger") {
            EXPECT_GT(iface->text(QAccessible::Name).size(), QStringLiteral("Télécharger ").size());
        }
    }
    EXPECT_GE(radios, 4);
}
