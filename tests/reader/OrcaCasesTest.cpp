// What Orca says when the user acts: a page changed, the popover opened again, a
// notice, a button busy with its work, the voice screen's state, a reply's links,
// the model-delete confirmation. Keys are typed on the X keyboard, as a user types.
#include "OrcaFixture.h"

#include "app/LinkRouter.h"
#include "app/widgets/ChatView.h"
#include "app/widgets/MenuBarView.h"
#include "app/widgets/MessageBubble.h"
#include "app/widgets/MessageList.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "localllm/FakeCommandRunner.h"
#include "localllm/LocalLLMCatalog.h"
#include "localllm/LocalLLMInstaller.h"
#include "session/AppSession.h"
#include "settings/LocalModelSettings.h"
#include "settings/widgets/LocalModelSettingsWidget.h"
#include "support/FakeLocalModelServer.h"
#include "support/SoundFixtures.h"
#include "support/TestSupport.h"
#include "voice/MicrophoneController.h"
#include "voice/widgets/MicrophoneView.h"
#include "voice/widgets/VoiceOrb.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

namespace {

QString focusedText() {
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    return button ? button->text() : QString();
}

// What Orca said since `mark`, and why it kept quiet where it did: a failure's message.
std::string heardWithReasons(const OrcaReader& orca, qint64 mark) {
    // Joins everything heard since `mark`, then a dash and at most the first six of Orca's
    // recorded reasons for keeping quiet, separated by " / "; a shorter reason list is used whole.
    const OrcaReader::Heard heard = orca.heardSince(mark);
    return (heard.joined() + QStringLiteral(" — ") + heard.reasons.mid(0, 6).join(QStringLiteral(" / ")))
        .toStdString();
}

// The assistant reply that plays the notice; the assertions match only its "Pas connecté" part, so
// the rest of the text can change without breaking them.
const QString kError = QStringLiteral("\u26A0\uFE0F Pas connecté. Configure ton jeton dans Réglages.");

} // namespace

TEST_F(OrcaTest, APageChosenWithCtrlTabIsSaidByItsName) {
    qint64 mark = 0;
    auto window = openSettings("general", &mark);
    // Waiting for the tab list to be said, then settling, lets the opening speech end so that what
    // each later press returns belongs to that press.
    ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
    orca->settle();
    // Into the page (its first field), then the next page from there.
    OrcaReader::Heard heard = orca->press(QStringLiteral("Tab"));
    // The first Tab has to leave the tab bar; otherwise ctrl+Tab would be tried from the tab list
    // instead of from inside a page.
    ASSERT_NE(QApplication::focusWidget(), window->findChild<QTabWidget*>()->tabBar());
    heard = orca->press(QStringLiteral("ctrl+Tab"), QStringLiteral("Bridge local"));
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Bridge local"))) << heard.joined().toStdString();
    const OrcaStop stop = currentStop();
    // An empty string from faultOf means what was heard matched the current focus stop.
    EXPECT_EQ(faultOf(stop, heard), QString());
    // From the tab list, Tab reaches the page's first control, said with the page.
    heard = orca->press(QStringLiteral("shift+Tab"));
    heard = orca->press(QStringLiteral("Tab"));
    EXPECT_EQ(faultOf(currentStop(), heard), QString()) << "après la liste des onglets";
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Bridge local"))) << heard.joined().toStdString();
}

TEST_F(OrcaTest, ThePopoverOpenedAgainSaysWhereTheFocusIs) {
    // In Chat mode the popover's focus lands on the question field, whose placeholder and role are
    // what is waited for.
    AppSession::shared().setMode(Mode::Chat);
    TrayPopover popover(defaultShellScreens());
    // Two openings of the same popover: the second checks that showing it again is announced too,
    // not only the first show.
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening);
        const qint64 mark = orca->mark();
        popover.present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&popover));
        EXPECT_TRUE(orca->waitFor(mark, QStringLiteral("Pose ta question… text")))
            << heardWithReasons(*orca, mark);
        orca->settle();
        orca->type(QStringLiteral("Escape"));
        ASSERT_TRUE(spinUntil([&] { return !popover.isVisible(); }));
        // Only between the two openings does another window take the focus, so the second present
        // is a real return to the popover.
        if (opening == 1) {
            ASSERT_TRUE(focusAnotherWindow());
        }
    }
}

TEST_F(OrcaTest, ANoticeIsSaidOnceAndOnlyWhenItHappens) {
    AppSession& session = AppSession::shared();
    session.setMode(Mode::Chat);
    TrayPopover popover(defaultShellScreens());
    ASSERT_TRUE(presentPopover(popover));

    qint64 mark = orca->mark();
    // The mark is taken before the messages change, so the count covers only what this change made
    // Orca say.
    session.setMessages({ChatMessage(ChatMessage::Role::User, QStringLiteral("Bonjour")),
                         ChatMessage(ChatMessage::Role::Assistant, kError)});
    EXPECT_TRUE(orca->waitFor(mark, QStringLiteral("Pas connecté")))
        << orca->heardSince(mark).joined().toStdString();
    // Settling first lets any late repeat arrive before the notice is counted as said exactly
    // once.
    orca->settle();
    EXPECT_EQ(orca->heardSince(mark).count(QStringLiteral("Pas connecté")), 1);

    // Closed and opened again while the notice would still be alive: where the focus
    // is is said, the notice is not said again.
    orca->type(QStringLiteral("Escape"));
    ASSERT_TRUE(spinUntil([&] { return !popover.isVisible(); }));
    ASSERT_TRUE(focusAnotherWindow());
    mark = orca->mark();
    popover.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&popover));
    EXPECT_TRUE(orca->waitFor(mark, QStringLiteral("Pose ta question…"))) << heardWithReasons(*orca, mark);
    orca->settle();
    // Zero: on this opening only the focused field is said.
    EXPECT_EQ(orca->heardSince(mark).count(QStringLiteral("Pas connecté")), 0)
        << orca->heardSince(mark).joined().toStdString();
    popover.dismiss();
}

TEST_F(OrcaTest, AButtonBusyWithItsWorkKeepsTheKeyboardsPlace) {
    FakeBackend backend; // no catalogue from the backend: the built-in one stays
    FakeLocalModelServer server;
    server.setModels({QStringLiteral("mlx-community/Qwen3-8B-4bit")});
    ScriptedResponse answer =
        ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"Bonjour !"}}]})");
    // Each answer waits until the test saw the button busy (a loaded machine stretches
    // any time chosen).
    auto released = std::make_shared<bool>(false);
    // The chat reply is held until `*released` becomes true, so the button's disabled state can be
    // seen before the work ends.
    server.setChatResponse(ScriptedResponse::heldUntil(answer, released));
    auto runner = std::make_shared<FakeCommandRunner>();
    LocalLLMInstaller::setCommandRunner(runner);
    // The guard puts back a null command runner on every exit, including an ASSERT that fails.
    const auto reset = qScopeGuard([] { LocalLLMInstaller::setCommandRunner(nullptr); });
    AppSession& session = AppSession::shared();
    session.setLocalLLMEndpoint(server.endpoint());
    session.setLocalLLMEnabled(true);
    // The first built-in catalogue model is chosen; with no catalogue from the backend, the
    // built-in one is what the widget lists.
    session.setLocalLLMModel(LocalLLMCatalog::models().first().id);

    LocalModelSettingsWidget widget;
    ASSERT_TRUE(showActive(widget, QSize(640, 900)));
    QPushButton* test = nullptr;
    // The button is found by its label; if several matched, the last would be kept, and none fails
    // the assert below.
    for (QPushButton* button : widget.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Tester l'inférence"))
            test = button;
    ASSERT_NE(test, nullptr);
    // The button may be enabled only after the widget finishes loading, so focus is given only
    // once it is enabled.
    ASSERT_TRUE(spinUntil([&] { return test->isEnabled(); }));
    test->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(spinUntil([&] { return test->hasFocus(); }));
    orca->settle();

    const qint64 mark = orca->mark();
    // Space presses the button; being disabled is the busy sign, and the reply is released only
    // after it is seen.
    orca->type(QStringLiteral("space"));
    ASSERT_TRUE(spinUntil([&] { return !test->isEnabled(); }));
    *released = true;
    // A value in testOutput marks the inference test as finished.
    ASSERT_TRUE(spinUntil([&] { return widget.controller().testOutput().has_value(); }));
    // Back on the button once its work is done, and said there.
    EXPECT_TRUE(spinUntil([&] { return QApplication::focusWidget() == test; }))
        << "the focus stayed on " << focusedText().toStdString();
    EXPECT_TRUE(orca->waitFor(mark, QStringLiteral("Bonjour !")));
    EXPECT_TRUE(orca->waitFor(mark, QStringLiteral("Tester l'inférence push button")))
        << orca->heardSince(mark).joined().toStdString();

    // A user who moved on while it worked stays where they went.
    released = std::make_shared<bool>(false);
    server.setChatResponse(ScriptedResponse::heldUntil(answer, released));
    orca->settle();
    orca->type(QStringLiteral("space"));
    // Here the busy state is awaited together with the focus having left the button; `landed`
    // records where the disabling put it.
    ASSERT_TRUE(spinUntil([&] { return !test->isEnabled() && QApplication::focusWidget() != test; }));
    QWidget* landed = QApplication::focusWidget();
    // shift+Tab is the user's own move during the work; `chosen` is where they went.
    orca->type(QStringLiteral("shift+Tab"));
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() != landed; }));
    QWidget* chosen = QApplication::focusWidget();
    *released = true;
    ASSERT_TRUE(spinUntil([&] { return test->isEnabled(); }));
    // Once the button is enabled again, the focus must still be on `chosen`, not pulled back to
    // the button.
    EXPECT_EQ(QApplication::focusWidget(), chosen) << "the focus went to " << focusedText().toStdString();
}

TEST_F(OrcaTest, AVoiceStateIsSaidWithTheFocusOnTheOrb) {
    auto devices = std::make_shared<FakeAudioDevices>();
    // With no microphone, pressing the orb produces the refused-access state; the guard clears the
    // shared devices afterwards.
    devices->microphone = false;
    AudioDevices::setShared(devices);
    const auto noDevices = qScopeGuard([] { AudioDevices::setShared(nullptr); });
    QWidget window;
    // The layout is parented to the window and addWidget reparents both widgets, so the window
    // deletes them.
    auto* layout = new QVBoxLayout(&window);
    auto* view = new MicrophoneView(AppSession::shared());
    auto* elsewhere = new QPushButton(QStringLiteral("Ailleurs"));
    layout->addWidget(view);
    layout->addWidget(elsewhere);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->orb()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(spinUntil([&] { return view->orb()->hasFocus(); }));
    orca->settle();

    const qint64 mark = orca->mark();
    orca->press(QStringLiteral("space"), QStringLiteral("Accès microphone refusé"));
    orca->settle();
    const OrcaReader::Heard heard = orca->heardSince(mark);
    // The refused state is said once for the press, and the focus must stay on the orb.
    EXPECT_EQ(heard.count(QStringLiteral("Accès microphone refusé")), 1) << heard.joined().toStdString();
    EXPECT_TRUE(view->orb()->hasFocus());
    // Away and back: the orb is said by its state now.
    elsewhere->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(spinUntil([&] { return elsewhere->hasFocus(); }));
    orca->settle();
    view->orb()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(orca->waitFor(orca->mark(), QStringLiteral("Accès microphone refusé push button")))
        << orca->heardSince(mark).joined().toStdString();
}

TEST_F(OrcaTest, AReplysLinksAreReachedAndOpenedFromTheKeyboard) {
    QList<QUrl> opened;
    // Opened URLs are recorded instead of launched; the guard restores the default opener
    // afterwards.
    LinkRouter::setSystemOpener([&](const QUrl& url) { opened << url; });
    const auto restore = qScopeGuard([] { LinkRouter::setSystemOpener(nullptr); });
    AppSession& session = AppSession::shared();
    session.setMode(Mode::Chat);
    // The reply with two links sits at row 1, between two user messages.
    session.setMessages({ChatMessage(ChatMessage::Role::User, QStringLiteral("Où est le rapport ?")),
                         ChatMessage(ChatMessage::Role::Assistant,
                                     QStringLiteral("Voir [le rapport](ombrix://local_file/open/3F2A) et [la "
                                                    "page](https://exemple.fr/rapport).")),
                         ChatMessage(ChatMessage::Role::User, QStringLiteral("Merci"))});
    TrayPopover popover(defaultShellScreens());
    ASSERT_TRUE(presentPopover(popover));

    // Back from the question field to the conversation, up to the reply.
    auto* chat = qobject_cast<ChatView*>(popover.view()->content());
    ASSERT_NE(chat, nullptr);
    auto* list = popover.findChild<ChatMessageList*>();
    ASSERT_NE(list, nullptr);
    // Up to twelve shift+Tab presses to get from the question field back to the message list; the
    // ASSERT fails if it was never reached.
    for (int i = 0; i < 12 && QApplication::focusWidget() != list; ++i)
        orca->press(QStringLiteral("shift+Tab"));
    ASSERT_EQ(QApplication::focusWidget(), list);
    // Up or Down toward row 1, at most four moves.
    for (int i = 0; i < 4 && list->currentIndex().row() != 1; ++i)
        orca->type(list->currentIndex().row() > 1 ? QStringLiteral("Up") : QStringLiteral("Down"));
    ASSERT_EQ(list->currentIndex().row(), 1);

    // Tab from the selected reply reaches its links in order, each said with the link role.
    OrcaReader::Heard heard = orca->press(QStringLiteral("Tab"), QStringLiteral("le rapport link"));
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("le rapport link"))) << heard.joined().toStdString();
    heard = orca->press(QStringLiteral("Tab"), QStringLiteral("la page link"));
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("la page link"))) << heard.joined().toStdString();
    orca->type(QStringLiteral("Return"));
    EXPECT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    // Only the https URL may be recorded: the first link was passed over with Tab, never
    // activated.
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://exemple.fr/rapport"))});
    // Past the last link, on out of the bubble.
    orca->press(QStringLiteral("Tab"));
    // One more Tab past the last link must leave the bubble's label.
    EXPECT_EQ(qobject_cast<BubbleLabel*>(QApplication::focusWidget()), nullptr);
    popover.dismiss();
}

TEST_F(OrcaTest, TheDeleteConfirmationOpensOnCancel) {
    LocalModelSettingsWidget widget;
    ASSERT_TRUE(showActive(widget, QSize(640, 900)));
    const qint64 mark = orca->mark();
    // requestDelete opens a modal confirmation; the wait is for any modal widget to be active.
    widget.controller().requestDelete(LocalLLMCatalog::models().first());
    ASSERT_TRUE(spinUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    // The dialog has to open with the focus on Annuler, the cancel button.
    EXPECT_TRUE(spinUntil([] { return focusedText() == QStringLiteral("Annuler"); }))
        << "the dialog opened on " << focusedText().toStdString();
    EXPECT_TRUE(orca->waitFor(mark, QStringLiteral("Annuler push button")))
        << orca->heardSince(mark).joined().toStdString();
    orca->settle();
    // Space pressed by habit keeps the weights.
    orca->type(QStringLiteral("space"));
    EXPECT_TRUE(spinUntil([] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_FALSE(widget.controller().pendingDeleteModel().has_value());
}
