// The program's windows heard by the desktop's own screen reader (Orca, as a user
// has it). Each window is walked with Tab on the X keyboard, one key at a time:
// every stop must be said with its name (a field's label) and, for the controls
// whose role Orca names, that role. What appears away from the focus, and what
// happens when the user acts, is heard the same way.
#include "OrcaFixture.h"

#include "app/AppCommands.h"
#include "app/DeepLinks.h"
#include "app/widgets/AppDelegate.h"
#include "app/widgets/ChatView.h"
#include "app/widgets/MenuBarView.h"
#include "app/widgets/SettingsWindow.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "content/PhotoOpener.h"
#include "content/widgets/MediaDialogs.h"
#include "localllm/FakeCommandRunner.h"
#include "localllm/LocalLLMCatalog.h"
#include "localllm/LocalLLMInstaller.h"
#include "platform/DefaultsStore.h"
#include "platform/Tasks.h"
#include "platform/widgets/PasswordDialog.h"
#include "session/AppSession.h"
#include "settings/LocalModelSettings.h"
#include "settings/widgets/LocalModelSettingsWidget.h"
#include "support/FakeLocalModelServer.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {
void removeEmpty(QStringList& faults) {
    faults.removeAll(QString());
}
} // namespace

TEST_F(OrcaTest, EveryTabStopOfEveryWindowIsSaid) {
    int stops = 0;
    QStringList faults;

    // The popover: chat (empty, then with a conversation whose reply has links),
    // push-to-talk and realtime.
    const struct {
        QString title;
        Mode mode;
        VoiceMode voice;
        bool conversation;
    } popovers[] = {
        {QStringLiteral("popover (chat)"), Mode::Chat, VoiceMode::PushToTalk, false},
        {QStringLiteral("popover (conversation)"), Mode::Chat, VoiceMode::PushToTalk, true},
        {QStringLiteral("popover (push-to-talk)"), Mode::Microphone, VoiceMode::PushToTalk, false},
        {QStringLiteral("popover (realtime)"), Mode::Microphone, VoiceMode::Realtime, false}};
    for (const auto& screen : popovers) {
        AppSession& session = AppSession::shared();
        session.setMode(screen.mode);
        session.setVoiceMode(screen.voice);
        session.setMessages({});
        if (screen.conversation)
            session.setMessages(
                {ChatMessage(ChatMessage::Role::User, QStringLiteral("Où est le rapport ?")),
                 ChatMessage(
                     ChatMessage::Role::Assistant,
                     QStringLiteral(
                         "Voir [le rapport](ombrix://local_file/open/3F2A) et <https://exemple.fr>."))});
        TrayPopover popover(defaultShellScreens());
        const qint64 mark = orca->mark();
        popover.present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&popover));
        faults << openingFault(*orca, mark, screen.title);
        faults << walkWithTab(*orca, &popover, screen.title, &stops);
        popover.dismiss();
    }

    // The four Settings pages.
    for (const char* tab : {"general", "bridge", "corvane", "localLlm"}) {
        qint64 mark = 0;
        auto window = openSettings(tab, &mark);
        faults << openingFault(*orca, mark, QString::fromLatin1(tab));
        faults << walkWithTab(*orca, window.get(), QString::fromLatin1(tab), &stops);
    }

    // The Corvane page as its link opens it (scrolled to the Secure Access card).
    {
        DefaultsStore::shared().setString(kCorvanePanelAnchorKey,
                                          DeepLinks::corvaneAnchor(QStringLiteral("secure")));
        qint64 mark = 0;
        auto window = openSettings("corvane", &mark);
        const QString title = QStringLiteral("corvane (par son lien)");
        faults << openingFault(*orca, mark, title);
        faults << walkWithTab(*orca, window.get(), title);
    }

    // The dialogs: each is walked from its first focus, then closed with Escape.
    // (`open` shows the dialog and returns once it is closed: exec(), or a wait for
    // `walked`, which the walk sets once it pressed Escape.)
    bool walked = false;
    const auto walkDialog = [&](const QString& title, const std::function<void()>& open) {
        QWidget* before = QApplication::activeWindow();
        const qint64 mark = orca->mark();
        walked = false;
        QTimer::singleShot(0, qApp, [&, before, mark] {
            spinUntil([&] {
                QWidget* active = QApplication::activeWindow();
                return active && active != before && active->isVisible() && QApplication::focusWidget();
            });
            QWidget* dialog = QApplication::activeWindow();
            faults << openingFault(*orca, mark, title);
            faults << walkWithTab(*orca, dialog, title, &stops);
            orca->type(QStringLiteral("Escape"));
            walked = true;
        });
        open();
    };
    {
        AppDelegate delegate{ShellScreens{}};
        walkDialog(QStringLiteral("Quitter Ombrix ?"), [&] { EXPECT_FALSE(delegate.confirmQuit()); });
    }
    walkDialog(QStringLiteral("mot de passe"), [] {
        PasswordDialog dialog(QStringLiteral("Ouvrir le Secure Access"), QStringLiteral("alice"));
        dialog.exec();
    });
    walkDialog(QStringLiteral("photos"), [] {
        PhotoConsentDialog dialog;
        dialog.exec();
    });
    walkDialog(QStringLiteral("photo introuvable"), [&] {
        installMediaDialogs();
        detachTask(PhotoOpener::open(QStringLiteral("inconnue")));
        EXPECT_TRUE(spinUntil([&] { return walked; }, 120000));
    });
    {
        LocalModelSettingsWidget widget;
        EXPECT_TRUE(showActive(widget, QSize(640, 900)));
        walkDialog(QStringLiteral("supprimer un modèle"), [&] {
            widget.controller().requestDelete(LocalLLMCatalog::models().first());
            EXPECT_TRUE(spinUntil([&] { return walked; }, 120000));
        });
    }

    removeEmpty(faults);
    EXPECT_EQ(faults, QStringList()) << faults.join("\n").toStdString();
    EXPECT_GE(stops, 60) << "the windows' stops were not all walked";
}
