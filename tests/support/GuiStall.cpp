/*
 * Measures how long the GUI thread kept a user waiting between the ticks of a precise timer it
 * serves. start() takes one set of readings (wall clock, thread processor time, scheduler wait,
 * rusage counters) into last_; each tick's closeGap() takes a new set, subtracts the old one and
 * folds that gap into stall_: longest gap, longest stall with its breakdown, the list of long
 * stalls and the frozen total. stop() halts the timer and closes the last gap, so it only means
 * something after start(). guiStayedResponsive prints the result and checks it against a bound and
 * the kGuiHangMs backstop.
 */
#include "support/GuiStall.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// One count of nanoseconds from a POSIX clock: 2 s and 5 ns give 2'000'000'005.
std::int64_t nanoseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The time the thread has waited for a processor, from /proc/thread-self/schedstat
// ("<on a processor> <waiting for one> <slices>", nanoseconds); -1 when unknown (a
// kernel without scheduler statistics prints zeros).
std::int64_t queuedNs(int schedstat) {
    if (schedstat < 0)
        return -1;
    char text[96];
    // pread at offset 0 reads the file from its start on each call, so the one descriptor opened
    // in the constructor serves every reading; one byte is kept for the terminator.
    const ssize_t read = pread(schedstat, text, sizeof text - 1, 0);
    if (read <= 0)
        return -1;
    text[read] = '\0';
    char* end = nullptr;
    const long long running = std::strtoll(text, &end, 10);
    const char* second = end;
    const long long queued = std::strtoll(second, &end, 10);
    // end == second means no second number was parsed, and a running time of zero is the all-zeros
    // line; both give -1.
    return end == second || running <= 0 || queued < 0 ? -1 : queued;
}

qint64 milliseconds(std::int64_t ns) {
    // Truncates toward zero: 1'999'999 ns gives 1 ms.
    return qint64(ns / 1'000'000);
}

// Readings taken further apart than this were cut by a wait for a processor, which
// would count in one gap's wall time and the next one's wait: taken again.
constexpr std::int64_t kOneInstantNs = 200'000;

} // namespace

qsizetype GuiStall::stallsOver(qint64 ms) const {
    return std::count_if(longStallsMs.begin(), longStallsMs.end(),
                         [ms](qint64 stall) { return stall >= ms; });
}

double GuiStall::frozenShare() const {
    return wallMs > 0 ? double(frozenMs) / double(wallMs) : 0;
}

std::ostream& operator<<(std::ostream& out, const GuiStall& stall) {
    out << "longest gap " << stall.longestGapMs << " ms, longest stall " << stall.longestStallMs << " ms, "
        << stall.stallsOver(50) << " stalls of 50 ms or more, frozen " << stall.frozenMs << " of "
        << stall.wallMs << " ms (" << std::lround(stall.frozenShare() * 100) << " % in gaps of "
        << GuiStall::kFrozenGapMs << " ms or more), " << stall.totalWorkMs << " ms of work in all";
    if (!stall.sleepKnown)
        return out << " (wall clock: the wait for a processor is unknown)";
    return out << " (" << stall.workMs << " ms of work, " << stall.kernelMs << " of it in the kernel, "
               << stall.sleepMs << " ms asleep on something; " << stall.voluntarySwitches << " sleeps, "
               << stall.forcedSwitches << " preemptions, " << stall.majorFaults << " pages read in that gap)";
}

// The descriptor names the calling thread (thread-self), so the readings describe the thread that
// builds the meter; a failed open leaves -1, which queuedNs reports as unknown.
GuiStallMeter::GuiStallMeter(int intervalMs) {
    ticker_.setTimerType(Qt::PreciseTimer);
    ticker_.setInterval(intervalMs);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { closeGap(); });
    schedstat_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
}

GuiStallMeter::~GuiStallMeter() {
    if (schedstat_ >= 0)
        close(schedstat_);
}

GuiStallMeter::Clocks GuiStallMeter::now() const {
    Clocks clocks;
    // A set of readings is kept once the wall clock moved less than kOneInstantNs across it; after
    // 10 tries the last set is kept anyway.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::int64_t before = nanoseconds(CLOCK_MONOTONIC);
        clocks.cpuNs = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        clocks.queuedNs = queuedNs(schedstat_);
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        clocks.voluntary = usage.ru_nvcsw;
        clocks.forced = usage.ru_nivcsw;
        clocks.majorFaults = usage.ru_majflt;
        // ru_stime holds seconds and microseconds; microseconds times 1000 give nanoseconds.
        clocks.kernelNs = std::int64_t(usage.ru_stime.tv_sec) * 1'000'000'000 + usage.ru_stime.tv_usec * 1000;
        clocks.wallNs = nanoseconds(CLOCK_MONOTONIC);
        if (clocks.wallNs - before < kOneInstantNs)
            break;
    }
    return clocks;
}

void GuiStallMeter::start() {
    stall_ = GuiStall{};
    totalWorkNs_ = 0;
    frozenNs_ = 0;
    last_ = now();
    startNs_ = last_.wallNs;
    // Unknown at start stays unknown: closeGap only ever clears sleepKnown.
    stall_.sleepKnown = last_.queuedNs >= 0;
    ticker_.start();
}

void GuiStallMeter::closeGap() {
    const Clocks clocks = now();
    const std::int64_t wall = clocks.wallNs - last_.wallNs;
    const std::int64_t work = clocks.cpuNs - last_.cpuNs;
    stall_.longestGapMs = std::max(stall_.longestGapMs, milliseconds(wall));
    if (clocks.queuedNs < 0 || last_.queuedNs < 0)
        stall_.sleepKnown = false;
    // What the user waited for: the gap less the thread's wait for a processor.
    const std::int64_t waited =
        stall_.sleepKnown ? std::max(work, wall - (clocks.queuedNs - last_.queuedNs)) : wall;
    totalWorkNs_ += work;
    stall_.totalWorkMs = milliseconds(totalWorkNs_);
    if (milliseconds(waited) >= GuiStall::kLongStallMs)
        stall_.longStallsMs.append(milliseconds(waited));
    if (milliseconds(waited) >= GuiStall::kFrozenGapMs)
        frozenNs_ += waited;
    stall_.frozenMs = milliseconds(frozenNs_);
    stall_.wallMs = milliseconds(clocks.wallNs - startNs_);
    // With >=, a later gap as long as the longest replaces the breakdown with its own.
    if (milliseconds(waited) >= stall_.longestStallMs) {
        stall_.longestStallMs = milliseconds(waited);
        stall_.workMs = milliseconds(work);
        stall_.sleepMs = milliseconds(waited - work);
        stall_.voluntarySwitches = clocks.voluntary - last_.voluntary;
        stall_.forcedSwitches = clocks.forced - last_.forced;
        stall_.majorFaults = clocks.majorFaults - last_.majorFaults;
        stall_.kernelMs = milliseconds(clocks.kernelNs - last_.kernelNs);
    }
    // These readings start the next gap.
    last_ = clocks;
}

GuiStall GuiStallMeter::stop() {
    ticker_.stop();
    // Closing once more counts the time from the last tick until now.
    closeGap();
    return stall_;
}

qint64 threadWorkMs(const std::function<void()>& work) {
    const std::int64_t before = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    work();
    return milliseconds(nanoseconds(CLOCK_THREAD_CPUTIME_ID) - before);
}

::testing::AssertionResult guiStayedResponsive(const GuiStall& stall, qint64 boundMs) {
    // In the test's output, for the figures of docs/benchmarks.md.
    std::ostringstream measures;
    measures << stall;
    // Printed whether the check passes or not.
    std::printf("GUI thread: %s (bound %lld ms)\n", measures.str().c_str(), static_cast<long long>(boundMs));
    // Both must hold: the stall under this build's bound and the wall-clock gap under kGuiHangMs.
    if (stall.longestStallMs < boundMs && stall.longestGapMs < kGuiHangMs)
        return ::testing::AssertionSuccess() << stall;
    return ::testing::AssertionFailure()
           << stall << " (bounds: stall " << boundMs << " ms, gap " << kGuiHangMs << " ms)";
}
