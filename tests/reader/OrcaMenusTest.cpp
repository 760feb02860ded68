// The controls operated by ear: a menu opened from the keyboard says where its
// focus is, a field says its name, two buttons of one name are told apart by the
// card around them, Return presses a button, the popover in voice mode opens on
// the orb, and a reply met with the arrows is said as it shows.
#include "OrcaFixture.h"

#include "app/widgets/MessageList.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "localllm/LocalLLMCatalog.h"
#include "session/AppSession.h"
#include "settings/LocalModelPicker.h"
#include "settings/widgets/LocalModelSettingsWidget.h"
#include "support/SoundFixtures.h"
#include "support/TestSupport.h"
#include "voice/widgets/MicrophoneView.h"
#include "voice/widgets/RealtimeView.h"
#include "voice/widgets/VoiceOrb.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

template <typename T> T* childNamed(QWidget* window, const QString& name) {
    for (T* child : window->findChildren<T*>())
        if (child->accessibleName() == name || child->text() == name)
            return child;
    return nullptr;
}

QMenu* openMenu() {
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// A menu shown in a loop of its own would hold the test inside the key that opened
// it: such a menu is closed once Orca had its time to speak.
std::unique_ptr<QTimer> closingStrayMenus() {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(OrcaReader::kPatienceMs + 5000);
    QObject::connect(timer.get(), &QTimer::timeout, [] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            menu->close();
    });
    timer->start();
    return timer;
}

// What Orca said, and why it kept quiet where it did: a failure's message (printed
// as it is heard with OMBRIX_ORCA_VERBOSE=1).
std::string said(const OrcaReader::Heard& heard) {
    return (heard.joined() + QStringLiteral(" — ") + heard.reasons.mid(0, 4).join(QStringLiteral(" / ")))
        .toStdString();
}

OrcaReader::Heard noted(const OrcaReader::Heard& heard, const char* what) {
    if (qEnvironmentVariableIsSet("OMBRIX_ORCA_VERBOSE"))
        qInfo().noquote() << what << "->" << heard.joined();
    return heard;
}

} // namespace

TEST_F(OrcaTest, TheRecentDiscussionsMenuOpensOnItsLineWhichIsSaid) {
    // Not signed in: the menu's first line tells there is no discussion yet.
    AppSession::shared().setMode(Mode::Chat);
    TrayPopover popover(defaultShellScreens());
    ASSERT_TRUE(presentPopover(popover));
    auto* recents = childNamed<QToolButton>(&popover, QStringLiteral("Discussions récentes"));
    ASSERT_NE(recents, nullptr);
    qint64 mark = orca->mark();
    recents->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("Discussions récentes")));
    orca->settle();

    const auto guard = closingStrayMenus();
    OrcaReader::Heard heard =
        noted(orca->press(QStringLiteral("space"), QStringLiteral("Aucune discussion récente")), "space");
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Aucune discussion récente"))) << said(heard);
    ASSERT_NE(openMenu(), nullptr);
    // The arrows go from it and come back to it.
    heard =
        noted(orca->press(QStringLiteral("Down"), QStringLiteral("Ouvrir toutes les discussions")), "Down");
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Ouvrir toutes les discussions"))) << said(heard);
    heard = noted(orca->press(QStringLiteral("Up"), QStringLiteral("Aucune discussion récente")), "Up");
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Aucune discussion récente"))) << said(heard);
    // Escape closes it, back on the button, said.
    heard = noted(orca->press(QStringLiteral("Escape"), QStringLiteral("Discussions récentes")), "Escape");
    EXPECT_EQ(openMenu(), nullptr);
    EXPECT_TRUE(recents->hasFocus());
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Discussions récentes"))) << said(heard);
    popover.dismiss();
}

TEST_F(OrcaTest, TheLocalModelMenuOpensOnTheModelChosenAndTheCustomFieldIsNamed) {
    AppSession& session = AppSession::shared();
    const LocalLLMModel second = LocalLLMCatalog::models().at(1);
    session.setLocalLLMModel(second.id);
    LocalModelSettingsWidget widget;
    ASSERT_TRUE(showActive(widget, QSize(640, 900)));
    QToolButton* picker = nullptr;
    for (QToolButton* button : widget.findChildren<QToolButton*>())
        if (button->menu())
            picker = button;
    ASSERT_NE(picker, nullptr);
    qint64 mark = orca->mark();
    picker->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(orca->waitFor(mark, second.displayName));
    orca->settle();

    // A catalogue model: the menu opens on its row.
    const auto guard = closingStrayMenus();
    const QString row = second.displayName + QStringLiteral(" · ") + ModelCatalogPicker::factsLine(second);
    OrcaReader::Heard heard = noted(orca->press(QStringLiteral("space"), row), "space");
    EXPECT_TRUE(heard.joined().contains(row)) << said(heard);
    ASSERT_NE(openMenu(), nullptr);
    ASSERT_NE(openMenu()->activeAction(), nullptr);
    EXPECT_TRUE(openMenu()->activeAction()->text().startsWith(row));
    // Down to the next model, and Space chooses it (as Return does): back on the
    // picker, said with the model chosen.
    const LocalLLMModel third = LocalLLMCatalog::models().at(2);
    heard = noted(orca->press(QStringLiteral("Down"), third.displayName), "Down");
    EXPECT_TRUE(heard.joined().contains(third.displayName)) << said(heard);
    heard = noted(orca->press(QStringLiteral("space"), QStringLiteral("push button")), "space");
    EXPECT_EQ(openMenu(), nullptr);
    EXPECT_EQ(session.localLLMModel(), third.id);
    EXPECT_TRUE(heard.joined().contains(third.displayName) &&
                heard.joined().contains(QStringLiteral("push button")))
        << said(heard);
    orca->settle();

    // A model of one's own: the menu opens on the custom entry, and the field that
    // holds its id is said by its name.
    session.setLocalLLMModel(QStringLiteral("org/mon-modele-4bit"));
    ASSERT_TRUE(spinUntil([&] { return picker->text().startsWith(QStringLiteral("Personnalisé")); }));
    heard = noted(orca->press(QStringLiteral("Return"), QStringLiteral("Autre (ID Hugging Face")), "Return");
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Autre (ID Hugging Face personnalisé)")))
        << said(heard);
    ASSERT_NE(openMenu(), nullptr);
    orca->type(QStringLiteral("Escape"));
    ASSERT_TRUE(spinUntil([] { return openMenu() == nullptr; }));
    orca->settle();
    heard = noted(orca->press(QStringLiteral("Tab"), QStringLiteral("ID Hugging Face personnalisé")), "Tab");
    ASSERT_NE(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("ID Hugging Face personnalisé text"))) << said(heard);
}

TEST_F(OrcaTest, TwoButtonsOfOneNameAreToldApartByTheirCardsAndReturnPressesThem) {
    // Not signed in: the local mode and Secure Access both offer the pairing.
    qint64 mark = 0;
    auto window = openSettings("corvane", &mark);
    ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
    const QString pairing = QStringLiteral("Ouvrir l’appairage");
    QList<QPushButton*> buttons;
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->accessibleName() == pairing && button->isVisible())
            buttons << button;
    ASSERT_EQ(buttons.size(), 2);
    orca->settle();

    // Into the first card from the page's tab, then on with Tab to the second one.
    mark = orca->mark();
    buttons[0]->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(orca->waitFor(mark, pairing)) << said(orca->heardSince(mark));
    orca->settle();
    OrcaReader::Heard heard = noted(orca->heardSince(mark), "focus on the first");
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Runtime local"))) << said(heard);
    for (int i = 0; i < 10 && QApplication::focusWidget() != buttons[1]; ++i)
        heard = noted(orca->press(QStringLiteral("Tab")), "Tab");
    ASSERT_EQ(QApplication::focusWidget(), buttons[1]);
    EXPECT_TRUE(heard.joined().contains(pairing)) << said(heard);
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Secure Access"))) << said(heard);
    // Return presses it, as Space does: the page it opens is said where the focus lands.
    heard = noted(orca->press(QStringLiteral("Return"), QStringLiteral("Code à 8 caractères")), "Return");
    EXPECT_TRUE(heard.joined().contains(QStringLiteral("Code à 8 caractères"))) << said(heard);
}

TEST_F(OrcaTest, ThePopoverInVoiceModeOpensOnTheOrbSaidWithItsState) {
    auto devices = std::make_shared<FakeAudioDevices>();
    devices->microphone = false;
    AudioDevices::setShared(devices);
    const auto noDevices = qScopeGuard([] { AudioDevices::setShared(nullptr); });
    AppSession& session = AppSession::shared();
    session.setMode(Mode::Microphone);
    for (const VoiceMode voice : {VoiceMode::Realtime, VoiceMode::PushToTalk}) {
        SCOPED_TRACE(voice == VoiceMode::Realtime ? "realtime" : "push-to-talk");
        session.setVoiceMode(voice);
        TrayPopover popover(defaultShellScreens());
        const qint64 mark = orca->mark();
        popover.present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&popover));
        auto* orb = popover.findChild<VoiceOrb*>();
        ASSERT_NE(orb, nullptr);
        const QString state = voiceOrbState(orb);
        ASSERT_FALSE(state.isEmpty());
        EXPECT_TRUE(orca->waitFor(mark, state + QStringLiteral(" push button")))
            << said(orca->heardSince(mark));
        orca->settle();
        noted(orca->heardSince(mark), "opening");
        ASSERT_TRUE(orb->hasFocus()) << "the popover opened on "
                                     << (QApplication::focusWidget()
                                             ? QApplication::focusWidget()->metaObject()->className()
                                             : "nothing");
        if (voice == VoiceMode::PushToTalk) {
            // Space talks: with no microphone, the orb says why it cannot.
            const OrcaReader::Heard heard = noted(
                orca->press(QStringLiteral("space"), QStringLiteral("Accès microphone refusé")), "space");
            EXPECT_TRUE(heard.joined().contains(QStringLiteral("Accès microphone refusé"))) << said(heard);
            EXPECT_TRUE(orb->hasFocus());
        }
        popover.dismiss();
    }
}

TEST_F(OrcaTest, AReplyReachedWithTheArrowsIsSaidAsItShows) {
    AppSession& session = AppSession::shared();
    session.setMode(Mode::Chat);
    session.setMessages(
        {ChatMessage(ChatMessage::Role::User, QStringLiteral("Où est le rapport ?")),
         ChatMessage(ChatMessage::Role::Assistant,
                     QStringLiteral("Voir [le rapport](ombrix://local_file/open/3F2A) et **la "
                                    "page** <https://exemple.fr/rapport>."))});
    TrayPopover popover(defaultShellScreens());
    ASSERT_TRUE(presentPopover(popover));
    auto* list = popover.findChild<ChatMessageList*>();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 12 && QApplication::focusWidget() != list; ++i)
        orca->press(QStringLiteral("shift+Tab"));
    ASSERT_EQ(QApplication::focusWidget(), list);
    if (list->currentIndex().row() != 0)
        orca->type(QStringLiteral("Up"));
    ASSERT_EQ(list->currentIndex().row(), 0);
    orca->settle();

    // Its words, its link by its words, its address as shown; no Markdown.
    const OrcaReader::Heard heard =
        noted(orca->press(QStringLiteral("Down"), QStringLiteral("Voir le rapport")), "Down");
    EXPECT_TRUE(
        heard.joined().contains(QStringLiteral("Voir le rapport et la page https://exemple.fr/rapport.")))
        << said(heard);
    EXPECT_FALSE(heard.joined().contains(QStringLiteral("ombrix://"))) << said(heard);
    popover.dismiss();
}
