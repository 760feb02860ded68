/*
 * Opens and reads files below a shared folder through descriptors, never through absolute paths.
 * SharedTree::open() checks and normalises a relative path, then tries one openat2 call confined
 * beneath the root descriptor with links refused. When that call meets a link, or a kernel that
 * cannot do it, walk() resolves the path one component at a time, following each link only while
 * its target stays inside the root. FolderReader lists a folder with raw getdents64 and keeps the
 * errno of a failed read, which FolderReadFailed and SharedPaths::failureReason() turn into French
 * text. Blocking calls are announced to ShareWork through checkWanted() and callReturned().
 */
#include "content/SharedTree.h"

#include "platform/Localization.h"
#include "platform/ShareWork.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Closes whatever this object held before taking over other's descriptor; the self check keeps a
// self-move from closing the descriptor it is about to keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

namespace SharedPaths {

// Counts U+007F and everything below U+0020, NUL and newline included.
bool hasControlCharacters(QStringView text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    return false;
}

// char may be signed, so the cast makes bytes 0x80 and above compare as large values instead of
// negative ones below 0x20.
bool hasControlCharacters(QByteArrayView bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Rejects "." and ".." together with every other hidden name.
bool isVisibleName(QByteArrayView name) {
    return !name.isEmpty() && name.front() != '.' && !name.contains('/') && !hasControlCharacters(name);
}

// Unlike SharedTree::open(), this keeps "." in the result, while ".." or any other dotted
// component refuses the whole path. For example, "a/./b" gives a, ., b, and "a/../b" gives
// nothing.
std::optional<QStringList> components(const QString& relative) {
    if (relative.startsWith(QLatin1Char('/')) || hasControlCharacters(relative))
        return std::nullopt;
    const QStringList pieces = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces)
        if (piece.startsWith(QLatin1Char('.')) && piece != QLatin1String("."))
            return std::nullopt;
    return pieces;
}

// Uses a stateless decoder so each call starts fresh. Any invalid sequence switches the whole name
// to Latin-1, so bytes 0x63 0xE9 show as "cé".
QString displayName(QByteArrayView native) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(native);
    if (!decoder.hasError())
        return text;
    return QString::fromLatin1(native);
}

// Errors about one entry, and 0, answer false. Everything else, EIO or ETIMEDOUT for example,
// means the folder may not have been seen whole.
bool isFileSystemFailure(int error) {
    switch (error) {
    case 0:
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EXDEV:
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
        return false;
    default:
        return true;
    }
}

// An unlisted errno shows its number: ENOSPC gives "erreur 28" on Linux.
QString failureReason(int error) {
    switch (error) {
    case EIO:
    case EREMOTEIO:
        return loc("erreur d'entrée-sortie");
    case ENOTCONN:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOLINK:
        return loc("connexion au serveur perdue");
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
        return loc("le serveur ne répond plus");
    case ESTALE:
    case ENODEV:
    case ENXIO:
        return loc("le volume n'est plus monté");
    case EACCES:
    case EPERM:
        return loc("accès refusé");
    default:
        return loc("erreur %1").arg(error);
    }
}

// A link as long as the buffer may have been cut, and a target not starting with '/' (an anonymous
// inode, say) is not a path; both give empty, which openRoot() refuses.
QByteArray realPathOf(int fd) {
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    QByteArray buffer(PATH_MAX + 1, Qt::Uninitialized);
    const ssize_t size = ::readlink(link.constData(), buffer.data(), static_cast<size_t>(buffer.size()));
    if (size <= 0 || size >= buffer.size())
        return {};
    buffer.truncate(size);
    return buffer.startsWith('/') ? buffer : QByteArray();
}

// Names the /proc link, not the resolved path, so the reader opens this very file even if it was
// renamed or replaced since.
QString descriptorPath(int fd) {
    return QStringLiteral("/proc/self/fd/") + QString::number(fd);
}

} // namespace SharedPaths

namespace {

// The most links walk() follows for one path; beyond it the walk answers ELOOP.
constexpr int kMaxLinks = 40;
// Never wait on a FIFO or a device while opening, never take a terminal.
// (A descriptor that only names a place takes no other flag.)
int extraFlags(int flags) {
    return (flags & O_PATH) ? O_CLOEXEC : O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
}

// An empty name reads the link that an O_PATH descriptor of a link refers to. A result that fills
// the buffer may be cut and counts as unreadable.
QByteArray readLink(int directory, const char* name) {
    QByteArray buffer(PATH_MAX + 1, Qt::Uninitialized);
    const ssize_t size = ::readlinkat(directory, name, buffer.data(), static_cast<size_t>(buffer.size()));
    if (size < 0 || size >= buffer.size())
        return {};
    buffer.truncate(size);
    return buffer;
}

// An O_PATH open without following yields a descriptor of the link itself, which fstat reports as
// S_IFLNK.
bool isLink(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

// The 32 KiB buffer takes many records per getdents64 call, so a slow share answers fewer calls.
FolderReader::FolderReader(UniqueFd folder)
    : folder_(std::move(folder))
    , buffer_(32768, Qt::Uninitialized) {}

// Refills the buffer only when its records are used up. Once ended_ is set, every later call gives
// nothing without touching the descriptor again.
std::optional<FolderReader::Entry> FolderReader::next() {
    if (offset_ >= size_) {
        if (ended_)
            return std::nullopt;
        if (!folder_.valid()) {
            ended_ = true;
            error_ = EBADF;
            return std::nullopt;
        }
        ssize_t got = -1;
        // A read interrupted by a signal is retried instead of being taken as the folder's end.
        do
            got = ::getdents64(folder_.get(), buffer_.data(), size_t(buffer_.size()));
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
            ended_ = true;
            // Zero bytes is the end of the folder (error_ 0); a negative count keeps errno, so a
            // failed read is never mistaken for a finished folder.
            error_ = got < 0 ? errno : 0;
            return std::nullopt;
        }
        size_ = got;
        offset_ = 0;
    }
    // Records vary in length and d_reclen steps to the next one. The name points into buffer_,
    // which the next refill overwrites.
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.constData() + offset_);
    offset_ += record->d_reclen;
    return Entry{record->d_name, record->d_type, record->d_ino};
}

// shared_ picks the wording for a shared folder or for the program's own folder; the reason comes
// from failureReason().
QString FolderReadFailed::description() const {
    return shared_ ? loc("Le dossier partagé « %1 » n'a pas pu être lu jusqu'au bout (%2).")
                         .arg(folder_, SharedPaths::failureReason(error_))
                   : loc("Le dossier « %1 » n'a pas pu être lu jusqu'au bout (%2).")
                         .arg(folder_, SharedPaths::failureReason(error_));
}

QString FolderReadFailed::detail() const {
    return shared_ ? loc("le dossier partagé « %1 » n'a pas pu être lu jusqu'au bout (%2).")
                         .arg(folder_, SharedPaths::failureReason(error_))
                   : loc("le dossier « %1 » n'a pas pu être lu jusqu'au bout (%2).")
                         .arg(folder_, SharedPaths::failureReason(error_));
}

SharedTree::SharedTree(UniqueFd root, QByteArray rootPath)
    : root_(std::move(root))
    , rootPath_(std::move(rootPath)) {}

// Relative paths and control characters are refused before any call. O_NOFOLLOW makes a root that
// is itself a link fail, and the stored path is the resolved one that relativeOf() compares
// against.
std::shared_ptr<SharedTree> SharedTree::openRoot(const QByteArray& path) {
    if (!path.startsWith('/') || SharedPaths::hasControlCharacters(path))
        return nullptr;
    ShareWork::checkWanted();
    UniqueFd fd(::open(path.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ShareWork::callReturned();
    if (!fd.valid())
        return nullptr;
    QByteArray real = SharedPaths::realPathOf(fd.get());
    if (real.isEmpty())
        return nullptr;
    return std::make_shared<SharedTree>(std::move(fd), std::move(real));
}

QString SharedTree::rootDisplayPath() const {
    return SharedPaths::displayName(rootPath_);
}

// The comparison is textual only. With root "/srv/share", "/srv/share/a/b" gives "a/b",
// "/srv/shared" gives nothing, and the root itself gives "". The root "/" needs its own case
// because its path already ends in the separator.
std::optional<QByteArray> SharedTree::relativeOf(const QByteArray& absolute) const {
    if (absolute == rootPath_)
        return QByteArray();
    if (rootPath_ == "/")
        return absolute.startsWith('/') ? std::optional<QByteArray>(absolute.mid(1)) : std::nullopt;
    if (absolute.size() > rootPath_.size() && absolute.startsWith(rootPath_) &&
        absolute.at(rootPath_.size()) == '/')
        return absolute.mid(rootPath_.size() + 1);
    return std::nullopt;
}

// Empty and "." pieces are dropped and any other dotted piece gives EINVAL. For example, "a//./b/"
// becomes "a/b", while "a/.x" and "a/../b" are refused.
SharedTree::Opened SharedTree::open(const QByteArray& relative, int flags) const {
    Opened opened;
    if (relative.startsWith('/') || SharedPaths::hasControlCharacters(relative)) {
        opened.error = EINVAL;
        return opened;
    }
    QByteArrayList pieces;
    for (const QByteArray& piece : relative.split('/')) {
        if (piece.isEmpty() || piece == ".")
            continue;
        if (piece.startsWith('.')) {
            opened.error = EINVAL;
            return opened;
        }
        pieces.append(piece);
    }
    const QByteArray clean = pieces.join('/');
    // One call when nothing on the way is a link; the walk below otherwise.
    struct open_how how {};
    how.flags = static_cast<quint64>(flags | extraFlags(flags));
    // RESOLVE_NO_SYMLINKS makes this call fail rather than follow any link, and RESOLVE_BENEATH
    // keeps ".." and absolute targets from leaving the root. Every link is left to walk(), which
    // checks its target.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    ShareWork::checkWanted();
    const int fd = static_cast<int>(
        ::syscall(SYS_openat2, root_.get(), clean.isEmpty() ? "." : clean.constData(), &how, sizeof how));
    ShareWork::callReturned();
    if (fd >= 0) {
        opened.fd = UniqueFd(fd);
        // Without O_PATH the call refuses a final link, but with O_PATH it may open the link
        // itself. That descriptor is dropped and walk() resolves the link instead.
        if (!(flags & O_PATH) || !isLink(fd)) {
            opened.realRelative = clean;
            return opened;
        }
        opened.fd = UniqueFd();
    } else if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EXDEV &&
               errno != EAGAIN) {
        opened.error = errno;
        return opened;
    }
    return walk(clean, flags);
}

// folders is a stack of the descriptors entered below the root, with names holding their names,
// and pending holds the components still to resolve. A link's target is spliced in front of
// pending and walked from the link's own folder.
SharedTree::Opened SharedTree::walk(const QByteArray& relative, int flags) const {
    Opened opened;
    std::vector<UniqueFd> folders; // the folders entered below the root
    QByteArrayList names;
    std::deque<QByteArray> pending;
    for (const QByteArray& piece : relative.split('/'))
        if (!piece.isEmpty())
            pending.push_back(piece);
    int links = 0;

    // Puts a link's target in front of what is left to walk. False when it leads out.
    auto follow = [&](const QByteArray& target) -> bool {
        // Returns false on an empty target or on the 41st link followed through this path.
        if (target.isEmpty() || ++links > kMaxLinks)
            return false;
        QByteArray path = target;
        // An absolute target restarts from the root, hence the cleared stacks. With root
        // "/srv/share", a link to "/srv/share/x/y" continues as x, y, and a link to "/etc" gives
        // false.
        if (target.startsWith('/')) {
            const std::optional<QByteArray> inside = relativeOf(target);
            if (!inside)
                return false;
            folders.clear();
            names.clear();
            path = *inside;
        }
        const QByteArrayList parts = path.split('/');
        // Parts are pushed in reverse, so the target's first part ends up at the front.
        for (auto it = parts.crbegin(); it != parts.crend(); ++it)
            if (!it->isEmpty())
                pending.push_front(*it);
        return true;
    };
    auto current = [&] { return folders.empty() ? root_.get() : folders.back().get(); };

    while (!pending.empty()) {
        ShareWork::checkWanted();
        const QByteArray name = pending.front();
        pending.pop_front();
        if (name == ".")
            continue;
        // ".." pops a folder already entered, so it needs no kernel call and can never climb above
        // the root; names shrinks with it, keeping realRelative exact.
        if (name == "..") {
            if (folders.empty()) {
                opened.error = EXDEV; // above the root
                return opened;
            }
            folders.pop_back();
            names.removeLast();
            continue;
        }
        if (!SharedPaths::isVisibleName(name)) {
            opened.error = EXDEV; // a link through a hidden entry
            return opened;
        }
        // Every component but the last must be a folder or a link, opened O_PATH without
        // following, so nothing is entered before its type is checked.
        const bool last = pending.empty();
        if (!last) {
            UniqueFd step(::openat(current(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            ShareWork::callReturned();
            if (!step.valid()) {
                opened.error = errno;
                return opened;
            }
            struct stat info {};
            const bool stated = ::fstat(step.get(), &info) == 0;
            ShareWork::callReturned();
            if (!stated) {
                opened.error = errno;
                return opened;
            }
            // The link is not entered: readLink with an empty name reads step's own target, which
            // replaces it in pending.
            if (S_ISLNK(info.st_mode)) {
                if (!follow(readLink(step.get(), ""))) {
                    // follow() fails either on too many links (ELOOP) or on an empty target or one
                    // outside the root (EXDEV).
                    opened.error = links > kMaxLinks ? ELOOP : EXDEV;
                    return opened;
                }
                continue;
            }
            if (!S_ISDIR(info.st_mode)) {
                opened.error = ENOTDIR;
                return opened;
            }
            folders.push_back(std::move(step));
            names.append(name);
            continue;
        }
        // The last component takes the caller's flags but is never followed, and errno is saved
        // before callReturned() can change it.
        UniqueFd target(::openat(current(), name.constData(), flags | O_NOFOLLOW | extraFlags(flags)));
        const int failure = errno;
        ShareWork::callReturned();
        bool linked = false;
        if (target.valid()) {
            linked = (flags & O_PATH) && isLink(target.get());
        } else {
            struct stat info {};
            // Opening a link without following fails with ELOOP, or ENOTDIR under O_DIRECTORY.
            // fstatat confirms a link before it is followed; otherwise the open's own errno
            // stands.
            linked = (failure == ELOOP || failure == ENOTDIR) &&
                     ::fstatat(current(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(info.st_mode);
            if (!linked) {
                opened.error = failure;
                return opened;
            }
        }
        if (!linked) {
            names.append(name);
            opened.fd = std::move(target);
            opened.realRelative = names.join('/');
            return opened;
        }
        if (!follow(readLink(current(), name.constData()))) {
            opened.error = links > kMaxLinks ? ELOOP : EXDEV;
            return opened;
        }
    }
    // The walk ended on a folder already entered (or the root).
    opened.fd = UniqueFd(::openat(current(), ".", flags | extraFlags(flags)));
    if (!opened.fd.valid())
        opened.error = errno;
    else
        opened.realRelative = names.join('/');
    return opened;
}
