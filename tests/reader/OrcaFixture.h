#pragma once

#include "OrcaReader.h"

#include "app/widgets/SettingsWindow.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

class QWidget;
class TrayPopover;

// A stop of the keyboard as a reader meets it: the widget with the focus, the name
// a reader gives it (its label's text when a label names it), the word Orca says
// for its role, and its value where Orca says one (a combo box's choice).
struct OrcaStop {
    QString widget;
    QString name;
    QString role;
    QString value;
    QString describe() const;
};

// The stop the keyboard is on now.
OrcaStop currentStop();

// Empty when Orca said `stop` as it should in `heard`; else what it said, and why it
// kept quiet where it did.
QString faultOf(const OrcaStop& stop, const OrcaReader::Heard& heard);

// Walks `window` from its focus with Tab until the focus comes back: a fault for each
// stop Orca did not say, and for the focus leaving the window. `stops` counts them.
QStringList walkWithTab(OrcaReader& orca, QWidget* window, const QString& title, int* stops = nullptr);

// Shows `window` at `size` and waits for it to be the active window (true when it is).
bool showActive(QWidget& window, const QSize& size);

// Whether Orca said, since `mark` (a window opening), the stop the focus is on.
QString openingFault(OrcaReader& orca, qint64 mark, const QString& title);

// The fixture of the tests that hear the program with Orca: one reader for all of
// them (started by the first, stopped after the last), in-memory settings and a
// fresh session for each. Skipped under the sanitizers (heard once per test
// command, in the optimised build) and beside another Orca of this user; where
// Orca cannot start, they fail in the test script's run (OMBRIX_REQUIRE_ORCA=1)
// and are skipped elsewhere.
class OrcaTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void TearDownTestSuite();

    // Opens the Settings window on `tab` ("general", "bridge", "corvane", "localLlm");
    // `mark` is Orca's log before it opened.
    std::unique_ptr<SettingsWindow> openSettings(const char* tab, qint64* mark);
    // Presents the popover, waits until Orca said its question field, then until
    // Orca is quiet.
    ::testing::AssertionResult presentPopover(TrayPopover& popover);
    // Gives the keyboard to another window, as the desktop gives it back to the window
    // the user was in once the popover has closed, and waits until Orca said it. Orca
    // forgets the window it holds as active (and its focus there) only when it handles
    // that window's deactivation within a second of the last key; on a loaded machine
    // it may handle it later, and the same window opened again would then be, to it,
    // the active window with the focus where it was: nothing to say.
    ::testing::AssertionResult focusAnotherWindow();

    OrcaReader* orca = nullptr;

private:
    std::unique_ptr<QWidget> elsewhere_;
};
