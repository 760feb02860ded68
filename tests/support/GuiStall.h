#pragma once

#include <QList>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>

// How the GUI thread spent the gaps between the ticks of a fast timer it serves.
//
// A gap's length on the wall clock is what a user feels on an idle machine, but a
// loaded one stretches it at will: the thread waits for a processor as long as the
// other runnable threads keep them. So each gap is split by what the thread did in
// it: its own work (the processor time it used), its sleep on something that is
// neither the timer nor a processor (a lock, a process, the disk, a hung file
// system), and its wait for a processor. The user waits for the first two, which
// load changes far less than the wall clock: their sum is what a stall test bounds
// closely, and the wall clock only far off, as a backstop.
struct GuiStall {
    // The longest gap between two ticks, on the wall clock.
    qint64 longestGapMs = 0;
    // The longest a gap kept the user waiting: the thread's work plus its sleep on
    // something in one gap (its wall time less its wait for a processor). Where the
    // kernel does not tell that wait (sleepKnown false), the wall clock's gap.
    qint64 longestStallMs = 0;
    // That gap's two halves, and how many times in it the thread gave up its
    // processor itself, was made to give it up, and waited for a page from the disk.
    qint64 workMs = 0;
    qint64 sleepMs = 0;
    // Of that work, the kernel's on the thread's behalf (page faults, memory reclaimed),
    // as the kernel apportions it by its ticks.
    qint64 kernelMs = 0;
    bool sleepKnown = false;
    long voluntarySwitches = 0;
    long forcedSwitches = 0;
    long majorFaults = 0;
    // The thread's work in all the gaps together.
    qint64 totalWorkMs = 0;
    // Every gap's stall of kLongStallMs or more, in the order they came.
    static constexpr qint64 kLongStallMs = 10;
    QList<qint64> longStallsMs;

    // How many gaps kept the user waiting `ms` or more: a stall repeated on every
    // piece of a stream freezes the screen again and again, however short each one.
    qsizetype stallsOver(qint64 ms) const;

    // A gap that kept the user waiting this long missed two frames at 60 Hz: the
    // screen froze, where a missed frame alone goes unseen. Fixed in every build, as
    // it is what the user sees.
    static constexpr qint64 kFrozenGapMs = 34;
    // What the user waited in those gaps, all together, and the wall time from
    // start() to stop(). Unlike a count of long gaps, their share grows with the
    // freezes' length: a stall at every read freezes the screen for most of a
    // stream however few the reads, when a loaded machine makes one now and then.
    qint64 frozenMs = 0;
    qint64 wallMs = 0;
    // frozenMs over wallMs, from 0 to 1 (0 for nothing measured).
    double frozenShare() const;
};

std::ostream& operator<<(std::ostream& out, const GuiStall& stall);

// Measures the GUI stalls of the thread it lives on from start() to stop(), with
// a precise timer of `intervalMs`.
class GuiStallMeter {
public:
    explicit GuiStallMeter(int intervalMs = 1);
    ~GuiStallMeter();
    GuiStallMeter(const GuiStallMeter&) = delete;
    GuiStallMeter& operator=(const GuiStallMeter&) = delete;

    // Starts over: the gaps measured so far are forgotten.
    void start();
    // Stops ticking; the gap from the last tick until now counts too.
    GuiStall stop();

private:
    struct Clocks {
        std::int64_t wallNs = 0;
        std::int64_t cpuNs = 0;
        std::int64_t queuedNs = -1;
        long voluntary = 0;
        long forced = 0;
        long majorFaults = 0;
        std::int64_t kernelNs = 0;
    };
    Clocks now() const;
    void closeGap();

    QTimer ticker_;
    int schedstat_ = -1;
    Clocks last_;
    GuiStall stall_;
    std::int64_t totalWorkNs_ = 0;
    std::int64_t frozenNs_ = 0;
    std::int64_t startNs_ = 0;
};

// The processor time `work` takes on the calling thread: what it would put into a
// gap of the GUI thread, were it done there.
qint64 threadWorkMs(const std::function<void()>& work);

// How many times longer the GUI thread's work in a stall test takes in this build
// than in the optimised one. Measured once (docs/benchmarks.md, "The sanitizers'
// factor"): the work of the longest gap, median of 6 runs of each stall test in each
// build side by side (load 15 to 21 from other builds), optimised (RelWithDebInfo)
// against ASan+UBSan (Debug): the local chat stream 9.5 against 63.5 ms (6.7 times),
// the log's twelve 64 KiB pieces 7 against 39 (5.6), its 1,500 lines 11 against 29.5
// (2.7), the Bridge tab 10 against 14 (1.4), the cloud chat stream 31 against 36 (1.2).
// Most of that work is Qt's, which the sanitizers leave as it is; the largest figure,
// rounded up, holds for every test. A build without optimisation takes the same factor.
#if OMBRIX_TEST_SANITIZED || !defined(__OPTIMIZE__)
constexpr double kGuiWorkSlowdown = 7;
#else
constexpr double kGuiWorkSlowdown = 1;
#endif

// A stall test's bound in this build, from its bound in the optimised one.
constexpr qint64 guiBoundMs(qint64 optimisedMs) {
    return qint64(double(optimisedMs) * kGuiWorkSlowdown);
}

// A wall-clock gap that only a hang makes: far past what a loaded machine does to
// a thread that works for a few hundred milliseconds, far below the seconds of a
// wait on something that never answers.
constexpr qint64 kGuiHangMs = 10000;

// Whether no gap kept the user waiting `boundMs` (its work plus its sleep) and no
// gap lasted kGuiHangMs on the wall clock. The message gives the measures.
::testing::AssertionResult guiStayedResponsive(const GuiStall& stall, qint64 boundMs);
