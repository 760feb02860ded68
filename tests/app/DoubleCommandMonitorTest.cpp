// The summon monitor's arrangements and status texts, with fake sources standing in
// for the desktop, and the local source fed with real Qt key events.
#include "app/DoubleCommandMonitor.h"
#include "app/SummonPortal.h"
#include "app/SummonX11.h"
#include "platform/SecretStore.h"
#include "session/AppSession.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QKeyEvent>
#include <QPointer>
#include <QProcess>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// Fake key source driven by hand, so a test decides exactly which flag changes and other-key
// events the monitor receives and in what order.
class FakeKeySource : public SummonKeySource {
public:
    bool seesEverything = false;
    // What this returns is what the bind cases compare against tapState().releasesReliable(). Only
    // the first case, a global source with seesEverything true, expects reliable releases.
    bool reportsEveryKeyEvent() const override { return seesEverything; }
    // One tap is two flag changes of the same key, 0.05 apart, both with the second argument
    // false. So tap(55, 10.0) emits at 10.0 and 10.05.
    void tap(quint16 key, double t) {
        emit commandKeyChanged(key, false, t);
        emit commandKeyChanged(key, false, t + 0.05);
    }
};

class FakeHotKey : public SummonHotKey {
public:
    // registered_ is fixed at construction. FakePlatform passes !hotKeyTaken, so a taken alias
    // yields a hot key that exists but reports itself unregistered.
    explicit FakeHotKey(bool registered)
        : registered_(registered) {}
    bool isRegistered() const override { return registered_; }
    void press() { emit pressed(); }

private:
    bool registered_;
};

// Desktop state shared by the test body and FakePlatform. The test writes the flags before binding
// and reads the counters and pointers afterwards.
struct FakeDesktop {
    bool permission = false;
    bool globalFails = false;
    bool hotKeyTaken = false;
    bool globalSeesEverything = true;
    // Counts requestGlobalPermission calls, so the tests can check that the first-run prompt is
    // made once and is not repeated on re-enable.
    int requests = 0;
    // Counts local sources built, so the tests can prove that assigning an unchanged setting
    // reinstalls nothing.
    int localCreated = 0;
    // The QPointer fields go null when the monitor destroys the object they point to. This is how
    // the tests see an arrangement being torn down.
    QPointer<FakeKeySource> global;
    QPointer<FakeKeySource> local;
    QPointer<FakeHotKey> hotKey;
};

class FakePlatform : public SummonPlatform {
public:
    // The desktop pointer is not owned and must outlive the platform. The fixture's desktop member
    // lives as long as any monitor that bind() creates.
    explicit FakePlatform(FakeDesktop* desktop)
        : d(desktop) {}
    bool hasGlobalPermission() override { return d->permission; }
    void requestGlobalPermission() override { ++d->requests; }
    // Returns nullptr when globalFails is set. The "global source cannot be created" case expects
    // Local with no hot key and the no-shortcut status, even though permission is granted.
    std::unique_ptr<SummonKeySource> createGlobalSource() override {
        if (d->globalFails)
            return nullptr;
        auto source = std::make_unique<FakeKeySource>();
        source->seesEverything = d->globalSeesEverything;
        // The raw pointer is recorded before ownership moves to the monitor, so the test can emit
        // on the source the monitor actually holds.
        d->global = source.get();
        return source;
    }
    std::unique_ptr<SummonKeySource> createLocalSource() override {
        ++d->localCreated;
        auto source = std::make_unique<FakeKeySource>();
        d->local = source.get();
        return source;
    }
    std::unique_ptr<SummonHotKey> createHotKey() override {
        // A hot key is always created. Only its registration depends on hotKeyTaken.
        auto hotKey = std::make_unique<FakeHotKey>(!d->hotKeyTaken);
        d->hotKey = hotKey.get();
        return hotKey;
    }

private:
    FakeDesktop* d;
};

using A = DoubleCommandMonitor::Arrangement;

class DoubleCommandMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The returned store is kept so that SettingChangesAndPrompt can read the prompt key that
        // the monitor writes.
        defaults = installMemoryDefaults();
        installMemorySecrets();
        session = std::make_unique<AppSession>();
    }
    // Every monitor gets a fresh FakePlatform over the same desktop, and its summon callback just
    // counts into summons.
    std::unique_ptr<DoubleCommandMonitor> bind() {
        auto monitor = std::make_unique<DoubleCommandMonitor>(std::make_unique<FakePlatform>(&desktop));
        monitor->bind(session.get(), [this] { ++summons; });
        return monitor;
    }
    QString status() const {
        return session->globalShortcutStatusMessage().value_or(QStringLiteral("<none>"));
    }

    std::shared_ptr<MemoryDefaultsStore> defaults;
    std::unique_ptr<AppSession> session;
    FakeDesktop desktop;
    int summons = 0;
};

} // namespace

// Each row sets the desktop and the two session settings, binds a new monitor, and checks the
// arrangement, hot key, status, mirrored permission and release reliability it chooses.
TEST_F(DoubleCommandMonitorTest, ArrangementsAtBind) {
    struct Case {
        const char* name;
        bool enabled;
        SummonFallbackShortcut fallback;
        bool permission, globalFails, hotKeyTaken;
        A arrangement;
        bool hotKey;
        QString status;
        // The last two fields have defaults, so most rows omit them. Only the two global rows
        // spell them out.
        bool globalSeesEverything = true;
        bool releasesReliable = false;
    };
    const QList<Case> cases = {
        {"permission", true, SummonFallbackShortcut::CommandJ, true, false, false, A::Global, false,
         DoubleCommandMonitor::globalStatus(), true, true},
        {"permission, but the X server loses keys during grabs", true, SummonFallbackShortcut::CommandJ, true,
         false, false, A::Global, false, DoubleCommandMonitor::globalDuringGrabsLostStatus(), false, false},
        {"no permission, alias", true, SummonFallbackShortcut::CommandJ, false, false, false, A::Local, true,
         DoubleCommandMonitor::localWithAliasStatus()},
        {"no permission, alias taken by another program", true, SummonFallbackShortcut::CommandJ, false,
         false, true, A::Local, true, DoubleCommandMonitor::noGlobalShortcutStatus()},
        {"no permission, no alias", true, SummonFallbackShortcut::None, false, false, false, A::Local, false,
         DoubleCommandMonitor::localWithoutAliasStatus()},
        {"global source cannot be created", true, SummonFallbackShortcut::CommandJ, true, true, false,
         A::Local, false, DoubleCommandMonitor::noGlobalShortcutStatus()},
        {"switched off", false, SummonFallbackShortcut::CommandJ, true, false, false, A::Off, false,
         DoubleCommandMonitor::disabledStatus()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The desktop is reset for each row so that counters and pointers left by the previous
        // row's monitor cannot leak into this one. The session, however, is reused, and both
        // settings are reassigned every time.
        desktop = FakeDesktop{};
        desktop.permission = c.permission;
        desktop.globalFails = c.globalFails;
        desktop.hotKeyTaken = c.hotKeyTaken;
        desktop.globalSeesEverything = c.globalSeesEverything;
        session->setDoubleCommandEnabled(c.enabled);
        session->setSummonFallbackShortcut(c.fallback);
        auto monitor = bind();
        EXPECT_EQ(monitor->arrangement(), c.arrangement);
        EXPECT_EQ(monitor->hasHotKey(), c.hotKey);
        EXPECT_EQ(status(), c.status);
        // The granted flag follows the platform's answer even in the switched-off row, where
        // permission is true but the arrangement is Off.
        EXPECT_EQ(session->globalShortcutPermissionGranted(), c.permission);
        EXPECT_EQ(monitor->tapState().releasesReliable(), c.releasesReliable);
    }
    // Pins the exact French text of one status, so a wording change shows up here.
    EXPECT_EQ(QStringLiteral("Double Ctrl local uniquement (pas d’alias global)."),
              DoubleCommandMonitor::localWithoutAliasStatus());
}

TEST_F(DoubleCommandMonitorTest, SourcesReachTheHandler) {
    desktop.permission = true;
    auto monitor = bind();
    ASSERT_TRUE(desktop.global);
    // Taps at 10.0 and 10.2 produce flag changes at 10.0, 10.05, 10.2 and 10.25. This is one
    // double tap, and so one summon.
    desktop.global->tap(55, 10.0);
    desktop.global->tap(55, 10.2);
    EXPECT_EQ(summons, 1);
    // An ordinary key inside the second press cancels it.
    desktop.global->tap(55, 20.0);
    // The second press begins at 20.2 and otherKeyDown arrives before its release at 20.25, so
    // this pair must not summon.
    emit desktop.global->commandKeyChanged(55, false, 20.2);
    emit desktop.global->otherKeyDown();
    emit desktop.global->commandKeyChanged(55, false, 20.25);
    EXPECT_EQ(summons, 1);

    // Toggling the setting off and on forces a fresh install, which now sees no permission and so
    // picks Local with the alias.
    desktop.permission = false;
    session->setDoubleCommandEnabled(false);
    session->setDoubleCommandEnabled(true);
    ASSERT_TRUE(desktop.local && desktop.hotKey);
    EXPECT_FALSE(desktop.global); // one arrangement at a time
    desktop.local->tap(54, 30.0);
    // The two taps use different key codes and still count as one double tap (summons rises to 2).
    desktop.local->tap(55, 30.2);
    EXPECT_EQ(summons, 2);
    desktop.hotKey->press(); // the alias needs no double tap
    EXPECT_EQ(summons, 3);

    session->setDoubleCommandEnabled(false);
    EXPECT_EQ(monitor->arrangement(), A::Off);
    // Both QPointers are null, which shows that Off destroys the local source and the hot key and
    // does not merely ignore them.
    EXPECT_FALSE(desktop.local || desktop.hotKey);
}

TEST_F(DoubleCommandMonitorTest, SettingChangesAndPrompt) {
    auto monitor = bind();
    // No permission at the first run: the request is made once and remembered.
    EXPECT_EQ(desktop.requests, 1);
    EXPECT_EQ(defaults->boolValue(DoubleCommandMonitor::kPromptKey), true);
    session->setDoubleCommandEnabled(false);
    session->setDoubleCommandEnabled(true);
    // Re-enabling reinstalls but does not ask again, because the prompt key is already true.
    EXPECT_EQ(desktop.requests, 1);

    // The alias setting is applied with the value just chosen.
    session->setSummonFallbackShortcut(SummonFallbackShortcut::None);
    EXPECT_FALSE(monitor->hasHotKey());
    EXPECT_EQ(status(), DoubleCommandMonitor::localWithoutAliasStatus());
    session->setSummonFallbackShortcut(SummonFallbackShortcut::CommandJ);
    EXPECT_TRUE(monitor->hasHotKey());
    EXPECT_EQ(status(), DoubleCommandMonitor::localWithAliasStatus());

    // An assignment of the same value reinstalls nothing.
    const int created = desktop.localCreated;
    session->setSummonFallbackShortcut(SummonFallbackShortcut::CommandJ);
    session->setDoubleCommandEnabled(true);
    EXPECT_EQ(desktop.localCreated, created);

    // An explicit request from the settings always reaches the platform, whatever the prompt key
    // holds, yet the arrangement stays Local.
    monitor->requestGlobalShortcutPermission();
    EXPECT_EQ(desktop.requests, 2);
    EXPECT_EQ(monitor->arrangement(), A::Local); // the request installs nothing
}

TEST_F(DoubleCommandMonitorTest, ActivationUpgradesAndRestores) {
    auto monitor = bind();
    ASSERT_EQ(monitor->arrangement(), A::Local);
    const int created = desktop.localCreated;
    // Activation without permission keeps the current Local install, which the unchanged
    // localCreated count confirms.
    monitor->handleAppDidBecomeActive(); // still no permission: Local kept as is
    EXPECT_EQ(desktop.localCreated, created);
    EXPECT_EQ(status(), DoubleCommandMonitor::localWithAliasStatus());

    desktop.permission = true;
    // Permission now granted: activation replaces Local with Global and drops the local source and
    // alias.
    monitor->handleAppDidBecomeActive();
    EXPECT_EQ(monitor->arrangement(), A::Global);
    EXPECT_FALSE(desktop.local || desktop.hotKey);
    EXPECT_EQ(status(), DoubleCommandMonitor::globalStatus());
    EXPECT_TRUE(session->globalShortcutPermissionGranted());

    // Losing the permission never tears Global down on activation; Local joins it.
    desktop.permission = false;
    // After the loss, both sources are present at once, and the mirrored permission flag turns
    // false.
    monitor->handleAppDidBecomeActive();
    EXPECT_TRUE(monitor->hasGlobalSource());
    EXPECT_TRUE(monitor->hasLocalSource());
    EXPECT_FALSE(session->globalShortcutPermissionGranted());
    EXPECT_FALSE(monitor->tapState().releasesReliable()); // the local source can miss releases

    // Switched off: activation changes nothing.
    session->setDoubleCommandEnabled(false);
    desktop.permission = true;
    // Even with permission back, an Off monitor stays Off on activation.
    monitor->handleAppDidBecomeActive();
    EXPECT_EQ(monitor->arrangement(), A::Off);
    EXPECT_EQ(status(), DoubleCommandMonitor::disabledStatus());
}

TEST_F(DoubleCommandMonitorTest, StopAndGoneSession) {
    auto monitor = bind();
    // stop() clears the status message entirely rather than setting the disabled text.
    monitor->stop();
    EXPECT_EQ(monitor->arrangement(), A::Off);
    EXPECT_FALSE(session->globalShortcutStatusMessage().has_value());
    session->setDoubleCommandEnabled(false);
    // After stop() the monitor no longer reacts to the setting, so it stays Off.
    session->setDoubleCommandEnabled(true); // no longer followed
    EXPECT_EQ(monitor->arrangement(), A::Off);

    // A released session: nothing is written, and the alias is never reported.
    auto other = bind();
    session.reset();
    // Activation after the session is destroyed must not touch it. The arrangement stays as it
    // was.
    other->handleAppDidBecomeActive();
    EXPECT_EQ(other->arrangement(), A::Local);
}

// The alias of a Wayland session, bound by a portal that a program of the tests
// serves on the session bus.
TEST_F(DoubleCommandMonitorTest, AliasThroughTheDesktopPortal) {
    // The portal hot key talks over the session bus, so without a bus connection this test cannot
    // run.
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "needs a session bus (run by the test script under dbus-run-session)";
    const DesktopPortalTurn turn;
    class PortalPlatform : public FakePlatform {
    public:
        using FakePlatform::FakePlatform;
        // Only the hot key is real here. Key sources still come from the fake desktop, which has
        // no permission, so the monitor is Local and depends on the portal alias.
        std::unique_ptr<SummonHotKey> createHotKey() override {
            return std::make_unique<PortalSummonHotKey>();
        }
    };
    const auto bindWithPortal = [&] {
        auto monitor = std::make_unique<DoubleCommandMonitor>(std::make_unique<PortalPlatform>(&desktop));
        monitor->bind(session.get(), [this] { ++summons; });
        return monitor;
    };
    // Starts the test portal and waits until it prints a line starting with "ready", so the
    // monitor is bound only once the portal is on the bus.
    const auto startPortal = [](QProcess& portal, const QStringList& arguments) {
        portal.start(QStringLiteral(OMBRIX_TEST_PORTAL), arguments);
        return portal.waitForStarted() &&
               spinUntil([&] { return portal.canReadLine() && portal.readLine().startsWith("ready"); });
    };
    const QString none = DoubleCommandMonitor::noGlobalShortcutStatus();
    session->setSummonFallbackShortcut(SummonFallbackShortcut::CommandJ);

    // No portal on the bus: nothing claims a shortcut.
    {
        auto monitor = bindWithPortal();
        // The status settles after bus round trips, so the test polls instead of checking once.
        EXPECT_TRUE(spinUntil([&] { return status() == none; })) << status().toStdString();
    }
    // A portal that binds it with the key it chose: the summon fires on its Activated
    // signal for our session only, and only on the portal's own (another program's
    // forged answers and signals, sent first, count for nothing); the portal leaving
    // takes the shortcut away.
    {
        QProcess portal;
        ASSERT_TRUE(startPortal(portal, {"--forge"}));
        auto monitor = bindWithPortal();
        // Right after binding, the request to the portal is still outstanding, so the pending
        // status shows until an answer arrives.
        EXPECT_EQ(status(), DoubleCommandMonitor::aliasPendingStatus());
        ASSERT_TRUE(spinUntil([&] { return status() == DoubleCommandMonitor::desktopAliasStatus("Meta+J"); }))
            << status().toStdString();
        // Commands go to the portal on its stdin. The forged activation for another session is
        // sent before the real one.
        portal.write("activate-other\nactivate\n");
        EXPECT_TRUE(spinUntil([&] { return summons > 0; }));
        // Waits a little longer so that any second, unwanted summon would have time to arrive.
        spinFor(100);
        EXPECT_EQ(summons, 1); // the other session's signal, sent first, summoned nothing
        EXPECT_EQ(status(), DoubleCommandMonitor::desktopAliasStatus("Meta+J"));
        portal.write("quit\n");
        ASSERT_TRUE(portal.waitForFinished());
        // When the portal process exits, the status falls back to the no-shortcut text, and no
        // further summon occurs.
        EXPECT_TRUE(spinUntil([&] { return status() == none; })) << status().toStdString();
        EXPECT_EQ(summons, 1);
    }
    // A refusal (response 1), also when asked again from the settings.
    {
        // The refusing portal answers the request with a refusal, so the status returns to the
        // no-shortcut text.
        QProcess portal;
        ASSERT_TRUE(startPortal(portal, {"--refuse"}));
        auto monitor = bindWithPortal();
        EXPECT_TRUE(spinUntil([&] { return status() == none; })) << status().toStdString();
        monitor->requestGlobalShortcutPermission();
        EXPECT_EQ(status(), DoubleCommandMonitor::aliasPendingStatus());
        EXPECT_TRUE(spinUntil([&] { return status() == none; })) << status().toStdString();
        portal.write("activate\n");
        spinFor(100);
        // summons is shared by the whole test, so a value of 1 here, carried over from the
        // previous block, means the refused alias summoned nothing.
        EXPECT_EQ(summons, 1);
        portal.closeWriteChannel();
        portal.waitForFinished();
    }
}

// Feeds synthetic QKeyEvents to a real LocalSummonKeySource and counts completed double taps from
// a DoubleCommandTap wired directly to its signals, with no monitor involved.
TEST_F(DoubleCommandMonitorTest, LocalSourceReadsQtKeyEvents) {
    LocalSummonKeySource source;
    DoubleCommandTap tap;
    int taps = 0;
    QObject::connect(&source, &SummonKeySource::commandKeyChanged, [&](quint16 key, bool other, double t) {
        // flagsChanged returns true when a change completes a double tap, and each such change is
        // counted once.
        if (tap.flagsChanged(key, other, t))
            ++taps;
    });
    QObject::connect(&source, &SummonKeySource::otherKeyDown,
                     [&] { tap.keyDown(DoubleCommandTap::kOtherKey); });
    QWindow window;
    // The keysym is passed as the event's native virtual key, and the scan code and native
    // modifiers are zero. The timestamp is set in milliseconds on the event.
    auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers mods, ulong ms, bool repeat = false,
                    quint32 keysym = 0xffe3) {
        QKeyEvent event(type, key, mods, 0, keysym, 0, QString(), repeat);
        event.setTimestamp(ms);
        QCoreApplication::sendEvent(&window, &event);
    };
    struct Case {
        const char* name;
        std::function<void()> keys;
        int taps;
    };
    const QList<Case> cases = {
        {"double tap",
         [&] {
             // Press and release at 1000/1050, then at 1200/1250: two clean taps, and so one
             // count.
             for (ulong t : {1000ul, 1200ul}) {
                 send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, t);
                 send(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, t + 50);
             }
         },
         1},
        {"auto-repeat of a held Control is dropped",
         [&] {
             send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 5000);
             // Auto-repeated presses carry repeat true. They must be ignored, leaving the presses
             // at 5000 and 5200 as one double tap.
             send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 5030, true);
             send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 5060, true);
             send(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 5100);
             send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 5200);
             send(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 5250);
         },
         1},
        {"Control+C then Control",
         [&] {
             send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 9000);
             // An ordinary key pressed while Control is held cancels that tap, so the second
             // Control tap has nothing to pair with, and the count is 0.
             send(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, 9020, false, 'c');
             send(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 9050);
             send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 9100);
             send(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, 9150);
         },
         0},
        {"Shift held, then right Control twice",
         [&] {
             // A held Shift is pressed first and never released, so both Control taps carry
             // ShiftModifier. The expected count is 0.
             send(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 13000, false, 0xffe1);
             for (ulong t : {13100ul, 13200ul}) {
                 send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier | Qt::ShiftModifier, t, false,
                      0xffe4);
                 send(QEvent::KeyRelease, Qt::Key_Control, Qt::ShiftModifier, t + 50, false, 0xffe4);
             }
         },
         0},
    };
    // The cases share one source and one window. They are kept apart by resetting taps and tap
    // before each case, and by their timestamps lying thousands of milliseconds apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taps = 0;
        tap.reset();
        c.keys();
        EXPECT_EQ(taps, c.taps);
    }
}
