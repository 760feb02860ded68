// A user namespace of the tests' own, for what an ordinary user may do only in one:
// mount a small file system (support/ScratchMount.h), or look into a process that
// made itself non-dumpable (the decoder worker). Inside, the user who started it is
// root, and no other user is mapped; it is a program of its own, so that a test
// program with many threads never has to enter a namespace itself.
//
//   ombrix_test_namespace mount DIR BYTES
//     Mounts a tmpfs of BYTES bytes on DIR in a mount namespace of its own and says
//     "mounted" on its standard output, then reads orders on its standard input:
//     "ro" and "rw" make it read-only or writable again, answered "ok" or why not.
//     It ends, and the file system with it, when its standard input closes or its
//     parent ends. The parent reaches the file system through /proc/<pid>/root/DIR.
//
//   ombrix_test_namespace run PROGRAM [ARGUMENTS…]
//     Runs PROGRAM in its place (same pid, same parent) as the same user without any
//     capability: the namespace's root is given none (no-root securebits, an empty
//     bounding set), so PROGRAM and what it starts are as unprivileged as the user
//     outside. Whoever owns the namespace outside holds every capability over it,
//     CAP_SYS_PTRACE among them: the parent may read the /proc files of a process
//     started in it even once that process has made itself non-dumpable.
//
// What keeps it from making the namespace, mounting the file system or giving up
// the capabilities is said on the standard error, and it ends with status 125.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kCannot = 125;

[[noreturn]] void cannot(const char* what) {
    std::fprintf(stderr, "ombrix_test_namespace: %s: %s\n", what, std::strerror(errno));
    std::exit(kCannot);
}

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// A user namespace where this user is root, and nobody else is anybody.
void enterUserNamespace(int extra) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | extra) != 0)
        cannot("unshare");
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        cannot("the namespace's map");
}

int mountAndServe(const char* dir, const char* bytes) {
    enterUserNamespace(CLONE_NEWNS);
    // Nothing mounted here is seen outside, nor anything later mounted outside here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        cannot("private mounts");
    const std::string options = std::string("size=") + bytes + ",mode=0700";
    if (::mount("tmpfs", dir, "tmpfs", 0, options.c_str()) != 0)
        cannot("mount");
    std::puts("mounted");
    std::fflush(stdout);
    char order[64];
    while (std::fgets(order, sizeof(order), stdin)) {
        unsigned long flags = MS_REMOUNT;
        if (std::strncmp(order, "ro", 2) == 0)
            flags |= MS_RDONLY;
        else if (std::strncmp(order, "rw", 2) != 0)
            continue;
        std::puts(::mount("tmpfs", dir, "tmpfs", flags, nullptr) == 0 ? "ok" : std::strerror(errno));
        std::fflush(stdout);
    }
    return 0;
}

int runBare(char** program) {
    enterUserNamespace(0);
    // Root of the namespace by number only: no capability now, none at the exec.
    if (::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED) != 0)
        cannot("securebits");
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        cannot("ambient capabilities");
    for (int cap = 0; cap <= 63; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap) != 0 && errno != EINVAL)
            cannot("bounding set");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0)
        cannot("capset");
    ::execvp(program[0], program);
    std::fprintf(stderr, "ombrix_test_namespace: %s: %s\n", program[0], std::strerror(errno));
    return 127;
}

} // namespace

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc == 4 && std::strcmp(argv[1], "mount") == 0)
        return mountAndServe(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0)
        return runBare(argv + 2);
    std::fputs("usage: ombrix_test_namespace mount DIR BYTES | run PROGRAM [ARGUMENTS…]\n", stderr);
    return 2;
}
