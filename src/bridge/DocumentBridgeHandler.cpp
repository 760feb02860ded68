/*
 * Answers four bridge tasks over the user's shared folders: search, read a document, list the
 * shared folders, and list one folder's entries. Each handler copies its reference arguments into
 * locals, because a coroutine keeps only the references and the caller's objects may be gone once
 * it suspends. It then loads the stored bookmark entries and has SharedDocuments resolve or open
 * them on each share's lane through ShareWork. It reports one success or error per task through
 * TaskReports. Search and listing answers hand out fresh ids mapped to native paths in the
 * service's id cache, and a read takes such an id back.
 */
#include "bridge/DocumentBridgeHandler.h"

#include "bridge/BridgeService.h"
#include "bridge/SharedDocuments.h"
#include "bridge/TaskReports.h"
#include "content/ContentFiles.h"
#include "content/Decoding.h"
#include "content/DocumentExtractor.h"
#include "content/SpotlightSearch.h"
#include "platform/Errors.h"
#include "platform/Localization.h"
#include "platform/ShareWork.h"
#include "session/Models.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUuid>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// (Futures handed to co_await are named: g++ 12 mishandles lambda temporaries
// inside a co_await expression.)

namespace DocumentBridgeHandler {
namespace {

using BookmarkResolver::Resolved;

// The shared folders whose access a task opened; closed when the task ends.
class FolderAccess {
public:
    // Holds the folder access of one handler; because it is a local of the coroutine frame, the
    // access lasts until the handler finishes, error report included.
    FolderAccess() = default;
    FolderAccess(const FolderAccess&) = delete;
    FolderAccess& operator=(const FolderAccess&) = delete;
    // Stops access only for the folders that open recorded, so a folder whose access never started
    // is not stopped.
    ~FolderAccess() {
        for (const QUrl& folder : std::as_const(opened_))
            BookmarkResolver::stopAccessing(folder);
    }
    // A folder whose access could not be started is not recorded, and it is still searched or
    // listed without access.
    void open(const QUrl& folder) {
        if (BookmarkResolver::startAccessing(folder))
            opened_.append(folder);
    }

private:
    QList<QUrl> opened_;
};

// The value of a success report is a failure text when the answer was not delivered; it is kept as
// the service's last error rather than reported to the task again.
void recordUndelivered(const std::optional<QString>& failure) {
    if (failure)
        BridgeService::shared().setLastErrorMessage(*failure);
}

// Result of the read work on a share thread: content on success, otherwise the text to report as
// the task's error.
struct ReadOutcome {
    std::optional<ExtractedContent> content;
    QString error;
};

// The read task's work on the share's threads: the text extracted from the
// document opened again through its shared folder (which must still be the folder
// that was shared), inside the folder's access.
ReadOutcome extractInside(const SharedDocuments::Lookup& lookup, qint64 maxChars) {
    ReadOutcome outcome;
    try {
        // With no document found, the message depends on why: outside every shared folder, or an
        // opening failure described from the lookup's error number and the document name.
        if (!lookup.document) {
            outcome.error = lookup.outside
                                ? loc(kOutsideSharedFolders)
                                : DocumentExtractor::openFailure(lookup.error, lookup.name).description();
            return outcome;
        }
        const SharedDocuments::Document& document = *lookup.document;
        // The folder's access is held only while the document is extracted.
        const BookmarkResolver::ScopedAccess access(document.folder.url);
        outcome.content = DocumentExtractor::extract(document.readPath(), maxChars, document.name);
    } catch (...) {
        // Any exception becomes the error text, so the share work always returns an outcome.
        outcome.error = describeException(std::current_exception());
    }
    return outcome;
}

// One shared folder as list_folders shows it; nothing when it does not resolve.
std::optional<BridgeListFoldersResult::Folder> describeFolder(const BookmarkEntry& entry) {
    // An entry whose bookmark no longer resolves is left out of list_folders, not named as silent.
    const std::optional<Resolved> resolved = BookmarkResolver::tryResolve(entry.bookmarkData);
    if (!resolved)
        return std::nullopt;
    bool remote = false;
    {
        // Access is held only around the remote-volume check.
        const BookmarkResolver::ScopedAccess access(resolved->url);
        remote = ContentFiles::isOnRemoteVolume(resolved->tree->rootFd()); // no call on the share
    }
    BridgeListFoldersResult::Folder folder;
    folder.id = uuidText(entry.id);
    folder.name = entry.displayName;
    folder.path_display = ContentFiles::homeDisplay(resolved->path());
    folder.is_remote = remote;
    return folder;
}

// The folders named in a result as not answering.
QList<BridgeSilentFolder> silentFolders(const QList<BookmarkEntry>& entries) {
    QList<BridgeSilentFolder> folders;
    for (const BookmarkEntry& entry : entries)
        folders.append(BridgeSilentFolder{uuidText(entry.id), entry.displayName});
    return folders;
}

} // namespace

// Keeps only the roots whose local path contains a non-empty hint, ignoring case; with no hints,
// or when no root matches, all roots are searched. Example: roots /home/u/Docs and /home/u/Photos
// with hints ["docs"] give only Docs, while hints ["music"] give both.
QList<QUrl> rootsForHints(const QList<QUrl>& roots, const std::optional<QStringList>& hints) {
    if (!hints || hints->isEmpty())
        return roots;
    QList<QUrl> kept;
    for (const QUrl& root : roots) {
        const QString path = root.toLocalFile();
        // (An empty hint is found nowhere.)
        if (std::any_of(hints->cbegin(), hints->cend(), [&](const QString& hint) {
                return !hint.isEmpty() && path.contains(hint, Qt::CaseInsensitive);
            }))
            kept.append(root);
    }
    return kept.isEmpty() ? roots : kept;
}

std::optional<QStringList> subPathComponents(const QString& subPath) {
    return SharedPaths::components(subPath);
}

// Accepts only the hyphenated 8-4-4-4-12 hexadecimal form, without braces; it is checked before
// QUuid::fromString, which would turn malformed text into a null uuid.
bool isUuidText(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// Guesses the type from the extension alone by asking for the made-up name "x." plus the
// extension, so no file is read. For example, "Report.PDF" gives application/pdf; a name with no
// extension or an unknown one gives application/octet-stream.
QString listedFileMime(const QString& name) {
    static const QMimeDatabase database;
    const QString extension = QFileInfo(name).suffix().toLower();
    if (extension.isEmpty())
        return QStringLiteral("application/octet-stream");
    const QMimeType type =
        database.mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return QStringLiteral("application/octet-stream");
    return type.name();
}

QCoro::Task<> handleSearch(const BridgeTask& taskRef, const BridgeTask::SearchArgs& argsRef,
                           const APIService& apiRef) {
    const BridgeTask task = taskRef;
    const BridgeTask::SearchArgs args = argsRef;
    const APIService api = apiRef;
    // Declared before the try, so the folders stay open through the error report too.
    FolderAccess access; // released after the update, whatever happens
    std::optional<QString> failure;
    try {
        const QList<BookmarkEntry> entries = BookmarkPersistence::load();
        if (entries.isEmpty()) {
            co_await TaskReports::error(api, task.id, loc(kNoSharedFolder));
            co_return;
        }
        const ShareWork::Purpose purpose = TaskReports::sharePurpose(api);
        // Every share is asked at once; one that does not answer in time is left out
        // and named in the result.
        QCoro::Task<SharedDocuments::Resolutions> resolving = SharedDocuments::resolveAll(entries, purpose);
        // resolved.folders holds one element per entry, in the entries' order; the loop below
        // pairs them by index.
        const SharedDocuments::Resolutions resolved = co_await std::move(resolving);
        QList<QUrl> roots;
        for (const std::optional<Resolved>& folder : resolved.folders) {
            if (!folder)
                continue;
            access.open(folder->url);
            roots.append(folder->url);
        }
        const QList<QUrl> searched = rootsForHints(roots, args.folderHints);
        // A negative limit becomes zero; with no limit, the default applies.
        const qint64 limit = std::max<qint64>(0, args.limit.value_or(kDefaultSearchLimit));
        const SearchOutcome outcome =
            co_await SpotlightSearch::searchReporting(args.query, searched, limit, kSearchTimeout, purpose);

        BridgeSearchResult result;
        // The folders that could not be searched, in stored order: those that did not
        // answer, could not be opened (unmounted, moved, refused), or whose reading
        // failed or stopped answering during the search.
        QList<BookmarkEntry> silent;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const std::optional<Resolved>& folder = resolved.folders.at(i);
            // An unresolved folder, or one the search reports as not answering, is named in the
            // result by its stored entry.
            if (!folder || outcome.notAnswering.contains(folder->url))
                silent.append(entries.at(i));
        }
        result.not_answering = silentFolders(silent);
        QList<std::pair<QString, QByteArray>> ids;
        for (const SearchResult& found : outcome.results) {
            BridgeSearchResult::Item item;
            // Each hit gets a fresh id, paired with its native path so that a later read can find
            // the document.
            item.id = newUuidText();
            ids.append({item.id, found.nativePath()});
            item.name = found.name;
            item.mime = found.mime;
            item.size = found.size;
            if (found.modifiedAt)
                item.modified_at = ContentFiles::isoDateText(*found.modifiedAt);
            item.parent = found.parentDisplay;
            item.is_remote = found.isRemote;
            result.items.append(item);
        }
        // Ids of a task already answered (at its limit) are never handed out.
        if (TaskReports::isOpen(api))
            BridgeService::shared().idCache().putAnswer(ids);
        recordUndelivered(co_await TaskReports::success(api, task.id, result.toJson()));
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    // The error is reported after the try block because co_await is not allowed inside a catch
    // handler.
    if (failure)
        co_await TaskReports::error(api, task.id, *failure);
}

QCoro::Task<> handleRead(const BridgeTask& taskRef, const BridgeTask::ReadArgs& argsRef,
                         const APIService& apiRef) {
    const BridgeTask task = taskRef;
    const BridgeTask::ReadArgs args = argsRef;
    const APIService api = apiRef;
    std::optional<QString> failure;
    try {
        // The document id must come from an earlier search or listing answer held in the id cache;
        // any other id is reported as unknown.
        const std::optional<QByteArray> path = BridgeService::shared().idCache().getNative(args.documentId);
        if (!path) {
            co_await TaskReports::error(api, task.id, loc(kUnknownDocument));
            co_return;
        }
        const QList<BookmarkEntry> entries = BookmarkPersistence::load();
        const QByteArray document = *path;
        // A negative maxChars becomes zero; with none given, the default applies.
        const qint64 maxChars = std::max<qint64>(0, args.maxChars.value_or(kDefaultMaxChars));
        const ShareWork::Purpose purpose = TaskReports::sharePurpose(api);
        QCoro::Task<SharedDocuments::Lookup> locating = SharedDocuments::locate(entries, document, purpose);
        const SharedDocuments::Lookup lookup = co_await std::move(locating);
        // The extraction runs on the document's own share only; when nothing was found, the share
        // list is empty and the work only builds the error text.
        const QStringList shares =
            lookup.document ? QStringList{SharedDocuments::shareOf(lookup.document->entry)} : QStringList{};
        QCoro::Task<ReadOutcome> extracting = ShareWork::run(
            shares,
            [lookup, maxChars, deadline = api.taskDeadline] {
                const Decoding::TaskDeadline within(deadline);
                return extractInside(lookup, maxChars);
            },
            purpose);
        const ReadOutcome outcome = co_await std::move(extracting);
        if (!outcome.content) {
            co_await TaskReports::error(api, task.id, outcome.error);
            co_return;
        }
        BridgeReadResult result;
        result.content = outcome.content->text;
        result.truncated = outcome.content->truncated;
        result.bytes_read = outcome.content->bytesRead;
        recordUndelivered(co_await TaskReports::success(api, task.id, result.toJson()));
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (failure)
        co_await TaskReports::error(api, task.id, *failure);
}

QCoro::Task<> handleListFolders(const BridgeTask& taskRef, const APIService& apiRef) {
    const BridgeTask task = taskRef;
    const APIService api = apiRef;
    std::optional<QString> failure;
    try {
        const QList<BookmarkEntry> entries = BookmarkPersistence::load();
        // Each folder on its share's lane, all at once; one that does not answer in
        // time is left out and named in the result.
        const ShareWork::Purpose purpose = TaskReports::sharePurpose(api);
        // Every describe task is started before any is awaited, so the folders are asked
        // concurrently, and the answers are then taken in stored order.
        std::vector<QCoro::Task<std::optional<BridgeListFoldersResult::Folder>>> describing;
        for (const BookmarkEntry& entry : entries)
            describing.push_back(ShareWork::run(
                QStringList{SharedDocuments::shareOf(entry)}, [entry] { return describeFolder(entry); },
                purpose));
        BridgeListFoldersResult result;
        QList<BookmarkEntry> silent;
        for (std::size_t i = 0; i < describing.size(); ++i) {
            std::optional<BridgeListFoldersResult::Folder> folder;
            try {
                // Only NotAnswering marks a folder as silent; any other exception reaches the
                // outer catch and fails the whole task.
                folder = co_await std::move(describing[i]);
            } catch (const ShareWork::NotAnswering&) {
                silent.append(entries.at(qsizetype(i)));
            }
            if (folder)
                result.folders.append(*folder);
        }
        result.not_answering = silentFolders(silent);
        recordUndelivered(co_await TaskReports::success(api, task.id, result.toJson()));
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (failure)
        co_await TaskReports::error(api, task.id, *failure);
}

QCoro::Task<> handleListDir(const BridgeTask& taskRef, const BridgeTask::ListDirArgs& argsRef,
                            const APIService& apiRef) {
    const BridgeTask task = taskRef;
    const BridgeTask::ListDirArgs args = argsRef;
    const APIService api = apiRef;
    FolderAccess access; // released after the update, whatever happens
    std::optional<QString> failure;
    try {
        // Malformed text is rejected here, so a bad id is not reported as an unshared folder.
        if (!isUuidText(args.folderId)) {
            co_await TaskReports::error(api, task.id, loc(kMalformedFolderId));
            co_return;
        }
        const QUuid folderId = QUuid::fromString(args.folderId);
        const QList<BookmarkEntry> entries = BookmarkPersistence::load();
        const auto entry =
            std::find_if(entries.cbegin(), entries.cend(),
                         [&](const BookmarkEntry& candidate) { return candidate.id == folderId; });
        // An id that no stored entry carries means the folder is no longer shared.
        if (entry == entries.cend()) {
            co_await TaskReports::error(api, task.id, loc(kFolderNoLongerShared));
            co_return;
        }
        const QStringList shares{SharedDocuments::shareOf(*entry)};
        const ShareWork::Purpose purpose = TaskReports::sharePurpose(api);
        QCoro::Task<std::optional<Resolved>> resolving = SharedDocuments::resolveOne(*entry, purpose);
        const std::optional<Resolved> folder = co_await std::move(resolving);
        if (!folder) {
            co_await TaskReports::error(api, task.id, loc(kUnresolvableBookmark));
            co_return;
        }
        // A missing sub path is taken as the folder itself; components returns nothing for a sub
        // path it refuses.
        const std::optional<QStringList> components = subPathComponents(args.subPath.value_or(QString()));
        if (!components) {
            co_await TaskReports::error(api, task.id, loc(kInvalidSubPath));
            co_return;
        }
        // The normalized sub path, for example components ["a", "b"] give "a/b", and the folder
        // itself gives an empty string.
        const QString subPath = components->join(QLatin1Char('/'));

        // Access is opened only after every validation has passed, and it is held until the
        // handler ends.
        access.open(folder->url);
        // Copies for the lambda, which runs on the share's threads; the shared tree stays alive
        // through the shared_ptr.
        const std::shared_ptr<SharedTree> tree = folder->tree;
        const QStringList parts = *components;
        const QString shareName = entry->displayName;
        QCoro::Task<SharedDocuments::Listing> listing = ShareWork::run(
            shares, [tree, parts, shareName] { return SharedDocuments::list(*tree, parts, shareName); },
            purpose);
        const SharedDocuments::Listing listed = co_await std::move(listing);
        // A sub path leading out of the shared folder gets its own message; any other failure
        // appends the listing's error text to a fixed prefix.
        if (listed.escapes) {
            co_await TaskReports::error(api, task.id, loc(kSubPathEscapes));
            co_return;
        }
        if (listed.error) {
            co_await TaskReports::error(api, task.id, loc(kCannotListFolder) + *listed.error);
            co_return;
        }

        BridgeListDirResult result;
        QList<std::pair<QString, QByteArray>> ids;
        for (const SharedDocuments::ListedEntry& found : listed.entries) {
            BridgeListDirResult::Item item;
            item.id = newUuidText();
            ids.append({item.id, found.path});
            item.name = found.name;
            item.type = found.isDirectory ? QStringLiteral("folder") : QStringLiteral("file");
            // Folders are typed inode/directory; files are typed by their extension alone.
            item.mime = found.isDirectory ? QStringLiteral("inode/directory") : listedFileMime(found.name);
            item.size = found.size;
            if (found.modifiedAt)
                item.modified_at = ContentFiles::isoDateText(*found.modifiedAt);
            // Each item's sub path is relative to the shared folder: in "a/b", the entry "c.txt"
            // gets "a/b/c.txt", and at the root it gets "c.txt".
            item.sub_path = subPath.isEmpty() ? found.name : subPath + QLatin1Char('/') + found.name;
            result.items.append(item);
        }
        // Every id of the answer resolves right after it, however long the listing;
        // a listing come back after its task was answered (at its limit) hands out
        // nothing, and so leaves the ids of the listings answered since alone.
        if (TaskReports::isOpen(api))
            BridgeService::shared().idCache().putAnswer(ids);
        // The folder id is echoed back as the text the task sent.
        result.folder_id = args.folderId;
        result.sub_path = subPath;
        recordUndelivered(co_await TaskReports::success(api, task.id, result.toJson()));
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (failure)
        co_await TaskReports::error(api, task.id, *failure);
}

} // namespace DocumentBridgeHandler
