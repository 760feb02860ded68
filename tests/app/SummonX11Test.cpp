// The X11 summon sources against a real X server (the test script runs the suite
// under Xvfb): keys typed through XTEST reach the raw key listener and the Super+J
// grab. Skipped without a display.
#include "app/SummonX11.h"
#include "app/DoubleCommandMonitor.h"
#include "platform/SecretStore.h"
#include "session/AppSession.h"
#include "support/TestSupport.h"
#include "support/XTestKeyboard.h"

#include <QDir>
#include <QLockFile>

#include <gtest/gtest.h>

namespace {

// The desktop's own sources, with the global listener reported as unavailable so
// that the Local arrangement (and its alias) is used.
class LocalOnlyPlatform : public DesktopSummonPlatform {
public:
    // Reporting no global permission makes the monitor choose the Local arrangement, so the
    // Super+J alias grab is used instead of the raw key listener.
    bool hasGlobalPermission() override { return false; }
};

class SummonX11Test : public ::testing::Test {
protected:
    // The environment is changed and the lock taken before the session exists, so the session and
    // monitors built later see only the X server and the in-memory defaults and secrets.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "No X display (DISPLAY unset): run under xvfb-run, as scripts/test.sh does";
        // A developer's Wayland session must not hide the X server the test uses.
        waylandDisplay = qgetenv("WAYLAND_DISPLAY");
        sessionType = qgetenv("XDG_SESSION_TYPE");
        qunsetenv("WAYLAND_DISPLAY");
        qunsetenv("XDG_SESSION_TYPE");
        // Test processes run in parallel on one X server, and every listener sees every
        // key typed on it: one test types at a time.
        lock = std::make_unique<QLockFile>(testRunFolder() + QStringLiteral("/ombrix-xtest-") +
                                           qEnvironmentVariable("DISPLAY").remove(QLatin1Char('/')) +
                                           QStringLiteral(".lock"));
        // With a stale time of 0, a lock held by a slow test is not reclaimed because of its age.
        lock->setStaleLockTime(0);
        // Waits up to 60000 ms for the other test processes on this display to finish typing.
        ASSERT_TRUE(lock->tryLock(60000));
        ASSERT_TRUE(keyboard.isOpen()) << "the X server has no XTEST extension";
        installMemoryDefaults();
        installMemorySecrets();
        session = std::make_unique<AppSession>();
    }
    // Only non-empty values are put back, so a variable that was set but empty stays unset after
    // the test.
    void TearDown() override {
        if (!waylandDisplay.isEmpty())
            qputenv("WAYLAND_DISPLAY", waylandDisplay);
        if (!sessionType.isEmpty())
            qputenv("XDG_SESSION_TYPE", sessionType);
    }
    // The returned monitor owns the platform, and every summon it reports increments the fixture's
    // counter.
    std::unique_ptr<DoubleCommandMonitor> bind(std::unique_ptr<SummonPlatform> platform) {
        auto monitor = std::make_unique<DoubleCommandMonitor>(std::move(platform));
        monitor->bind(session.get(), [this] { ++summons; });
        return monitor;
    }

    QByteArray waylandDisplay, sessionType;
    std::unique_ptr<QLockFile> lock;
    XTestKeyboard keyboard;
    std::unique_ptr<AppSession> session;
    // Counts summons for the current monitor; the table test resets it before each case.
    int summons = 0;
};

using K = XTestKeyboard::Key;

// A press followed by its release, which is one complete tap.
std::vector<K> tapOf(quint32 key) {
    return {{key, true}, {key, false}};
}

// Concatenates the parts in order, so the key events are sent in exactly the sequence listed.
std::vector<K> join(std::initializer_list<std::vector<K>> parts) {
    std::vector<K> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace

TEST_F(SummonX11Test, RawKeysReachTheDoubleTapRule) {
    EXPECT_TRUE(x11GlobalKeysAvailable());
    struct Case {
        const char* name;
        std::vector<K> keys;
        int summons;
    };
    // Control is released only after C, so this is never a lone Control tap, and two chords must
    // not summon.
    const std::vector<K> chord = {
        {keysym::ControlL, true}, {keysym::C, true}, {keysym::C, false}, {keysym::ControlL, false}};
    const std::vector<Case> cases = {
        {"double tap of the left Control", join({tapOf(keysym::ControlL), tapOf(keysym::ControlL)}), 1},
        {"left then right Control", join({tapOf(keysym::ControlL), tapOf(keysym::ControlR)}), 1},
        {"Control+C twice", join({chord, chord}), 0},
        {"Control with Shift held",
         join({{{keysym::ShiftL, true}},
               tapOf(keysym::ControlL),
               tapOf(keysym::ControlL),
               {{keysym::ShiftL, false}}}),
         0},
        {"a repeated press of a held Control is dropped",
         join({{{keysym::ControlL, true}, {keysym::ControlL, true}, {keysym::ControlL, false}},
               tapOf(keysym::ControlL)}),
         1},
        {"three quick taps summon once",
         join({tapOf(keysym::ControlL), tapOf(keysym::ControlL), tapOf(keysym::ControlL)}), 1},
    };
    // Each case gets a fresh monitor, so a half-seen tap from one case cannot pair with a tap in
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        summons = 0;
        auto monitor = bind(std::make_unique<DesktopSummonPlatform>());
        ASSERT_EQ(monitor->arrangement(), DoubleCommandMonitor::Arrangement::Global);
        EXPECT_EQ(session->globalShortcutStatusMessage(), DoubleCommandMonitor::globalStatus());
        EXPECT_TRUE(session->globalShortcutPermissionGranted());
        keyboard.send(c.keys);
        // Everything typed so far has been read once the marker key has arrived.
        int markers = 0;
        // The connection is made after the case's keys were sent, but it counts only the X marker,
        // because the case itself types no key other than modifiers and C.
        auto* source = monitor->globalSourceForTesting();
        QObject::connect(source, &SummonKeySource::otherKeyDown, [&] { ++markers; });
        keyboard.tap(keysym::X);
        // If the marker never arrives, the assertion stops the test rather than comparing a count
        // that may be incomplete.
        ASSERT_TRUE(spinUntil([&] { return markers > 0; }));
        EXPECT_EQ(summons, c.summons);
    }
}

TEST_F(SummonX11Test, SuperJAliasThroughTheRealGrab) {
    session->setSummonFallbackShortcut(SummonFallbackShortcut::CommandJ);
    auto monitor = bind(std::make_unique<LocalOnlyPlatform>());
    ASSERT_EQ(monitor->arrangement(), DoubleCommandMonitor::Arrangement::Local);
    EXPECT_EQ(session->globalShortcutStatusMessage(), DoubleCommandMonitor::localWithAliasStatus());
    // Super is held while J is pressed, which is the combination the alias grabs.
    keyboard.send({{keysym::SuperL, true}, {keysym::J, true}, {keysym::J, false}, {keysym::SuperL, false}});
    EXPECT_TRUE(spinUntil([&] { return summons == 1; }));
    keyboard.tap(keysym::J); // J alone is not the alias
    // Leaves time for a wrongly delivered J to be counted before the count is checked.
    spinFor(200);
    EXPECT_EQ(summons, 1);

    // Switching the alias off gives the combination back to other programs.
    session->setSummonFallbackShortcut(SummonFallbackShortcut::None);
    EXPECT_EQ(session->globalShortcutStatusMessage(), DoubleCommandMonitor::localWithoutAliasStatus());
    // An X key grab is exclusive, so a second connection can take Super+J only if the monitor
    // released its grab when the alias was switched off.
    XTestKeyboard other;
    EXPECT_TRUE(other.grabWithSuper(keysym::J));
}

// The other connection grabs Super+J first, so the monitor's grab of the alias fails.
TEST_F(SummonX11Test, AliasTakenByAnotherProgram) {
    XTestKeyboard other;
    ASSERT_TRUE(other.grabWithSuper(keysym::J));
    session->setSummonFallbackShortcut(SummonFallbackShortcut::CommandJ);
    auto monitor = bind(std::make_unique<LocalOnlyPlatform>());
    EXPECT_EQ(session->globalShortcutStatusMessage(), DoubleCommandMonitor::noGlobalShortcutStatus());
    keyboard.send({{keysym::SuperL, true}, {keysym::J, true}, {keysym::J, false}, {keysym::SuperL, false}});
    // The keys go to the other grab, so after 300 ms no summon may have been counted.
    spinFor(300);
    EXPECT_EQ(summons, 0);
}

TEST(SummonWithoutDisplay, NoGlobalSourceAndATruthfulStatus) {
    const QByteArray display = qgetenv("DISPLAY");
    // DISPLAY is removed before the session and monitor are created, so no X connection can be
    // made.
    qunsetenv("DISPLAY");
    installMemoryDefaults();
    installMemorySecrets();
    {
        AppSession session;
        DoubleCommandMonitor monitor;
        monitor.bind(&session, [] {});
        EXPECT_FALSE(x11GlobalKeysAvailable());
        EXPECT_EQ(monitor.arrangement(), DoubleCommandMonitor::Arrangement::Local);
        EXPECT_FALSE(monitor.hasHotKey());
        EXPECT_FALSE(session.globalShortcutPermissionGranted());
        EXPECT_EQ(session.globalShortcutStatusMessage(), DoubleCommandMonitor::noGlobalShortcutStatus());
    }
    // As in the fixture's TearDown, only a non-empty DISPLAY is restored.
    if (!display.isEmpty())
        qputenv("DISPLAY", display);
}
