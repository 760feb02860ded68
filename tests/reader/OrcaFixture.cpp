/*
 * Helpers and a fixture for tests that drive the program from the keyboard and check what Orca
 * said. currentStop reads the focused accessible object into an OrcaStop, and faultOf checks that
 * stop against the speech Orca logged. walkWithTab repeats that check at each Tab stop of a
 * window, and openingFault does it once as a window opens. Each fixture helper takes a log mark
 * before it acts, so only speech logged after that point is read.
 */
#include "OrcaFixture.h"

#include "app/widgets/ShellAccessibility.h"
#include "app/widgets/ShellScreens.h"
#include "app/widgets/TrayPopover.h"
#include "platform/DefaultsStore.h"
#include "session/AppSession.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace {

// The words Orca 43 says for the roles of the program's controls.
QString roleWord(QAccessible::Role role) {
    // Any other role gives an empty word, which faultOf then treats as nothing to check.
    switch (role) {
    case QAccessible::PushButton:
        return QStringLiteral("push button");
    case QAccessible::CheckBox:
        return QStringLiteral("check box");
    case QAccessible::RadioButton:
        return QStringLiteral("radio button");
    case QAccessible::EditableText:
        return QStringLiteral("text");
    case QAccessible::PageTab:
        return QStringLiteral("page tab");
    case QAccessible::Link:
        return QStringLiteral("link");
    case QAccessible::ComboBox:
        return QStringLiteral("combo box");
    default:
        return {};
    }
}

// The focused object as a reader meets it: the widget's interface, or its focused
// child (the selected tab of a tab bar, the link of a reply).
QAccessibleInterface* focusedInterface() {
    QWidget* widget = QApplication::focusWidget();
    QAccessibleInterface* iface = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    // A tab bar or a reply list answers through its focused child; without this step the name
    // would be the container's.
    if (iface)
        if (QAccessibleInterface* child = iface->focusChild())
            iface = child;
    return iface;
}

} // namespace

QString OrcaStop::describe() const {
    return QStringLiteral("%1 «%2» (%3)").arg(widget, name, role);
}

OrcaStop currentStop() {
    OrcaStop stop;
    QWidget* widget = QApplication::focusWidget();
    // This is the class name from the meta-object, or "(none)". With no interface the early return
    // leaves the name empty, and faultOf then always reports a fault.
    stop.widget = widget ? QString::fromLatin1(widget->metaObject()->className()) : QStringLiteral("(none)");
    QAccessibleInterface* iface = focusedInterface();
    if (!iface)
        return stop;
    stop.name = iface->text(QAccessible::Name);
    // Only the first Labelled relation is looked at. Its name replaces the widget's own name only
    // when that name is not empty.
    const auto labels = iface->relations(QAccessible::Labelled);
    if (!labels.isEmpty() && labels.first().first && !labels.first().first->text(QAccessible::Name).isEmpty())
        stop.name = labels.first().first->text(QAccessible::Name);
    stop.role = roleWord(iface->role());
    // Only combo boxes carry a value that must be heard.
    if (iface->role() == QAccessible::ComboBox)
        stop.value = iface->text(QAccessible::Value);
    return stop;
}

QString faultOf(const OrcaStop& stop, const OrcaReader::Heard& heard) {
    const QString said = heard.said.join(QLatin1Char('\n'));
    // Each check is a substring test on all the lines said, joined. An empty role or value passes,
    // but an empty name never does. For example, the stop "Dossier :" with role "text" passes on
    // "Dossier : text".
    const bool named = !stop.name.isEmpty() && said.contains(stop.name);
    const bool roled = stop.role.isEmpty() || said.contains(stop.role);
    const bool valued = stop.value.isEmpty() || said.contains(stop.value);
    if (named && roled && valued)
        return {};
    // Only the first four reasons are shown, which keeps the message short.
    return QStringLiteral("%1: Orca said «%2»; %3")
        .arg(stop.describe(), heard.joined(), heard.reasons.mid(0, 4).join(QStringLiteral(" / ")));
}

QStringList walkWithTab(OrcaReader& orca, QWidget* window, const QString& title, int* stops) {
    QStringList faults;
    // A window with one stop (an alert's button) has nowhere for Tab to go.
    const QList<QWidget*> widgets = window->findChildren<QWidget*>();
    // The test counts widgets that are visible, enabled and take Tab focus. With fewer than two,
    // the walk returns no faults and leaves `stops` untouched.
    if (std::count_if(widgets.begin(), widgets.end(), [](QWidget* w) {
            return (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled();
        }) < 2)
        return faults;
    // A stop is keyed by its widget and its name, so one tab bar showing different selected tabs
    // counts as different stops. The starting stop is seeded here so that coming back to it ends
    // the walk.
    QList<QPair<QWidget*, QString>> seen{{QApplication::focusWidget(), currentStop().name}};
    // The cap of 80 presses ends a walk whose focus never comes back.
    for (int i = 0; i < 80; ++i) {
        const OrcaReader::Heard heard = orca.press(QStringLiteral("Tab"));
        const OrcaStop stop = currentStop();
        QWidget* now = QApplication::focusWidget();
        // One fault is recorded and the walk stops, since the stops after this point would belong
        // to another window.
        if (!now || now->window() != window) {
            faults << QStringLiteral("%1: the focus left the window (%2)").arg(title, stop.describe());
            break;
        }
        if (seen.contains({now, stop.name}))
            break;
        seen.append({now, stop.name});
        // Only new stops are counted, not the starting one. The counter is added to and never
        // reset, so it can add up across walks.
        if (stops)
            ++*stops;
        if (qEnvironmentVariableIsSet("OMBRIX_ORCA_VERBOSE"))
            qInfo().noquote() << title << stop.describe() << "->" << heard.joined();
        const QString fault = faultOf(stop, heard);
        if (!fault.isEmpty())
            faults << title + QStringLiteral(": ") + fault;
    }
    return faults;
}

bool showActive(QWidget& window, const QSize& size) {
    window.resize(size);
    window.show();
    window.activateWindow();
    // This returns false when the window is not active within QTest's default wait.
    return QTest::qWaitForWindowActive(&window);
}

QString openingFault(OrcaReader& orca, qint64 mark, const QString& title) {
    if (!QApplication::focusWidget())
        return {}; // nothing has the focus: the window alone is said
    const OrcaStop stop = currentStop();
    // The result of waitFor is ignored on purpose: if the name never came, faultOf reports it
    // below. The settle lets the rest of the speech reach the log first.
    orca.waitFor(mark, stop.name);
    orca.settle();
    const QString fault = faultOf(stop, orca.heardSince(mark));
    return fault.isEmpty() ? QString() : title + QStringLiteral(" (at its opening): ") + fault;
}

void OrcaTest::SetUp() {
#if OMBRIX_TEST_SANITIZED
    GTEST_SKIP() << "heard once per test command, in the optimised build";
#endif
    QString why;
    bool besideAnother = false;
    orca = OrcaReader::shared(&why, &besideAnother);
    if (!orca) {
        // The test script requires Orca (OMBRIX_REQUIRE_ORCA=1): a reader that cannot
        // start fails the tests, but for another Orca of this user, which the user
        // has to end (Orca starts only once a user).
        if (!besideAnother && qEnvironmentVariable("OMBRIX_REQUIRE_ORCA") == QLatin1String("1"))
            GTEST_FAIL() << "Orca cannot run: " << why.toStdString();
        GTEST_SKIP() << why.toStdString();
    }
    installMemoryDefaults();
    AppSession::resetSharedForTesting();
    // As the program does when it starts (with the shell's interfaces), whatever
    // window a test opens first.
    ShellAccessibility::install(nullptr);
}

void OrcaTest::TearDown() {
    // The other window is dropped so that the next test builds its own.
    elsewhere_.reset();
    AppSession::resetSharedForTesting();
}

void OrcaTest::TearDownTestSuite() {
    OrcaReader::stopShared();
}

std::unique_ptr<SettingsWindow> OrcaTest::openSettings(const char* tab, qint64* mark) {
    // The tab key is written before the window is built and presented.
    DefaultsStore::shared().setString(kSettingsInitialTabKey, QString::fromLatin1(tab));
    auto window = std::make_unique<SettingsWindow>(defaultShellScreens());
    window->resize(SettingsWindow::kMinimumSize);
    *mark = orca->mark();
    window->present();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    return window;
}

namespace {
// Waits until Orca said `text` (of `what`) since `mark`, then until it has nothing left to say.
::testing::AssertionResult saidThenSettled(OrcaReader& orca, qint64 mark, const QString& text,
                                           const char* what) {
    // The default timeout of waitFor applies here.
    if (!orca.waitFor(mark, text))
        return ::testing::AssertionFailure()
               << "Orca never said " << what << "; heard: " << orca.heardSince(mark).joined().toStdString();
    orca.settle();
    return ::testing::AssertionSuccess();
}
} // namespace

::testing::AssertionResult OrcaTest::presentPopover(TrayPopover& popover) {
    const qint64 mark = orca->mark();
    popover.present();
    if (!QTest::qWaitForWindowActive(&popover))
        return ::testing::AssertionFailure() << "the popover never became active";
    return saidThenSettled(*orca, mark, QStringLiteral("Pose ta question…"), "the question field");
}

::testing::AssertionResult OrcaTest::focusAnotherWindow() {
    // The window is built once per test and reused on later calls.
    if (!elsewhere_) {
        elsewhere_ = std::make_unique<QWidget>();
        elsewhere_->setWindowTitle(QStringLiteral("Bureau"));
        auto* layout = new QVBoxLayout(elsewhere_.get());
        layout->addWidget(new QPushButton(QStringLiteral("Ailleurs")));
    }
    const qint64 mark = orca->mark();
    if (!showActive(*elsewhere_, QSize(300, 200)))
        return ::testing::AssertionFailure() << "the other window never became active";
    return saidThenSettled(*orca, mark, QStringLiteral("Ailleurs"), "the other window");
}
