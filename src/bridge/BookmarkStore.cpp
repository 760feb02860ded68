#include "bridge/BookmarkStore.h"

#include "content/ContentFiles.h"
#include "platform/DefaultsStore.h"
#include "platform/Localization.h"
#include "platform/Log.h"
#include "platform/ShareWork.h"
#include "session/Models.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// ---- BookmarkEntry ----------------------------------------------------------

Json BookmarkEntry::toJson() const {
    Json object = Json::object();
    object["id"] = json::str(uuidText(id));
    object["bookmarkData"] = bookmarkData.toBase64().toStdString();
    object["displayName"] = json::str(displayName);
    object["addedAt"] = addedAt;
    return object;
}

BookmarkEntry BookmarkEntry::fromJson(const Json& object) {
    json::requireObject(object);
    BookmarkEntry entry;
    const QString idText = json::requireString(object, "id");
    entry.id = QUuid::fromString(idText);
    if (idText.size() != 36 ||
        (entry.id.isNull() && idText != QStringLiteral("00000000-0000-0000-0000-000000000000")))
        throw JsonDecodingError(JsonDecodingError::Kind::TypeMismatch, QStringLiteral("id"));
    const auto decoded = QByteArray::fromBase64Encoding(
        json::requireString(object, "bookmarkData").toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw JsonDecodingError(JsonDecodingError::Kind::TypeMismatch, QStringLiteral("bookmarkData"));
    entry.bookmarkData = *decoded;
    entry.displayName = json::requireString(object, "displayName");
    entry.addedAt = json::requireDouble(object, "addedAt");
    return entry;
}

QString BookmarkError::description() const {
    switch (kind_) {
    case Kind::ResolutionFailed:
        return loc("Bookmark: ") + detail_;
    case Kind::NotADirectory:
        return loc("Le chemin n'est pas un dossier.");
    case Kind::SystemSensitive:
        return loc("Dossier système refusé pour raisons de sécurité.");
    }
    return QString();
}

// ---- BookmarkPersistence ----------------------------------------------------

namespace BookmarkPersistence {
namespace {
std::optional<QList<BookmarkEntry>> decode(const QByteArray& bytes) {
    try {
        const Json array = json::parse(bytes);
        if (!array.is_array())
            return std::nullopt;
        QList<BookmarkEntry> entries;
        for (const Json& item : array)
            entries.append(BookmarkEntry::fromJson(item));
        return entries;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
} // namespace

QList<BookmarkEntry> load() {
    const auto bytes = DefaultsStore::shared().data(QString::fromLatin1(key));
    if (!bytes)
        return {};
    return decode(*bytes).value_or(QList<BookmarkEntry>{});
}

void save(const QList<BookmarkEntry>& entries) {
    DefaultsStore& defaults = DefaultsStore::shared();
    const QString storeKey = QString::fromLatin1(key);
    if (defaults.contains(storeKey)) {
        const auto bytes = defaults.data(storeKey);
        if (!bytes || !decode(*bytes)) {
            qCWarning(lcBridge) << "Liste de dossiers partagés illisible, mise de côté sous" << unreadableKey;
            if (bytes)
                defaults.setData(QString::fromLatin1(unreadableKey), *bytes);
            else if (const auto text = defaults.string(storeKey))
                defaults.setString(QString::fromLatin1(unreadableKey), *text);
        }
    }
    QByteArray encoded;
    try {
        Json array = Json::array();
        for (const BookmarkEntry& entry : entries)
            array.push_back(entry.toJson());
        encoded = json::dump(array);
    } catch (const std::exception&) {
        return; // nothing written
    }
    defaults.setData(storeKey, encoded);
}
void refresh(const QByteArray& before, const QByteArray& after) {
    QList<BookmarkEntry> entries = load();
    bool changed = false;
    for (BookmarkEntry& entry : entries) {
        if (entry.bookmarkData == before) {
            entry.bookmarkData = after;
            changed = true;
        }
    }
    if (changed)
        save(entries);
    BookmarkStore::refreshShared(before, after);
}

void refreshLater(const QByteArray& before, const QByteArray& after) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application, [before, after] { refresh(before, after); }, Qt::QueuedConnection);
}
} // namespace BookmarkPersistence

// ---- BookmarkResolver -------------------------------------------------------

namespace BookmarkResolver {
namespace {
std::atomic<int> starts{0};
std::atomic<int> stops{0};
} // namespace

namespace {
// The most entries of a parent folder looked at to find a renamed shared folder.
constexpr int kMaxRenameScan = 10000;

// Where the folder lies as the mount table names it: the mount's source and type,
// and the folder's path inside the mounted file system.
struct MountPlace {
    QByteArray source;
    QByteArray type;
    QByteArray inside;
    bool operator==(const MountPlace&) const = default;
};

struct Record {
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<MountPlace> mount; // file systems whose device is given at mount time
};

// File systems whose device number is handed out when they are mounted, so that
// it changes at every remount (network and FUSE file systems, 9p, btrfs
// subvolumes), and whose data is named by the mount's source. A local disk's own
// file system keeps its device and inode across mounts: they stay its identity.
bool deviceGivenAtMount(const QByteArray& type) {
    static const QByteArrayList kTypes{"fuse", "nfs",   "nfs4", "cifs", "smb3",     "smbfs",
                                       "9p",   "btrfs", "ceph", "afs",  "virtiofs", "glusterfs"};
    return kTypes.contains(type) || type.startsWith("fuse.");
}

// The mount place of the folder open at `fd` whose real path is `realPath`, for a
// file system whose device is given at mount time; nothing otherwise.
std::optional<MountPlace> mountPlaceOf(int fd, const QByteArray& realPath) {
    const std::optional<ContentFiles::MountEntry> mount = ContentFiles::mountEntryOf(fd);
    if (!mount || !deviceGivenAtMount(mount->type) || mount->source.isEmpty())
        return std::nullopt;
    const QByteArray inside = mount->pathInside(realPath);
    if (inside.isEmpty())
        return std::nullopt;
    return MountPlace{mount->source, mount->type, inside};
}

QByteArray writeRecord(const Record& written) {
    Json record = Json::object();
    record["path"] = json::str(QFile::decodeName(written.path));
    record["device"] = static_cast<qint64>(written.device);
    record["inode"] = static_cast<qint64>(written.inode);
    if (written.mount) {
        // (Keys that earlier versions do not read, and ignore.)
        record["mountSource"] = written.mount->source.toStdString();
        record["mountType"] = written.mount->type.toStdString();
        record["mountPath"] = written.mount->inside.toStdString();
    }
    return json::dump(record);
}

std::optional<Record> readRecord(const QByteArray& bookmarkData) {
    try {
        const Json record = json::parse(bookmarkData);
        json::requireObject(record);
        Record read;
        read.path = QFile::encodeName(json::requireString(record, "path"));
        read.device = static_cast<dev_t>(json::requireInt(record, "device"));
        read.inode = static_cast<ino_t>(json::requireInt(record, "inode"));
        if (!read.path.startsWith('/'))
            return std::nullopt;
        const auto text = [&record](const char* key) -> QByteArray {
            const auto found = record.find(key);
            return found != record.end() && found->is_string()
                       ? QByteArray::fromStdString(found->get<std::string>())
                       : QByteArray();
        };
        MountPlace place{text("mountSource"), text("mountType"), text("mountPath")};
        if (!place.source.isEmpty() && !place.type.isEmpty() && place.inside.startsWith('/'))
            read.mount = std::move(place);
        return read;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
} // namespace

QByteArray makeBookmark(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    Record record;
    record.path = QFile::encodeName(canonical);
    // Opened once: its status (as the opening fetched it) and its mount from there.
    const UniqueFd fd(canonical.isEmpty() ? -1 : ::open(record.path.constData(), O_PATH | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ContentFiles::statusOfOpened(fd.get(), info) != 0) {
        const int code = canonical.isEmpty() ? ENOENT : errno;
        throw MessageError(loc("Impossible de créer le signet du dossier : ") +
                           QString::fromLocal8Bit(std::strerror(code)));
    }
    record.device = info.st_dev;
    record.inode = info.st_ino;
    if (S_ISDIR(info.st_mode))
        record.mount = mountPlaceOf(fd.get(), record.path);
    return writeRecord(record);
}

namespace {

bool isTheFolder(int fd, const Record& record) {
    // (Its identity as its opening fetched it: a slow share is not asked again.)
    struct stat info {};
    return ContentFiles::statusOfOpened(fd, info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_dev == record.device && info.st_ino == record.inode;
}

// The shared folder under another name in the folder that held it. A read of the
// parent that fails ends the scan: the folder is not found (and not served).
std::shared_ptr<SharedTree> findRenamed(const Record& record) {
    const qsizetype slash = record.path.lastIndexOf('/');
    const QByteArray parentPath = slash <= 0 ? QByteArray("/") : record.path.left(slash);
    ShareWork::checkWanted();
    FolderReader listing{UniqueFd(::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    ShareWork::callReturned();
    if (listing.fd() < 0)
        return nullptr;
    int seen = 0;
    while (true) {
        ShareWork::checkWanted();
        const std::optional<FolderReader::Entry> item = listing.next();
        ShareWork::callReturned();
        if (!item) {
            if (listing.error() != 0 && listing.error() != EBADF)
                qCWarning(lcBridge) << "Recherche d'un dossier partagé renommé interrompue:"
                                    << SharedPaths::failureReason(listing.error());
            return nullptr;
        }
        if (++seen > kMaxRenameScan)
            return nullptr;
        if (item->inode != record.inode || (item->type != DT_DIR && item->type != DT_UNKNOWN))
            continue;
        UniqueFd fd(::openat(listing.fd(), item->name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ShareWork::callReturned();
        if (!fd.valid() || !isTheFolder(fd.get(), record))
            continue;
        QByteArray real = SharedPaths::realPathOf(fd.get());
        if (real.isEmpty())
            return nullptr;
        if (record.mount) {
            // Numbers given at mount time may be another source's now: the same one only.
            const std::optional<MountPlace> place = mountPlaceOf(fd.get(), real);
            if (!place || place->source != record.mount->source || place->type != record.mount->type)
                return nullptr;
        }
        return std::make_shared<SharedTree>(std::move(fd), std::move(real));
    }
}

// Whether the folder at the recorded path, opened, lies at the recorded place of a
// mount of the recorded source and type (a record made on a file system whose
// device is given at mount time).
bool atTheRecordedPlace(const SharedTree& tree, const Record& record) {
    return record.mount && mountPlaceOf(tree.rootFd(), tree.rootPath()) == record.mount;
}

// The folder at the recorded path, opened, whose device and inode are not the
// recorded ones, is the share mounted again when it lies at the same place of a
// mount of the same source and type.
bool isTheRemountedFolder(const SharedTree& tree, const Record& record) {
    struct stat info {};
    return tree.rootPath() == record.path && ContentFiles::statusOfOpened(tree.rootFd(), info) == 0 &&
           S_ISDIR(info.st_mode) && atTheRecordedPlace(tree, record);
}

// The record of the shared folder `tree`, remounted: its new device and inode,
// its path and mount place unchanged.
QByteArray refreshedRecord(const SharedTree& tree, const Record& record) {
    struct stat info {};
    ContentFiles::statusOfOpened(tree.rootFd(), info);
    Record fresh = record;
    fresh.device = info.st_dev;
    fresh.inode = info.st_ino;
    return writeRecord(fresh);
}
} // namespace

Opened open(const QByteArray& bookmarkData) {
    Opened opened;
    const std::optional<Record> record = readRecord(bookmarkData);
    if (!record) {
        opened.refusal = Refusal::Unreadable;
        return opened;
    }
    // The path is looked up once: the folder opened there (not through a link at
    // its end) is asked its identity through its descriptor.
    std::shared_ptr<SharedTree> tree = SharedTree::openRoot(record->path);
    QByteArray refreshed;
    if (tree && isTheFolder(tree->rootFd(), *record)) {
        if (record->mount && !atTheRecordedPlace(*tree, *record))
            tree.reset(); // the same numbers, given to another source mounted there
    } else if (tree) {
        if (record->mount && isTheRemountedFolder(*tree, *record))
            refreshed = refreshedRecord(*tree, *record); // the same share, mounted again
        else
            tree.reset(); // another folder now
    }
    if (tree) // the share's health check uses this root, never its path
        ShareWork::rootOpened(QFile::decodeName(record->path), tree->rootFd());
    bool present = true;
    if (!tree) {
        struct stat there {};
        ShareWork::checkWanted();
        present = ::lstat(record->path.constData(), &there) == 0;
        ShareWork::callReturned();
        tree = findRenamed(*record);
    }
    if (!tree) {
        opened.refusal = present ? Refusal::Moved : Refusal::Missing;
        return opened;
    }
    const QString path = tree->rootDisplayPath();
    if (BookmarkStore::isSystemSensitiveReal(path)) {
        opened.refusal = Refusal::Sensitive;
        return opened;
    }
    Resolved resolved;
    resolved.url = QUrl::fromLocalFile(path);
    resolved.stale = tree->rootPath() != record->path || !refreshed.isEmpty();
    resolved.tree = std::move(tree);
    if (!refreshed.isEmpty()) {
        qCInfo(lcBridge) << "Dossier partagé monté à nouveau, signet mis à jour" << path;
        BookmarkPersistence::refreshLater(bookmarkData, refreshed);
    }
    opened.resolved = std::move(resolved);
    return opened;
}

Resolved resolve(const QByteArray& bookmarkData) {
    Opened opened = open(bookmarkData);
    if (opened.resolved)
        return std::move(*opened.resolved);
    switch (opened.refusal) {
    case Refusal::Unreadable:
        throw BookmarkError::resolutionFailed(loc("signet illisible"));
    case Refusal::Missing:
        throw BookmarkError::resolutionFailed(QString::fromLocal8Bit(std::strerror(ENOENT)));
    case Refusal::Moved:
        throw BookmarkError::resolutionFailed(loc("le dossier a été déplacé ou remplacé"));
    case Refusal::Sensitive:
        break;
    }
    throw BookmarkError::resolutionFailed(loc("dossier système refusé pour raisons de sécurité"));
}

std::optional<Resolved> tryResolve(const QByteArray& bookmarkData) {
    try {
        return resolve(bookmarkData);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString recordedPath(const QByteArray& bookmarkData) {
    const std::optional<Record> record = readRecord(bookmarkData);
    return record ? QFile::decodeName(record->path) : QString();
}

bool sameFolder(const QByteArray& a, const QByteArray& b) {
    const std::optional<Record> first = readRecord(a);
    const std::optional<Record> second = readRecord(b);
    return first && second && first->device == second->device && first->inode == second->inode;
}

bool startAccessing(const QUrl&) {
    ++starts;
    return true;
}

void stopAccessing(const QUrl&) {
    ++stops;
}
int accessStarts() {
    return starts.load();
}
int accessStops() {
    return stops.load();
}

void resetAccessCounts() {
    starts = 0;
    stops = 0;
}

ScopedAccess::ScopedAccess(QUrl url)
    : url_(std::move(url))
    , started_(startAccessing(url_)) {}

ScopedAccess::~ScopedAccess() {
    if (started_)
        stopAccessing(url_);
}
} // namespace BookmarkResolver

// ---- BookmarkStore ----------------------------------------------------------

namespace {
std::unique_ptr<BookmarkStore>& sharedStore() {
    static std::unique_ptr<BookmarkStore> store;
    return store;
}

// The path with its existing part canonical (symlinks resolved), the rest appended
// as it is: a sensitive folder that does not exist yet keeps a comparable form.
QString canonicalPrefix(const QString& cleanAbsolute) {
    const QFileInfo info(cleanAbsolute);
    if (info.exists())
        return info.canonicalFilePath();
    const QString parent = info.path();
    if (parent == cleanAbsolute)
        return cleanAbsolute;
    const QString base = canonicalPrefix(parent);
    return base.endsWith(QLatin1Char('/')) ? base + info.fileName()
                                           : base + QLatin1Char('/') + info.fileName();
}

bool inside(const QString& path, const QString& folder) {
    return ContentFiles::isInside(path, folder);
}
} // namespace

BookmarkStore::BookmarkStore()
    : entries_(BookmarkPersistence::load()) {}

BookmarkStore& BookmarkStore::shared() {
    auto& store = sharedStore();
    if (!store)
        store = std::make_unique<BookmarkStore>();
    return *store;
}

void BookmarkStore::resetSharedForTesting() {
    sharedStore().reset();
}

void BookmarkStore::refreshShared(const QByteArray& before, const QByteArray& after) {
    BookmarkStore* store = sharedStore().get();
    if (!store)
        return;
    bool changed = false;
    for (BookmarkEntry& entry : store->entries_) {
        if (entry.bookmarkData == before) {
            entry.bookmarkData = after;
            changed = true;
        }
    }
    if (changed)
        emit store->entriesChanged();
}

QStringList BookmarkStore::sensitiveFolders() {
    const QString home = QDir::homePath();
    return {
        home + QStringLiteral("/Library/Keychains"),
        home + QStringLiteral("/.ssh"),
        home + QStringLiteral("/.aws"),
        home + QStringLiteral("/.gnupg"),
        home + QStringLiteral("/.config/gcloud"),
        QStringLiteral("/private/etc"),
        QStringLiteral("/private/var/db"),
        home + QStringLiteral("/.local/share/keyrings"),
        home + QStringLiteral("/.password-store"),
        QStringLiteral("/etc"),
        home + QStringLiteral("/.config"),
    };
}

namespace {
// Whether any form of a path is sensitive (see isSystemSensitive).
bool sensitiveForms(const QStringList& forms) {
    const QString home = QDir::cleanPath(QDir::homePath());
    // Nothing that holds the home folder or a sensitive folder can be shared either
    // (/, /home, ~/.local…): a task could reach into it.
    for (const QString& whole : {home, canonicalPrefix(home)})
        for (const QString& form : forms)
            if (inside(whole, form))
                return true;
    for (const QString& folder : BookmarkStore::sensitiveFolders()) {
        for (const QString& sensitive : {folder, canonicalPrefix(folder)})
            for (const QString& form : forms)
                if (inside(form, sensitive) || inside(sensitive, form))
                    return true;
    }
    return false;
}
} // namespace

bool BookmarkStore::isSystemSensitive(const QString& path) {
    if (path.isEmpty())
        return false;
    const QString cleaned = QDir::cleanPath(QDir(path).absolutePath());
    return sensitiveForms({cleaned, canonicalPrefix(cleaned)});
}

bool BookmarkStore::isSystemSensitiveReal(const QString& realPath) {
    return !realPath.isEmpty() && sensitiveForms({realPath});
}

BookmarkEntry BookmarkStore::add(const QString& path) {
    const BookmarkEntry entry = prepare(path);
    insert(entry);
    return entry;
}

BookmarkEntry BookmarkStore::prepare(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isDir())
        throw BookmarkError::notADirectory();
    if (isSystemSensitive(path))
        throw BookmarkError::systemSensitive();
    BookmarkEntry entry;
    entry.bookmarkData = BookmarkResolver::makeBookmark(path);
    entry.id = QUuid::createUuid();
    entry.displayName = QFileInfo(QDir::cleanPath(info.absoluteFilePath())).fileName();
    entry.addedAt = ReferenceDate::now();
    return entry;
}

void BookmarkStore::insert(const BookmarkEntry& entry) {
    entries_.append(entry);
    BookmarkPersistence::save(entries_);
    emit entriesChanged();
}

void BookmarkStore::remove(const QUuid& id) {
    QStringList removed;
    for (const BookmarkEntry& entry : std::as_const(entries_))
        if (entry.id == id)
            removed.append(BookmarkResolver::recordedPath(entry.bookmarkData));
    entries_.removeIf([&](const BookmarkEntry& entry) { return entry.id == id; });
    BookmarkPersistence::save(entries_);
    // Work on a folder no longer shared stops (unless it is shared twice).
    for (const BookmarkEntry& entry : std::as_const(entries_))
        removed.removeAll(BookmarkResolver::recordedPath(entry.bookmarkData));
    for (const QString& share : std::as_const(removed))
        if (!share.isEmpty())
            ShareWork::unshared(share);
    emit entriesChanged();
}
