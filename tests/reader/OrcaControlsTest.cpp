// The controls operated by ear: each key a reader's user presses on a drop-down, a
// field, a segment, a check box or a page tab is answered with its result, once.
// Keys are typed on the X keyboard, as a user types, and heard through Orca.
#include "OrcaFixture.h"

#include "app/widgets/ChatInput.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "session/AppSession.h"
#include "settings/widgets/GeneralSettingsTab.h"
#include "settings/widgets/SettingsForm.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// What Orca said, and why it kept quiet where it did: a failure's message.
std::string told(const OrcaReader::Heard& heard) {
    return (QStringLiteral("Orca said «%1» — %2").arg(heard.joined(), heard.reasons.mid(0, 6).join(" / ")))
        .toStdString();
}

// Puts the keyboard on `widget` as Tab would, and waits for Orca to have said it
// (`said`), so that what the next key makes it say is that key's.
OrcaReader::Heard focusOn(OrcaReader& orca, QWidget* widget, const QString& said) {
    const qint64 mark = orca.mark();
    widget->setFocus(Qt::TabFocusReason);
    orca.waitFor(mark, said);
    orca.settle();
    return orca.heardSince(mark);
}

// The key that moves `combo` to another choice (Down, or Up at the last one), and
// the choice it moves to.
QString keyFor(const QComboBox* combo, QString* next) {
    const bool down = combo->currentIndex() < combo->count() - 1;
    *next = combo->itemText(combo->currentIndex() + (down ? 1 : -1));
    return down ? QStringLiteral("Down") : QStringLiteral("Up");
}

} // namespace

TEST_F(OrcaTest, ADropDownChangedWithTheArrowsSaysItsNewChoice) {
    qint64 mark = 0;
    auto window = openSettings("general", &mark);
    ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
    orca->settle();
    auto* tab = window->findChild<GeneralSettingsTab*>();
    for (QComboBox* combo : {tab->voicePicker(), tab->summonBehaviorPicker()}) {
        focusOn(*orca, combo, QStringLiteral("combo box"));
        for (const char* key : {"Down", "Up"}) {
            SCOPED_TRACE(key);
            const QString before = combo->currentText();
            const OrcaReader::Heard heard = orca->press(QString::fromLatin1(key));
            ASSERT_NE(combo->currentText(), before);
            EXPECT_EQ(heard.count(combo->currentText()), 1) << told(heard);
        }
    }
}

TEST_F(OrcaTest, AnOpenDropDownSaysTheChoiceTheKeysAreOn) {
    qint64 mark = 0;
    auto window = openSettings("general", &mark);
    ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
    orca->settle();
    QComboBox* combo = window->findChild<GeneralSettingsTab*>()->voicePicker();
    focusOn(*orca, combo, QStringLiteral("combo box"));

    OrcaReader::Heard heard = orca->press(QStringLiteral("alt+Down"), combo->currentText());
    ASSERT_TRUE(combo->view()->isVisible());
    EXPECT_EQ(heard.count(combo->currentText()), 1) << "à l'ouverture: " << told(heard);
    EXPECT_EQ(heard.count(QStringLiteral("collapsed")), 0) << told(heard);

    heard = orca->press(QStringLiteral("Down"));
    const QString next = combo->view()->currentIndex().data().toString();
    ASSERT_NE(next, combo->currentText());
    EXPECT_EQ(heard.count(next), 1) << "Down dans la liste: " << told(heard);
    EXPECT_EQ(heard.count(QStringLiteral("collapsed")), 0) << told(heard);
    EXPECT_EQ(heard.count(QStringLiteral("List with")), 0) << told(heard);

    // Closed again without a choice, the combo box is said with the choice it kept.
    heard = orca->press(QStringLiteral("Escape"), QStringLiteral("combo box"));
    EXPECT_FALSE(combo->view()->isVisible());
    EXPECT_EQ(heard.count(combo->currentText()), 1) << "Escape: " << told(heard);
}

TEST_F(OrcaTest, AFieldIsSaidWithItsWholeText) {
    const QString endpoint = QStringLiteral("http://127.0.0.1:44273/v1");
    AppSession::shared().setLocalLLMEndpoint(endpoint);
    {
        qint64 mark = 0;
        auto window = openSettings("localLlm", &mark);
        ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
        orca->settle();
        QLineEdit* field = nullptr;
        for (QLineEdit* edit : window->findChildren<QLineEdit*>())
            if (edit->text() == endpoint)
                field = edit;
        ASSERT_TRUE(field);
        const OrcaReader::Heard heard = focusOn(*orca, field, QStringLiteral("Endpoint"));
        EXPECT_EQ(heard.count(endpoint), 1) << told(heard);
    }
    {
        qint64 mark = 0;
        auto window = openSettings("general", &mark);
        ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
        orca->settle();
        QLineEdit* code = window->findChild<GeneralSettingsTab*>()->pairCodeField();
        code->setText(QStringLiteral("K7Q2XW9P"));
        const OrcaReader::Heard heard = focusOn(*orca, code, QStringLiteral("Code à 8 caractères"));
        EXPECT_EQ(heard.count(code->text()), 1) << told(heard);
        // Selected to its end with the keys, the field says what was selected.
        orca->press(QStringLiteral("Home"));
        const OrcaReader::Heard selected = orca->press(QStringLiteral("shift+End"));
        EXPECT_EQ(selected.count(code->text()), 1) << told(selected);
    }
    // The chat's field (a text of several lines), met again with Tab.
    {
        AppSession::shared().setMode(Mode::Chat);
        TrayPopover popover(defaultShellScreens());
        const qint64 mark = orca->mark();
        popover.present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&popover));
        auto* input = popover.findChild<ChatInput*>();
        ASSERT_TRUE(input);
        orca->waitFor(mark, QStringLiteral("text"));
        orca->settle();
        input->setPlainText(QStringLiteral("Où est le rapport ?"));
        input->setFocus(Qt::TabFocusReason);
        orca->press(QStringLiteral("shift+Tab"));
        const OrcaReader::Heard heard = orca->press(QStringLiteral("Tab"), QStringLiteral("rapport"));
        EXPECT_EQ(heard.count(input->draft()), 1) << told(heard);
        popover.dismiss();
    }
}

TEST_F(OrcaTest, EveryDropDownSegmentCheckBoxAndPageTabOfSettingsAnswersItsKeys) {
    qint64 mark = 0;
    auto window = openSettings("general", &mark);
    ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
    orca->settle();
    QStringList faults;
    const auto expectSaid = [&](const QString& what, const QString& text, const OrcaReader::Heard& heard) {
        if (heard.count(text) != 1)
            faults << QStringLiteral("%1: «%2» attendu une fois; %3")
                          .arg(what, text, QString::fromStdString(told(heard)));
    };

    // Each drop-down to another choice and back.
    for (QComboBox* combo : window->findChildren<QComboBox*>()) {
        if (!combo->isVisible() || !combo->isEnabled())
            continue;
        focusOn(*orca, combo, QStringLiteral("combo box"));
        const QString first = combo->currentText();
        QString next;
        const QString key = keyFor(combo, &next);
        expectSaid(first + QStringLiteral(" ") + key, next, orca->press(key));
        expectSaid(
            next + QStringLiteral(" (retour)"), first,
            orca->press(key == QStringLiteral("Down") ? QStringLiteral("Up") : QStringLiteral("Down")));
    }
    // Each segmented picker to the next segment and back (the audio output before the
    // voice mode, whose realtime choice disables it).
    auto* tab = window->findChild<GeneralSettingsTab*>();
    for (SegmentedPicker* picker : {tab->audioOutputPicker(), tab->voiceModePicker()}) {
        QList<QAbstractButton*> segments = picker->findChildren<QAbstractButton*>();
        const auto checked = [&] {
            return *std::find_if(segments.begin(), segments.end(), [](auto* b) { return b->isChecked(); });
        };
        QAbstractButton* first = checked();
        focusOn(*orca, first, QStringLiteral("radio button"));
        const bool right = first != segments.last();
        OrcaReader::Heard heard = orca->press(right ? QStringLiteral("Right") : QStringLiteral("Left"));
        expectSaid(first->text() + QStringLiteral(" →"), checked()->text(), heard);
        heard = orca->press(right ? QStringLiteral("Left") : QStringLiteral("Right"));
        expectSaid(QStringLiteral("retour"), first->text(), heard);
    }
    // The check boxes, with Space, twice (their state as it was).
    for (QCheckBox* box : {tab->transcriptionToggle(), tab->doubleCommandToggle()}) {
        focusOn(*orca, box, QStringLiteral("check box"));
        for (int i = 0; i < 2; ++i) {
            const QString state =
                box->isChecked() ? QStringLiteral("not checked") : QStringLiteral("checked");
            const OrcaReader::Heard heard = orca->press(QStringLiteral("space"));
            if (heard.said.count(state) != 1)
                faults << QStringLiteral("%1: «%2» attendu; %3")
                              .arg(box->text(), state, QString::fromStdString(told(heard)));
        }
    }
    // The page tabs, with the arrows.
    QTabBar* tabs = window->tabs()->tabBar();
    focusOn(*orca, tabs, QStringLiteral("page tab"));
    expectSaid(QStringLiteral("Right"), tabs->tabText(1), orca->press(QStringLiteral("Right")));
    expectSaid(QStringLiteral("Left"), tabs->tabText(0), orca->press(QStringLiteral("Left")));

    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}
