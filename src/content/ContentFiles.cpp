/*
 * Path helpers, remote-mount detection, descriptor-aware reading and status, and text helpers
 * shared by search, extraction and file tasks. isInside, canonicalPath and resolvedPath compare or
 * resolve paths; canonicalInside joins them. For a mount, statx on a descriptor gives the mount id
 * without a call on the file system, mountTableEntry finds that id's line in /proc/self/mountinfo,
 * and VolumeFacts caches the remote and FUSE answers per mount. ReadableFile reuses a
 * "/proc/self/fd/N" descriptor that is already open and readable, so leadingBytes and statusOf
 * need no second open on a slow share.
 */
#include "content/ContentFiles.h"

#include "platform/Localization.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ContentFiles {

// The boundary check matters: isInside("/ab", "/a") is false because the character at index 2 is
// 'b', not '/'.
bool isInside(const QString& path, const QString& folder) {
    if (path == folder)
        return true;
    // Only "/" reaches here in practice, and startsWith alone is enough, so "/x" lies inside "/".
    if (folder.endsWith(QLatin1Char('/')))
        return path.startsWith(folder); // the root folder "/"
    return path.size() > folder.size() && path.startsWith(folder) &&
           path.at(folder.size()) == QLatin1Char('/');
}

QString canonicalPath(const QString& path) {
    if (path.isEmpty())
        return {};
    return QFileInfo(path).canonicalFilePath();
}

// Strips components from the end until an ancestor resolves, then appends them again. Example:
// "/home/u/new/a.txt" with only "/home/u" existing gives rest "/a.txt", then "/new/a.txt", and the
// result "/home/u/new/a.txt".
QString resolvedPath(const QString& path) {
    QString probe = QDir::cleanPath(path);
    QString rest;
    while (!probe.isEmpty()) {
        const QString canonical = canonicalPath(probe);
        if (!canonical.isEmpty())
            return canonical == QLatin1String("/") && !rest.isEmpty() ? rest : canonical + rest;
        const qsizetype slash = probe.lastIndexOf(QLatin1Char('/'));
        // A relative path with no slash left has no existing ancestor to resolve against.
        if (slash < 0)
            return {};
        rest.prepend(probe.mid(slash));
        // A slash at index 0 means the parent is the root itself.
        probe = slash == 0 ? QStringLiteral("/") : probe.left(slash);
    }
    return {};
}

std::optional<QString> canonicalInside(const QString& path, const QString& canonicalFolder) {
    // Without a canonical folder there is nothing to be inside.
    if (canonicalFolder.isEmpty())
        return std::nullopt;
    const QString resolved = canonicalPath(path);
    if (resolved.isEmpty() || !isInside(resolved, canonicalFolder))
        return std::nullopt;
    return resolved;
}

QString homeDisplay(const QString& path) {
    QString home = QDir::homePath();
    // Trailing slashes are trimmed so "/home/u/" still matches "/home/u/doc", but a lone "/" is
    // kept.
    while (home.size() > 1 && home.endsWith(QLatin1Char('/')))
        home.chop(1);
    // A home of "/" would prefix every path, so nothing is rewritten then.
    if (home.isEmpty() || home == QLatin1String("/"))
        return path;
    if (path == home)
        return QStringLiteral("~");
    // The '/' check keeps "/home/user2" from showing as "~2" when home is "/home/user".
    if (path.startsWith(home) && path.size() > home.size() && path.at(home.size()) == QLatin1Char('/'))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

namespace {
// Kernel file systems that reach another machine.
constexpr qint64 kNfs = 0x6969;
constexpr qint64 kSmb = 0x517B;
constexpr qint64 kCifs = 0xFF534D42;
constexpr qint64 kSmb2 = 0xFE534D42;
constexpr qint64 kCoda = 0x73757245;
constexpr qint64 kAfs = 0x5346414F;
constexpr qint64 kKafs = 0x6B414653;
constexpr qint64 kNcp = 0x564C;
constexpr qint64 kCeph = 0x00C36400;
constexpr qint64 kLustre = 0x0BD00BD0;

// The mount types (the fuse subtype for FUSE) that reach another machine. A plain
// array: it is read from share threads that may still run while the program's
// statics are destroyed, so it must never be destroyed itself.
constexpr std::array<std::string_view, 29> kRemoteMountTypes = {"nfs",
                                                                "nfs4",
                                                                "cifs",
                                                                "smb3",
                                                                "smbfs",
                                                                "ncpfs",
                                                                "afs",
                                                                "coda",
                                                                "ceph",
                                                                "lustre",
                                                                "sshfs",
                                                                "rclone",
                                                                "s3fs",
                                                                "gcsfuse",
                                                                "goofys",
                                                                "glusterfs",
                                                                "ceph-fuse",
                                                                "curlftpfs",
                                                                "davfs",
                                                                "davfs2",
                                                                "smbnetfs",
                                                                "afpfs",
                                                                "afpfs-ng",
                                                                "blobfuse",
                                                                "blobfuse2",
                                                                "juicefs",
                                                                "gvfsd-fuse",
                                                                "onedriver",
                                                                "google-drive-ocamlfuse"};

// "\040" and the like of the mount table back to bytes.
QByteArray unescapeMountField(const QByteArray& field) {
    // Each backslash followed by three octal digits becomes one byte. Example: "a\040b" gives 0*64
    // + 4*8 + 0 = 32, a space, so the result is "a b". A backslash without three digits is kept as
    // it is.
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const auto octal = [&](qsizetype at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.append(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.append(field[i]);
        }
    }
    return out;
}

// The mount table is the kernel's, read all the same within bounds: lines of up to
// kMaxMountLine bytes (a longer one is passed over whole), kMaxMountTable in all.
constexpr qint64 kMaxMountLine = 64 * 1024;
constexpr qint64 kMaxMountTable = 16 * 1024 * 1024;

// The mount table's line of a mount, found by its mount id or, when the kernel
// gave none, by its device. Reads the process's mount table only: nothing on the
// mount itself.
std::optional<MountEntry> mountTableEntry(std::optional<quint64> mountId, quint64 device) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the mount
    // id first, the device third; spaces inside a field are written "\040".
    const QByteArray key =
        mountId ? QByteArray::number(*mountId)
                : QByteArray::number(::major(device)) + ':' + QByteArray::number(::minor(device));
    const qsizetype keyField = mountId ? 0 : 2;
    qint64 read = 0;
    bool longLine = false; // the line being read is past kMaxMountLine
    // The total is capped, so a huge table is read only up to kMaxMountTable bytes.
    while (read < kMaxMountTable) {
        const QByteArray line = table.readLine(kMaxMountLine);
        if (line.isEmpty())
            break; // the end, or a failed read
        read += line.size();
        // A piece without '\n' is part of an over-long line. longLine carries that across reads,
        // so the following piece, which is the rest of the same line, is skipped too.
        const bool passedOver = longLine;
        longLine = !line.endsWith('\n');
        if (passedOver || longLine)
            continue;
        // chopped(1) drops the newline before the line is split on single spaces.
        const QByteArrayList fields = line.chopped(1).split(' ');
        if (fields.size() < 5 || fields.at(keyField) != key)
            continue;
        // The optional fields vary in number, so the "-" separator is searched from field 6 on.
        // The type and source come right after it.
        const qsizetype separator = fields.indexOf("-", 6);
        // A line that matched the key but has no type and source ends the search with nothing.
        if (separator < 0 || separator + 2 >= fields.size())
            return std::nullopt;
        MountEntry entry;
        entry.root = unescapeMountField(fields.at(3));
        entry.point = unescapeMountField(fields.at(4));
        entry.type = unescapeMountField(fields.at(separator + 1));
        entry.source = unescapeMountField(fields.at(separator + 2));
        return entry;
    }
    return std::nullopt;
}

QByteArray mountTableType(std::optional<quint64> mountId, quint64 device) {
    const std::optional<MountEntry> entry = mountTableEntry(mountId, device);
    return entry ? entry->type : QByteArray();
}

// The mount of an open descriptor, asked of the kernel without reaching its file
// system (no call on a network mount, none that can hang).
std::optional<std::pair<std::optional<quint64>, quint64>> mountOf(int fd) {
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself. AT_STATX_DONT_SYNC keeps
    // a network file system from being asked to refresh.
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0)
        return std::nullopt;
    const quint64 device = ::makedev(info.stx_dev_major, info.stx_dev_minor);
    // An older kernel may leave STATX_MNT_ID out of the mask, so only the device is known then.
    if (info.stx_mask & STATX_MNT_ID)
        return std::pair(std::optional<quint64>(info.stx_mnt_id), device);
    return std::pair(std::optional<quint64>(), device);
}
} // namespace

std::optional<MountEntry> mountEntryOf(int fd) {
    const auto mount = mountOf(fd);
    // Only by its mount id: a device may be mounted at several places (bind mounts,
    // each of another folder of it), and the first line of it is not the one.
    if (!mount || !mount->first)
        return std::nullopt;
    return mountTableEntry(mount->first, mount->second);
}

// Example: point "/mnt/share", root "/export", realPath "/mnt/share/a/b" gives below "/a/b" and
// the result "/export/a/b". The '/' added to point keeps "/mnt/shared" from matching.
QByteArray MountEntry::pathInside(const QByteArray& realPath) const {
    QByteArray below;
    if (point == "/")
        below = realPath;
    else if (realPath == point)
        below = "/";
    else if (realPath.startsWith(point + '/'))
        below = realPath.mid(point.size());
    else
        return {};
    if (root.isEmpty() || root == "/")
        return below;
    // The mount point itself maps to the root, not to the root followed by "/".
    return below == "/" ? root : root + below;
}

bool isRemoteFileSystem(qint64 magic, const QByteArray& mountType) {
    switch (magic) {
    case kNfs:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kCoda:
    case kAfs:
    case kKafs:
    case kNcp:
    case kCeph:
    case kLustre:
        return true;
    default:
        break;
    }
    QByteArray type = mountType;
    // The FUSE prefix is stripped so "fuse.sshfs" and "fuse3.sshfs" both match "sshfs". A plain
    // "fuse" stays as it is and is in no list.
    if (type.startsWith("fuse."))
        type = type.mid(5);
    else if (type.startsWith("fuse3."))
        type = type.mid(6);
    const std::string_view name(type.constData(), size_t(type.size()));
    return std::find(kRemoteMountTypes.cbegin(), kRemoteMountTypes.cend(), name) != kRemoteMountTypes.cend();
}

bool isOnRemoteVolume(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_PATH gives a descriptor for the mount check without opening the file for reading. A failed
    // open counts as not remote.
    const int fd = ::open(native.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool remote = isOnRemoteVolume(fd);
    ::close(fd);
    return remote;
}

bool isOnRemoteVolume(int fd) {
    // A fresh VolumeFacts, so nothing is cached between calls.
    return VolumeFacts().isRemote(fd);
}

VolumeFacts::Mount VolumeFacts::mountOf(int fd) {
    const auto found = ContentFiles::mountOf(fd);
    // An unknown mount gives the default Mount, which is neither remote nor FUSE.
    if (!found)
        return {};
    return mount(found->first, found->second);
}

bool VolumeFacts::isRemote(int fd) {
    return mountOf(fd).remote;
}

bool VolumeFacts::isRemote(const struct statx& info) {
    const quint64 device = ::makedev(info.stx_dev_major, info.stx_dev_minor);
    if (info.stx_mask & STATX_MNT_ID)
        return mount(info.stx_mnt_id, device).remote;
    return mount(std::nullopt, device).remote;
}

int VolumeFacts::freshStatusFlags(int folder) {
    // Only a FUSE mount gets AT_STATX_DONT_SYNC; elsewhere the flags are 0.
    return mountOf(folder).fuse ? AT_STATX_DONT_SYNC : 0;
}

VolumeFacts::Mount VolumeFacts::mount(std::optional<quint64> mountId, quint64 device) {
    // Mount ids and devices are told apart by the high bit (a mount id never has it).
    const quint64 key = mountId ? *mountId : (device | (quint64(1) << 63));
    const auto known = mounts_.constFind(key);
    if (known != mounts_.cend())
        return *known;
    // The mount table is read only the first time a key is seen; later calls return the cached
    // Mount.
    const QByteArray type = mountTableType(mountId, device);
    Mount found;
    // Magic 0 means only the mount type decides.
    found.remote = isRemoteFileSystem(0, type);
    found.fuse = type == "fuse" || type == "fuseblk" || type.startsWith("fuse.") || type.startsWith("fuse3.");
    mounts_.insert(key, found);
    return found;
}

namespace {
// The descriptor number of a descriptor path of this process, or -1.
int descriptorOf(const QString& path) {
    // Example: "/proc/self/fd/7" gives 7. "/proc/self/fd/7/x" fails toInt and gives -1.
    static constexpr QLatin1StringView prefix("/proc/self/fd/");
    if (!path.startsWith(prefix))
        return -1;
    bool number = false;
    const int fd = QStringView(path).mid(prefix.size()).toInt(&number);
    return number && fd >= 0 ? fd : -1;
}
} // namespace

ReadableFile::ReadableFile(const QString& path) {
    const int open = descriptorOf(path);
    // F_GETFD confirms the number is an open descriptor of this process before it is used.
    if (open >= 0 && ::fcntl(open, F_GETFD) >= 0) {
        const int mode = ::fcntl(open, F_GETFL);
        // Only a descriptor opened for reading, and not with O_PATH, is reused. Any other is
        // opened again by path below.
        if (mode >= 0 && (mode & O_ACCMODE) != O_WRONLY && !(mode & O_PATH)) {
            fd_ = open;
            return;
        }
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO; O_NOCTTY keeps a terminal from becoming
    // the controlling one.
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Only a descriptor opened here is owned and closed by the destructor.
    owned_ = fd_ >= 0;
    if (fd_ < 0)
        error_ = errno;
}

ReadableFile::~ReadableFile() {
    if (owned_)
        ::close(fd_);
}

// pread at offset 0 leaves a reused descriptor's shared offset untouched. An interrupted read is
// retried, a failed read gives no bytes, and a short file gives fewer bytes.
QByteArray leadingBytes(int fd, qsizetype count) {
    if (fd < 0 || count <= 0)
        return {};
    QByteArray bytes(count, '\0');
    ssize_t got = -1;
    do
        got = ::pread(fd, bytes.data(), static_cast<size_t>(count), 0);
    while (got < 0 && errno == EINTR);
    bytes.truncate(got > 0 ? got : 0);
    return bytes;
}

QByteArray leadingBytes(const QString& path, qsizetype count) {
    const ReadableFile file(path);
    return leadingBytes(file.fd(), count);
}

int statusOf(const QString& path, struct stat& info) {
    const int open = descriptorOf(path);
    // Any other path is looked up with stat, following links.
    if (open < 0)
        return ::stat(QFile::encodeName(path).constData(), &info);
    return statusOfOpened(open, info);
}

int statusOfOpened(int fd, struct stat& info) {
    return statusAt(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, info);
}

// Only the basic fields are copied from statx into a zeroed stat. Access and change times, block
// counts and the rest stay 0.
int statusAt(int folder, const char* name, int flags, struct stat& info) {
    struct statx status {};
    if (::statx(folder, name, flags, STATX_BASIC_STATS, &status) != 0)
        return -1;
    info = {};
    info.st_mode = status.stx_mode;
    info.st_size = off_t(status.stx_size);
    info.st_ino = ino_t(status.stx_ino);
    info.st_dev = ::makedev(status.stx_dev_major, status.stx_dev_minor);
    info.st_nlink = status.stx_nlink;
    info.st_uid = status.stx_uid;
    info.st_gid = status.stx_gid;
    info.st_mtim.tv_sec = status.stx_mtime.tv_sec;
    info.st_mtim.tv_nsec = status.stx_mtime.tv_nsec;
    return 0;
}

QString fileErrorDescription(int errorNumber, const QString& path, bool folder) {
    // fileName() is empty for "/" or a path ending in '/', so the whole path is shown then.
    const QString name = QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName();
    switch (errorNumber) {
    case ENOENT:
        return folder ? loc("Le dossier « %1 » n'existe pas.").arg(name)
                      : loc("Le fichier « %1 » n'existe pas.").arg(name);
    case ENOTDIR:
        return loc("« %1 » n'est pas un dossier.").arg(name);
    case EISDIR:
        return loc("« %1 » est un dossier.").arg(name);
    case EACCES:
    case EPERM:
        return loc("Tu n'as pas l'autorisation d'ouvrir « %1 ».").arg(name);
    case ELOOP:
        return loc("Trop de liens symboliques mènent à « %1 ».").arg(name);
    case EIO:
        return loc("Erreur d'entrée-sortie sur « %1 ».").arg(name);
    default:
        // Any other errno is shown as its number inside the message.
        return folder
                   ? loc("Le dossier « %1 » n'a pas pu être ouvert (erreur %2).").arg(name).arg(errorNumber)
                   : loc("Le fichier « %1 » n'a pas pu être lu (erreur %2).").arg(name).arg(errorNumber);
    }
}

QString isoDateText(const QDateTime& dateTime) {
    QDateTime utc = dateTime.toUTC();
    // Seconds are kept and milliseconds dropped, so the ISO text has no fraction.
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc.toString(Qt::ISODate);
}

QString fold(const QString& text) {
    bool ascii = true;
    for (QChar c : text) {
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    // For ASCII, lowering is the whole fold, and decomposition is skipped.
    if (ascii)
        return text.toLower();
    // Example: "Élan" decomposes to "E" plus a combining acute accent. The non-spacing mark is
    // dropped, and case folding gives "elan".
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            stripped.append(c);
    }
    return stripped.toCaseFolded();
}

QString withoutLoneSurrogates(QString text) {
    const qsizetype size = text.size();
    bool clean = true;
    // The first pass only looks for a lone surrogate. Text without one is returned without being
    // written to.
    for (qsizetype i = 0; i < size && clean; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            clean = false;
    }
    if (clean)
        return text;
    QChar* data = text.data();
    // A high surrogate followed by a low one is skipped as a pair. Any other surrogate becomes
    // U+FFFD.
    for (qsizetype i = 0; i < size; ++i) {
        if (data[i].isHighSurrogate()) {
            if (i + 1 < size && data[i + 1].isLowSurrogate()) {
                ++i;
                continue;
            }
            data[i] = QChar::ReplacementCharacter;
        } else if (data[i].isLowSurrogate()) {
            data[i] = QChar::ReplacementCharacter;
        }
    }
    return text;
}

} // namespace ContentFiles
