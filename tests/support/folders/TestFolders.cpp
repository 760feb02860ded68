// The folders of one test. CTest starts every test of the suite through this
// program, so that a test never works in the folders of the account that runs it
// (its /tmp, its runtime folder, its home), and leaves nothing behind.
//
//   ombrix_test_folders RUN_FOLDER PROGRAM [ARGUMENTS…]
//     Makes RUN_FOLDER (mode 0700) when it is missing, and in it a folder of the
//     test's own with tmp/, run/ and home/ (each 0700). Runs PROGRAM there with
//     TMPDIR, XDG_RUNTIME_DIR, HOME and the XDG folders of the home pointing
//     inside, OMBRIX_TEST_FOLDER naming the test's folder and OMBRIX_TEST_RUN_FOLDER
//     naming RUN_FOLDER (where the tests of one run take turns: support/TestSupport.h).
//     PROGRAM runs in a process group of its own, which this program ties to its
//     session for as long as the test lasts: the processes of a test, one it stopped
//     among them, are never taken for an orphaned job (the kernel hangs up on a
//     process group that has a stopped member once nothing ties it to the session,
//     as when whatever started the suite ends first), nor reached by what another
//     test sends to its own group. A signal this program gets goes to that group.
//     Once PROGRAM has ended, however it ended: ends the processes it left running
//     (this program reaps what its descendants leave behind), detaches what is still
//     mounted in the test's folder, removes the folder, and ends as PROGRAM ended (its
//     status, or its signal). With OMBRIX_TEST_KEEP_FOLDERS=1 in the environment the
//     folder is kept, and its place is said on the standard error.
//
//   ombrix_test_folders --remove RUN_FOLDER
//     Removes RUN_FOLDER and everything in it: the run's end, for the folder of a test
//     that was killed (a time-out: CTest kills this program with it). The folder of a
//     test still running (of another run of the same build) is left alone: each test
//     holds a lock on its folder for as long as it runs.
//
// Only system calls and the C library: it runs before and around the test programs.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kCannot = 125;
// How long the processes a test left behind are given to end on SIGTERM (an X
// server removes its lock file as it ends; killed, it leaves it).
constexpr int kEndGraceMs = 20000;

volatile sig_atomic_t child = 0;

void say(const std::string& text) {
    const std::string line = "ombrix_test_folders: " + text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void cannot(const std::string& what) {
    say(what + ": " + std::strerror(errno));
    std::exit(kCannot);
}

void forward(int signal) {
    if (child > 0)
        ::kill(-child, signal);
}

// A folder of this user's that only this user may enter, made when missing.
bool privateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return (info.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

void sleepMs(int ms) {
    timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The path without symbolic links, as the mount table names what is inside (its
// last part may not exist yet).
std::string resolved(const std::string& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string result = real;
        std::free(real);
        return result;
    }
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return path;
    if (char* real = ::realpath(path.substr(0, slash).c_str(), nullptr)) {
        std::string result = std::string(real) + path.substr(slash);
        std::free(real);
        return result;
    }
    return path;
}

// The processes whose parent is this one: what the test's processes left running
// comes back to this program once their own parents have ended.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return children;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[512];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        // "pid (name) state ppid …": the name may hold spaces and parentheses.
        const char* close = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
            children.push_back(pid_t(pid));
    }
    ::closedir(proc);
    return children;
}

// Ends what the test left running: each process is asked first (SIGTERM, also one
// that comes back here meanwhile, as its parent ends), and what outlives the grace
// is killed.
void endLeftovers() {
    std::set<pid_t> asked;
    int waited = 0;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::vector<pid_t> left = ownChildren();
        if (left.empty())
            return;
        for (const pid_t pid : left)
            if (asked.insert(pid).second) {
                ::kill(pid, SIGTERM);
                ::kill(pid, SIGCONT); // a stopped process gets it too, not only SIGKILL at the end
            }
        if (waited >= kEndGraceMs) {
            for (const pid_t pid : left)
                ::kill(pid, SIGKILL);
            if (waited >= 2 * kEndGraceMs)
                return; // stuck in the kernel: its folder may stay
        }
        sleepMs(20);
        waited += 20;
    }
}

// The mount points inside `folder` (deepest first), from this process's mount table:
// read from the table, never from the file systems (a stopped one would hang a stat).
std::vector<std::string> mountsInside(const std::string& folder) {
    std::vector<std::string> points;
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return points;
    char* line = nullptr;
    size_t size = 0;
    while (::getline(&line, &size, table) > 0) {
        char point[4096];
        if (std::sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1)
            continue;
        // The table escapes spaces, tabs, new lines and backslashes as \ooo.
        std::string decoded;
        for (const char* c = point; *c; ++c) {
            if (c[0] == '\\' && c[1] >= '0' && c[1] <= '7' && c[2] && c[3]) {
                decoded += char((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
                c += 3;
            } else {
                decoded += *c;
            }
        }
        if (decoded.size() > folder.size() && decoded.compare(0, folder.size(), folder) == 0 &&
            decoded[folder.size()] == '/')
            points.push_back(decoded);
    }
    std::free(line);
    std::fclose(table);
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return points;
}

// Detaches a mount the test left: directly where this user may (root), else with
// fusermount3 (a file system in user space of the user's own).
void detach(const std::string& point) {
    if (::umount2(point.c_str(), MNT_DETACH) == 0)
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execlp("fusermount3", "fusermount3", "-u", "-z", point.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0)
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// Whether the folder `name` in `dir` is where something is mounted (a bind mount of
// the same file system as well).
bool mountRoot(int dir, const std::string& name) {
    struct statx info {};
    return ::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) == 0 &&
           (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Removes what is in the folder `at` (open as `dir`), opening folders a test closed
// (mode 000) and never crossing into another file system.
bool removeContents(int dir, dev_t device, const std::string& at) {
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return false;
    }
    bool all = true;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            all = errno == ENOENT && all;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (info.st_dev != device || mountRoot(dir, name)) {
                say("left in place, still mounted: " + at + "/" + name);
                all = false;
                continue;
            }
            if ((info.st_mode & 0700) != 0700)
                ::fchmodat(dir, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
            const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0 || !removeContents(inner, device, at + "/" + name)) {
                all = false;
                continue;
            }
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                all = false;
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            all = false;
        }
    }
    ::closedir(listing);
    return all;
}

bool removeFolder(const std::string& folder) {
    for (const std::string& point : mountsInside(folder))
        detach(point);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlink(folder.c_str()) == 0;
    ::fchmodat(AT_FDCWD, folder.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool emptied = removeContents(dir, info.st_dev, folder);
    if (::rmdir(folder.c_str()) == 0)
        return true;
    if (emptied)
        say("cannot remove " + folder + ": " + std::strerror(errno));
    return false;
}

// Ends this program as the test ended: with its status, or by its signal (without
// a core of this program's own).
[[noreturn]] void endAs(int status) {
    if (WIFEXITED(status))
        std::exit(WEXITSTATUS(status));
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGABRT;
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::exit(128 + signal);
}

bool keepFolders() {
    const char* keep = std::getenv("OMBRIX_TEST_KEEP_FOLDERS");
    return keep && std::strcmp(keep, "1") == 0;
}

// A lock on a folder (`how`: LOCK_SH, LOCK_EX, with LOCK_NB or not), held as long as
// the returned descriptor is open; -1 when not taken.
int lockFolder(const std::string& path, int how) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result;
    do
        result = ::flock(fd, how);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The run's end: every test folder nobody holds, then the lock files of the tests'
// turns and the run's folder itself once no test of it runs.
int removeRun(const std::string& runFolder) {
    if (keepFolders()) {
        say("the run's folder is kept: " + runFolder);
        return 0;
    }
    const int run = lockFolder(runFolder, LOCK_EX);
    if (run < 0)
        return errno == ENOENT ? 0 : 1;
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(runFolder.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    bool busy = false, failed = false;
    for (const std::string& name : names) {
        const std::string path = runFolder + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        const int held = lockFolder(path, LOCK_EX | LOCK_NB);
        if (held < 0) {
            busy = busy || errno == EWOULDBLOCK;
            continue;
        }
        failed = !removeFolder(path) || failed;
        ::close(held);
    }
    if (!busy && !failed)
        failed = !removeFolder(runFolder);
    ::close(run);
    return failed ? 1 : 0;
}

int runTest(const std::string& runFolder, char** program) {
    // Made and locked while the run's end waits: it never takes a folder being made.
    // (The end of another run may have removed the run's folder meanwhile: made again.)
    int run = -1;
    for (int attempt = 0; run < 0 && attempt < 5; ++attempt) {
        if (!privateFolder(runFolder))
            cannot("the run's folder " + runFolder);
        run = lockFolder(runFolder, LOCK_SH);
        struct stat locked {
        }, named{};
        if (run >= 0 && (::fstat(run, &locked) != 0 || ::stat(runFolder.c_str(), &named) != 0 ||
                         locked.st_ino != named.st_ino || locked.st_dev != named.st_dev)) {
            ::close(run);
            run = -1;
        }
    }
    if (run < 0)
        cannot("the run's folder " + runFolder);
    std::string folder = runFolder + "/XXXXXX";
    if (!::mkdtemp(folder.data()))
        cannot("a folder in " + runFolder);
    // Held until the folder is removed: the run's end leaves it alone meanwhile.
    const int held = lockFolder(folder, LOCK_EX);
    if (held < 0)
        cannot(folder);
    ::close(run);
    const std::string temp = folder + "/tmp", runtime = folder + "/run", home = folder + "/home";
    for (const std::string& path : {temp, runtime, home})
        if (!privateFolder(path))
            cannot(path);
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("OMBRIX_TEST_FOLDER", folder.c_str(), 1);
    ::setenv("OMBRIX_TEST_RUN_FOLDER", runFolder.c_str(), 1);

    // What the test's processes leave running comes back here, not to init.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        cannot("reaper");
    // Passed on to the test; the test itself starts with the dispositions this
    // program was given (SIGHUP ignored under nohup, say).
    constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    struct sigaction passOn {};
    passOn.sa_handler = forward;
    sigemptyset(&passOn.sa_mask);
    struct sigaction given[std::size(kPassedOn)]{};
    // Held back until the test's group exists: a signal that comes meanwhile is
    // passed on, not lost.
    sigset_t passed, mask;
    sigemptyset(&passed);
    for (const int signal : kPassedOn)
        sigaddset(&passed, signal);
    ::sigprocmask(SIG_BLOCK, &passed, &mask);
    for (std::size_t i = 0; i < std::size(kPassedOn); ++i)
        ::sigaction(kPassedOn[i], &passOn, &given[i]);

    const pid_t pid = ::fork();
    if (pid < 0)
        cannot("fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        for (std::size_t i = 0; i < std::size(kPassedOn); ++i)
            ::sigaction(kPassedOn[i], &given[i], nullptr);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        // Its own group is not the terminal's: a read there would stop it.
        if (::isatty(STDIN_FILENO)) {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0)
                ::dup2(null, STDIN_FILENO);
        }
        ::execvp(program[0], program);
        say(std::string(program[0]) + ": " + std::strerror(errno));
        ::_exit(127);
    }
    // (Made here too: the group exists before a signal may be passed on to it.)
    ::setpgid(pid, pid);
    child = pid;
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = W_EXITCODE(kCannot, 0);
            break;
        }
    }
    child = 0;
    endLeftovers();
    if (keepFolders())
        say("the test's folder is kept: " + folder);
    else
        removeFolder(folder);
    ::close(held);
    // The run's folder goes with the last test when it is empty and no test holds it
    // (a run that ends without its end: a listing of the tests, an interrupted run).
    if (!keepFolders()) {
        const int last = lockFolder(runFolder, LOCK_EX | LOCK_NB);
        if (last >= 0) {
            ::rmdir(runFolder.c_str());
            ::close(last);
        }
    }
    endAs(status);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--remove") == 0)
        return removeRun(resolved(argv[2]));
    if (argc >= 3 && argv[1][0] == '/')
        return runTest(resolved(argv[1]), argv + 2);
    std::fputs("usage: ombrix_test_folders RUN_FOLDER PROGRAM [ARGUMENTS…] | --remove RUN_FOLDER\n", stderr);
    return 2;
}
