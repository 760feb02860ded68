// The server of the tests' FUSE file system (support/TestFuse.h), a program of its
// own: its parent, a test program with many threads, starts it with posix_spawn, so
// that it never begins life holding a lock that one of those threads held at a fork
// (the sanitizers' allocator's, say).
//
//   ombrix_test_fuse MOUNT-POINT FS-NAME SERIALISED(0|1) PARENT-PID
//
// Descriptors 3, 4 and 5 as support/TestFuseControl.h says. It serves until it is
// killed, and never outlives its parent (PR_SET_PDEATHSIG). What fails before the
// mount is said on the standard error, and the program ends with status 1.
#include "support/TestFuseControl.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// Must be defined before fuse_lowlevel.h is included, since the header picks the API level it
// declares from it.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using Op = TestFuse::Op;

// ---- The tree ---------------------------------------------------------------------

struct Node {
    // The component's bytes as the kernel sees them, from QFile::encodeName; the key under which
    // the parent lists it.
    std::string name;
    // The root's parent is itself, which readdir reports as "..".
    fuse_ino_t parent = FUSE_ROOT_ID;
    bool folder = true;
    // Used only by files: folders keep it empty, and stat reports its length as st_size.
    std::string content;
    // Ordered by name, so readdir lists children in byte order of their names.
    std::map<std::string, fuse_ino_t> children;
};

struct Tree {
    // Nodes are only ever appended, never removed, so an inode number stays valid for the server's
    // life.
    std::vector<Node> nodes; // inode n at n - 1; the root is FUSE_ROOT_ID (1)

    // The default Node is a folder whose parent is FUSE_ROOT_ID, so the root lands at index 0 and
    // is its own parent.
    Tree() { nodes.push_back(Node{}); }

    // Null for inode 0 and for any number past the last node.
    Node* at(fuse_ino_t ino) { return ino >= 1 && ino <= nodes.size() ? &nodes[ino - 1] : nullptr; }

    // Walks the path one component at a time, reusing nodes that exist and appending those that
    // don't, and returns the last one's inode. On a fresh tree, "a/b/c.txt" as a file makes a (2),
    // b (3) and c.txt (4) with the content. A path whose nodes already exist changes nothing, not
    // even kind or content. An empty path returns the root.
    fuse_ino_t add(const QString& path, bool folder, const QByteArray& content) {
        fuse_ino_t current = FUSE_ROOT_ID;
        const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (int i = 0; i < parts.size(); ++i) {
            const std::string name = QFile::encodeName(parts[i]).toStdString();
            const bool last = i == parts.size() - 1;
            auto found = at(current)->children.find(name);
            if (found != at(current)->children.end()) {
                current = found->second;
                continue;
            }
            Node node;
            node.name = name;
            node.parent = current;
            // Every component before the last is a folder, whatever the caller asked for.
            node.folder = !last || folder;
            if (last && !folder)
                node.content = content.toStdString();
            // push_back may move the vector, so at(current) is looked up again below rather than
            // kept as a pointer from before.
            nodes.push_back(std::move(node));
            const fuse_ino_t made = nodes.size();
            at(current)->children.emplace(name, made);
            current = made;
        }
        return current;
    }

    // Added to every inode number reported to the kernel, and to the parent in onLookup's failure
    // test; the tree's own numbering does not use it. With an offset of 1000, inode 2 is reported
    // as 1002.
    std::int64_t inodeOffset = 0;

    // Callers pass only inodes that at() resolves, since the node is dereferenced unchecked.
    void stat(fuse_ino_t ino, struct stat& info) {
        info = {};
        const Node* node = at(ino);
        info.st_ino = ino + static_cast<fuse_ino_t>(inodeOffset);
        info.st_uid = ::getuid();
        info.st_gid = ::getgid();
        // A fixed modification time, so each stat of a node gives the same answer.
        info.st_mtime = 1700000000;
        if (node->folder) {
            info.st_mode = S_IFDIR | 0755;
            // Always 2 for a folder, however many subfolders it has.
            info.st_nlink = 2;
        } else {
            info.st_mode = S_IFREG | 0644;
            info.st_nlink = 1;
            info.st_size = static_cast<off_t>(node->content.size());
        }
    }
};

// ---- The server, in the child process ---------------------------------------------

struct Server {
    // Filled before serve() starts, then only read, so the callbacks and the answering thread
    // share it without a lock.
    Tree tree;
    // Points into the memory shared with the parent: the counts and settings read and written here
    // are the parent's too.
    TestFuse::Control* control = nullptr;
    bool serialised = false;
    // A fixed seed, so the random delays come in the same order on every run.
    std::mt19937 random{42};

    // Guards due and heldListings, which answer() and answerDue() both touch.
    std::mutex mutex;
    std::condition_variable wake;
    // Replies waiting for their time, earliest first; a multimap, so two replies due at the same
    // instant are both kept, in the order they came.
    std::multimap<Clock::time_point, std::function<void()>> due;
    // Readdir replies kept back while control.held is set; answerDue moves them to due once it is
    // cleared.
    std::vector<std::function<void()>> heldListings;
};
// The callbacks get no user data (the session is made with nullptr), so they reach the server
// through this pointer.
Server* server = nullptr;

// A one-shot slow delay goes first: when slowMs is positive and slowKind names this kind, or
// Op::Count for any kind, it is taken with exchange(0), so only one call gets it even if two race
// for it. Otherwise the delay is drawn uniformly from [delayMs, maxDelayMs] when the range is not
// empty, for example 10 to 30 ms inclusive, or is delayMs itself.
std::chrono::milliseconds delayOf(Op kind) {
    TestFuse::Control& control = *server->control;
    const int slowKind = control.slowKind.load();
    if (control.slowMs.load() > 0 &&
        (slowKind == static_cast<int>(Op::Count) || slowKind == static_cast<int>(kind))) {
        const std::int64_t slow = control.slowMs.exchange(0);
        if (slow > 0)
            return std::chrono::milliseconds(slow);
    }
    const std::int64_t low = control.delayMs.load();
    const std::int64_t high = control.maxDelayMs.load();
    if (high > low)
        return std::chrono::milliseconds(
            std::uniform_int_distribution<std::int64_t>(low, high)(server->random));
    return std::chrono::milliseconds(low);
}

// Answers a call after its delay: at once on this thread for a serialised server
// (the next call is read after it), otherwise from the answering thread. A hung
// server answers nothing, ever.
void answer(Op kind, std::function<void()> reply, bool listing = false) {
    TestFuse::Control& control = *server->control;
    // Counted before the hung test, so the parent sees calls arriving, and pending never falls,
    // while the server is hung.
    ++control.calls[static_cast<int>(kind)];
    ++control.pending;
    if (control.hung)
        return;
    // Only listings can be held, and they wait with no delay drawn yet; once released they are
    // answered at once.
    if (listing && control.held) {
        const std::lock_guard lock(server->mutex);
        server->heldListings.push_back(std::move(reply));
        return;
    }
    const std::chrono::milliseconds delay = delayOf(kind);
    // A serialised server sleeps on the loop's own thread, so the kernel's next call is not read
    // until this one is answered.
    if (server->serialised) {
        const Clock::time_point until = Clock::now() + delay;
        // Sleeps in steps of at most 5 ms, so a hang set during the delay is seen within 5 ms and
        // the reply is dropped.
        while (Clock::now() < until && !control.hung)
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 5ms));
        if (control.hung)
            return;
        reply();
        --control.pending;
        return;
    }
    // A parallel server queues the reply and returns, leaving the loop free to read the next call.
    const std::lock_guard lock(server->mutex);
    server->due.emplace(Clock::now() + delay, std::move(reply));
    server->wake.notify_one();
}

// The answering thread of a parallel server, which also lets held listings go.
void answerDue() {
    TestFuse::Control& control = *server->control;
    // Held only while due and heldListings are touched, not while replies are sent.
    std::unique_lock lock(server->mutex);
    while (true) {
        // Released listings are due now, so they go out on this pass, in the order they were held.
        if (!control.held && !server->heldListings.empty()) {
            for (std::function<void()>& reply : server->heldListings)
                server->due.emplace(Clock::now(), std::move(reply));
            server->heldListings.clear();
        }
        // Waits until the earliest reply is due but never longer than 5 ms, so a release or a hang
        // is noticed even when nothing is queued. With a reply due in 2 ms it wakes in 2 ms; with
        // none, in 5 ms.
        const Clock::time_point next = server->due.empty()
                                           ? Clock::now() + 5ms
                                           : std::min(server->due.begin()->first, Clock::now() + 5ms);
        server->wake.wait_until(lock, next);
        std::vector<std::function<void()>> ready;
        const Clock::time_point now = Clock::now();
        // Takes out every reply whose time has come, in order of time.
        while (!server->due.empty() && server->due.begin()->first <= now) {
            ready.push_back(std::move(server->due.begin()->second));
            server->due.erase(server->due.begin());
        }
        // Replies taken out while hung are dropped for good, not put back.
        if (control.hung)
            continue; // never answered
        // Unlocked while replying, so answer() can queue more replies meanwhile.
        lock.unlock();
        for (std::function<void()>& reply : ready) {
            reply();
            --control.pending;
        }
        lock.lock();
    }
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // A nonzero lookupsFailIn names a folder by the inode number the kernel sees (offset
    // included); every lookup in it fails with lookupError, before the name is looked at.
    const std::int64_t failIn = server->control->lookupsFailIn.load();
    if (failIn != 0 && static_cast<std::int64_t>(parent) + server->tree.inodeOffset == failIn) {
        const int error = server->control->lookupError.load();
        answer(Op::Lookup, [req, error] { fuse_reply_err(req, error); });
        return;
    }
    const Node* folder = server->tree.at(parent);
    // An ino left at 0 marks a name that was not found, which the reply turns into ENOENT.
    fuse_entry_param entry{};
    if (folder) {
        const auto found = folder->children.find(name);
        if (found != folder->children.end()) {
            entry.ino = found->second;
            server->tree.stat(entry.ino, entry.attr);
        }
    }
    answer(Op::Lookup, [req, entry] {
        if (entry.ino == 0)
            fuse_reply_err(req, ENOENT);
        else
            fuse_reply_entry(req, &entry); // time-outs 0: nothing cached
    });
}

// The attributes are taken now but sent after the delay, so the reply carries them by value.
void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat info {};
    const bool known = server->tree.at(ino) != nullptr;
    if (known)
        server->tree.stat(ino, info);
    answer(Op::Getattr, [req, info, known] {
        if (known)
            fuse_reply_attr(req, &info, 0);
        else
            fuse_reply_err(req, ENOENT);
    });
}

void onOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // ENOENT for an unknown inode, ENOTDIR for a file.
    const Node* node = server->tree.at(ino);
    const int error = !node ? ENOENT : !node->folder ? ENOTDIR : 0;
    // The reply may run after this callback has returned, so it carries its own copy of fi rather
    // than the pointer.
    fuse_file_info info = *fi;
    // Neither listings nor open folders are cached, so each listing reaches this server.
    info.cache_readdir = 0;
    info.keep_cache = 0;
    answer(Op::Opendir, [req, info, error] {
        if (error)
            fuse_reply_err(req, error);
        else
            fuse_reply_open(req, &info);
    });
}

// offset is the index of the next entry to list, and each entry is added with i + 1 as its own
// offset, so a later call resumes right after the last one that fitted. An unknown inode or a file
// gives an empty buffer: the end of the listing.
void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    Node* node = server->tree.at(ino);
    std::string buffer(size, '\0');
    size_t used = 0;
    // A listing that fails after so many entries: with an error, or the server gone.
    const std::int64_t failsAfter = server->control->listingFailsAfter.load();
    // A negative listingFailsAfter turns this off. With 3, the first call lists ".", "..", and the
    // first child (indices 0 to 2); the call at offset 3 fails. It ends the process instead when
    // listingError is 0.
    if (failsAfter >= 0 && offset >= failsAfter) {
        const int error = server->control->listingError.load();
        if (error == 0)
            ::_exit(0); // gone mid-listing: the kernel fails what is pending (ENOTCONN)
        // Passed as a listing, so a failing listing can be held back like any other.
        answer(
            Op::Readdir, [req, error] { fuse_reply_err(req, error); }, true);
        return;
    }
    if (node && node->folder) {
        // "." and ".." first, then the children in name order: the order that offsets count in.
        std::vector<std::pair<std::string, fuse_ino_t>> entries{{".", ino}, {"..", node->parent}};
        for (const auto& [name, child] : node->children)
            entries.emplace_back(name, child);
        // The listing stops at listingFailsAfter, so the call that fails is the one made at that
        // offset.
        const off_t end = failsAfter >= 0 ? std::min<off_t>(failsAfter, static_cast<off_t>(entries.size()))
                                          : static_cast<off_t>(entries.size());
        for (off_t i = offset; i < end; ++i) {
            struct stat info {};
            server->tree.stat(entries[i].second, info);
            if (server->control->typesUnknown)
                info.st_mode = 0; // DT_UNKNOWN
            const char* name = entries[i].first.c_str();
            // With no buffer, fuse_add_direntry only returns the room the entry would take, which
            // is checked before anything is written.
            const size_t entry = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
            // Entries that do not fit are left for a later call, at the offset of the first one
            // left out.
            if (used + entry > size)
                break;
            fuse_add_direntry(req, buffer.data() + used, size - used, name, &info, i + 1);
            used += entry;
        }
    }
    buffer.resize(used);
    answer(
        Op::Readdir, [req, buffer] { fuse_reply_buf(req, buffer.data(), buffer.size()); }, true);
}

void onReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    answer(Op::Releasedir, [req] { fuse_reply_err(req, 0); });
}

void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const Node* node = server->tree.at(ino);
    // Only read-only opens of files succeed: EISDIR for a folder, EACCES for any write access.
    const int error = !node                                 ? ENOENT
                      : node->folder                        ? EISDIR
                      : (fi->flags & O_ACCMODE) != O_RDONLY ? EACCES
                                                            : 0;
    fuse_file_info info = *fi;
    info.direct_io = 1; // no page cache: every read reaches us
    info.keep_cache = 0;
    answer(Op::Open, [req, info, error] {
        if (error)
            fuse_reply_err(req, error);
        else
            fuse_reply_open(req, &info);
    });
}

// The piece is taken now and sent after the delay.
void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    const Node* node = server->tree.at(ino);
    std::string piece;
    // An offset at or past the end gives an empty reply, which is end of file; substr cuts the
    // size to what is left. For "hello" at offset 3 with size 10, the reply is "lo".
    if (node && !node->folder && offset < static_cast<off_t>(node->content.size()))
        piece = node->content.substr(static_cast<size_t>(offset), size);
    answer(Op::Read, [req, piece] { fuse_reply_buf(req, piece.data(), piece.size()); });
}

// Always succeeds: nothing is written, so there is nothing to flush.
void onFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    answer(Op::Flush, [req] { fuse_reply_err(req, 0); });
}

void onRelease(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    answer(Op::Release, [req] { fuse_reply_err(req, 0); });
}

// Fixed figures: 4096-byte blocks, 2^20 of them with half free, and 2^16 inodes with half free.
void onStatfs(fuse_req_t req, fuse_ino_t) {
    answer(Op::Statfs, [req] {
        struct statvfs info {};
        info.f_bsize = 4096;
        info.f_frsize = 4096;
        info.f_blocks = 1 << 20;
        info.f_bfree = 1 << 19;
        info.f_bavail = 1 << 19;
        info.f_files = 1 << 16;
        info.f_ffree = 1 << 15;
        info.f_namemax = 255;
        fuse_reply_statfs(req, &info);
    });
}

// Grants every access asked; permissions come from the modes that stat reports.
void onAccess(fuse_req_t req, fuse_ino_t, int) {
    answer(Op::Access, [req] { fuse_reply_err(req, 0); });
}

// _exit skips static destructors and atexit handlers; stderr is flushed first because _exit does
// not flush stdio.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "ombrix_test_fuse: %s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

// The whole of a descriptor, from its start.
std::string readAll(int fd) {
    std::string bytes;
    char chunk[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(std::string("cannot read the tree: ") + std::strerror(errno));
        if (n == 0)
            return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
        at += n;
    }
}

// Reads a number of the machine's own byte order from position at and advances past it; memcpy
// allows any alignment. Every advance is checked, so at never passes bytes.size() and the
// subtraction cannot wrap.
template <typename Number> Number take(const std::string& bytes, size_t& at) {
    Number value{};
    if (bytes.size() - at < sizeof value)
        fail("the tree is cut short");
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

std::string takeBytes(const std::string& bytes, size_t& at, size_t size) {
    if (bytes.size() - at < size)
        fail("the tree is cut short");
    std::string piece = bytes.substr(at, size);
    at += size;
    return piece;
}

// Each entry is a kind byte, 'f' or 'd', then a 32-bit path length and the path; a file adds a
// 64-bit content length and the content. Folders named in a path are made as they are met, so
// entries need no order. An empty file list leaves only the root.
void readTree(Tree& tree) {
    const std::string bytes = readAll(TestFuseServer::kTreeFd);
    for (size_t at = 0; at < bytes.size();) {
        const char kind = take<char>(bytes, at);
        // The path is decoded as UTF-8 here, then encoded again with QFile::encodeName in
        // Tree::add.
        const QString path = QString::fromStdString(takeBytes(bytes, at, take<std::uint32_t>(bytes, at)));
        if (kind == 'f') {
            const std::string content = takeBytes(bytes, at, take<std::uint64_t>(bytes, at));
            tree.add(path, false, QByteArray::fromStdString(content));
        } else if (kind == 'd') {
            tree.add(path, true, {});
        } else {
            fail("the tree holds an entry of an unknown kind");
        }
    }
}

[[noreturn]] void serve(const char* mountPoint, const std::string& fsName) {
    fuse_lowlevel_ops ops{};
    ops.lookup = onLookup;
    ops.getattr = onGetattr;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.releasedir = onReleasedir;
    ops.open = onOpen;
    ops.read = onRead;
    ops.flush = onFlush;
    ops.release = onRelease;
    ops.statfs = onStatfs;
    ops.access = onAccess;
    // fuse_args wants writable char*, so the arguments live in strings of this frame; serve never
    // returns, so they outlive the session.
    std::string program = "testfuse";
    std::string option = "-o";
    std::string name = "fsname=" + fsName;
    char* argv[] = {program.data(), option.data(), name.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!session)
        fail("fuse_session_new failed");
    // Mounted before the answering thread starts and before the ready byte is sent, so the parent
    // goes on only once the mount exists.
    if (fuse_session_mount(session, mountPoint) != 0)
        fail(std::string("cannot mount the file system at ") + mountPoint);
    // Runs for the life of the process; a serialised server never queues replies to it.
    std::thread(answerDue).detach();
    // The parent waits for this byte; the descriptor is closed once it is sent.
    const char byte = 1;
    if (::write(TestFuseServer::kReadyFd, &byte, 1) != 1)
        fail("cannot say that the file system is mounted");
    ::close(TestFuseServer::kReadyFd);
    fuse_session_loop(session); // one call read at a time
    ::_exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        fail("usage: ombrix_test_fuse MOUNT-POINT FS-NAME SERIALISED PARENT-PID");
    // Never outlives the test that started it (asked before the parent is looked
    // at: a parent gone already is seen below).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl, this process has been given another parent, so the pids
    // differ.
    if (::getppid() != static_cast<pid_t>(std::atoll(argv[4])))
        fail("the test that started this server has ended");
    // The control block the parent set up, shared both ways: settings come in, counts go out.
    void* shared = ::mmap(nullptr, sizeof(TestFuse::Control), PROT_READ | PROT_WRITE, MAP_SHARED,
                          TestFuseServer::kControlFd, 0);
    if (shared == MAP_FAILED)
        fail(std::string("cannot map the shared counts: ") + std::strerror(errno));
    // Static, so the object outlives this function's frame for the callbacks and the detached
    // thread that reach it through server.
    static Server made;
    made.control = static_cast<TestFuse::Control*>(shared);
    made.serialised = std::strcmp(argv[3], "1") == 0;
    // Read once, before the tree is built; a later change in the control is not seen.
    made.tree.inodeOffset = made.control->inodeOffset.load();
    readTree(made.tree);
    // Set only after the tree is read and before serve, so no callback can see a half-built tree.
    server = &made;
    serve(argv[1], argv[2]);
}
