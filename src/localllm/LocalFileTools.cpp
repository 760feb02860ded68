// The file tools of the local model: search, read, list and browse the shared
// folders, and recognise the text of an image. Files are named to the model by ids
// kept in the bridge's id cache, never by path; a document is opened again through
// the descriptor of the shared folder that holds it (SharedDocuments), so a link or
// a swapped folder never leads out of it.
#include "bridge/BookmarkStore.h"
#include "bridge/BridgeService.h"
#include "bridge/SharedDocuments.h"
#include "content/ContentFiles.h"
#include "content/Decoding.h"
#include "content/DocumentExtractor.h"
#include "content/OcrEngine.h"
#include "content/SpotlightSearch.h"
#include "localllm/LocalTools.h"
#include "platform/Errors.h"
#include "platform/ShareWork.h"
#include "session/Models.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include <dirent.h>

namespace LocalTools {

namespace {

// Returned as the whole answer by search and list when no bookmark entry is stored, before any
// folder is resolved.
const QString noFolders =
    QStringLiteral("The Mac bridge has no folders granted yet. Ask the user to add one from the "
                   "Mac app Settings \u2192 Bridge.");
// The answer when document_id is absent, empty or unknown to the id cache, given before any folder
// is touched.
const QString documentNotFound =
    QStringLiteral("Document introuvable (la session a pu être nettoyée; relance la recherche).");
// The answer when locate finds the stored path lies outside every shared folder.
const QString documentOutside = QStringLiteral("Document hors des dossiers partagés.");

// The bound in seconds passed to SpotlightSearch::searchReporting for one search.
constexpr double searchTimeoutSeconds = 5.0;

// Search and browse store their ids here with putAnswer; onDocument reads them back with
// getNative, so an id is only usable after one of those answers.
BridgeIDCache& idCache() {
    return BridgeService::shared().idCache();
}

// Callers test index() == 1 first and return that text as the answer; only otherwise do they take
// std::get<0>.
template <typename Result>
using Outcome = std::variant<Result, QString>; // the value or a failure's description

// Looks the id up, opens the document again inside the shared folder that holds it
// and runs `work` on it (on the share's threads, inside the folder's access): the
// result, or the answer to give.
template <typename Result, typename Work>
QCoro::Task<Outcome<Result>> onDocument(Json args, Work work, QString failurePrefix, BridgeTaskKind kind) {
    // The decoding ends with the call's time, as a bridge task's does.
    const QDeadlineTimer deadline = toolDeadline(kind);
    // A missing argument becomes an empty id, which is refused without a cache lookup.
    const QString id = stringArgument(args, "document_id").value_or(QString());
    const std::optional<QByteArray> path = id.isEmpty() ? std::nullopt : idCache().getNative(id);
    if (!path)
        co_return Outcome<Result>(std::in_place_index<1>, documentNotFound);
    // The bookmark list is reloaded on each call, so a folder removed since the id was handed out
    // is no longer used to locate it.
    const QList<BookmarkEntry> entries = BookmarkPersistence::load();
    const QByteArray native = *path;
    std::optional<SharedDocuments::Lookup> located;
    // Any exception from locate leaves located empty, and the answer becomes the prefix plus
    // NotAnswering's description, whatever the real cause was.
    try {
        QCoro::Task<SharedDocuments::Lookup> locating = SharedDocuments::locate(entries, native);
        located = co_await std::move(locating);
    } catch (...) {
        located.reset();
    }
    if (!located)
        co_return Outcome<Result>(std::in_place_index<1>,
                                  failurePrefix + ShareWork::NotAnswering().description());
    // Copied by value so the work lambda owns it; the lambda runs on another thread while this
    // coroutine is suspended.
    const SharedDocuments::Lookup lookup = *located;
    if (lookup.outside)
        co_return Outcome<Result>(std::in_place_index<1>, documentOutside);
    // With no document found (and not outside), shares is empty: the work still runs so it can
    // word the failure itself, and a timeout then falls back to the error's own description.
    const QStringList shares =
        lookup.document ? QStringList{SharedDocuments::shareOf(lookup.document->entry)} : QStringList{};
    // The limit rounded up to whole seconds for the message, e.g. 2.3 s becomes 3.
    const qint64 seconds =
        std::chrono::ceil<std::chrono::seconds>(BridgeService::shared().timeLimit(kind)).count();
    QCoro::Task<Outcome<Result>> running =
        ShareWork::run(shares, [lookup, work, failurePrefix, deadline, shares, seconds]() {
            try {
                // The deadline was taken before locate, so time spent locating also counts against
                // the decoding.
                const Decoding::TaskDeadline within(deadline);
                // Held for the whole of work and released when the lambda returns or throws.
                std::optional<BookmarkResolver::ScopedAccess> access;
                if (lookup.document)
                    access.emplace(lookup.document->folder.url);
                return Outcome<Result>(std::in_place_index<0>, work(lookup));
            } catch (const DecodeError& error) {
                // The call's time ran out: said as the bridge task says it, naming the share.
                const bool outOfTime =
                    error.reason() == DecodeError::Reason::TooLong && deadline.hasExpired();
                // E.g. TooLong with the deadline passed and one share gives
                // timeOutMessage(seconds, shares); TooLong before the deadline, or with no share,
                // gives the error's description.
                return Outcome<Result>(std::in_place_index<1>,
                                       failurePrefix + (outOfTime && !shares.isEmpty()
                                                            ? BridgeService::timeOutMessage(seconds, shares)
                                                            : error.description()));
            } catch (...) {
                return Outcome<Result>(std::in_place_index<1>,
                                       failurePrefix + describeException(std::current_exception()));
            }
        });
    // ShareWork::run may itself throw; catching here makes every path end in an Outcome.
    try {
        Outcome<Result> outcome = co_await std::move(running);
        co_return outcome;
    } catch (...) {
        co_return Outcome<Result>(std::in_place_index<1>,
                                  failurePrefix + describeException(std::current_exception()));
    }
}

// Only the hyphenated 8-4-4-4-12 hex form passes; braced forms are refused before any lookup.
bool isCanonicalUuid(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return pattern.match(text).hasMatch();
}

} // namespace

QCoro::Task<QString> searchLocalDocuments(Json args) {
    const QString query = stringArgument(args, "query").value_or(QString());
    const QStringList hints = stringListArgument(args, "folder_hints").value_or(QStringList());
    // Default 10, clamped into 1..50: 0 becomes 1, 200 becomes 50.
    const qint64 limit = std::clamp<qint64>(integerArgument(args, "limit").value_or(10), 1, 50);

    const QList<BookmarkEntry> entries = BookmarkPersistence::load();
    if (entries.isEmpty())
        co_return noFolders;

    // The folders are checked on their shares' threads (each is opened and
    // identified); one that does not answer is left out, and named in the answer.
    QCoro::Task<SharedDocuments::Resolutions> resolving = SharedDocuments::resolveAll(entries);
    const SharedDocuments::Resolutions resolved = co_await std::move(resolving);
    // Only resolved folders become roots; an unresolved one is reported later through the silent
    // list.
    QList<QUrl> roots;
    for (const std::optional<BookmarkResolver::Resolved>& folder : resolved.folders)
        if (folder)
            roots.append(folder->url);
    std::vector<std::unique_ptr<BookmarkResolver::ScopedAccess>> access;
    for (const QUrl& root : std::as_const(roots))
        access.push_back(std::make_unique<BookmarkResolver::ScopedAccess>(root));

    // Hints only narrow the roots when at least one matches. E.g. hint "docs" with roots
    // /Users/a/Docs and /Users/a/Music keeps only the first; hint "x" matching neither keeps both.
    if (!hints.isEmpty() && !roots.isEmpty()) {
        QList<QUrl> preferred;
        for (const QUrl& root : roots) {
            const QString path = root.toLocalFile();
            // An empty hint names no folder: it must not keep every root.
            if (std::any_of(hints.begin(), hints.end(), [&](const QString& hint) {
                    return !hint.isEmpty() && path.contains(hint, Qt::CaseInsensitive);
                }))
                preferred.append(root);
        }
        if (!preferred.isEmpty())
            roots = preferred;
    }

    const SearchOutcome outcome =
        co_await SpotlightSearch::searchReporting(query, roots, limit, searchTimeoutSeconds);
    access.clear();
    const QList<SearchResult>& results = outcome.results;

    // The folders that could not be searched, in stored order: those that did not
    // answer, could not be opened, or whose reading failed during the search.
    QStringList silent;
    // resolved.folders is indexed in step with entries, one slot per stored folder.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const std::optional<BookmarkResolver::Resolved>& folder = resolved.folders.at(i);
        // A folder dropped by the hints is not listed here; only unresolved folders or those the
        // search reports as not answering are.
        if (!folder || outcome.notAnswering.contains(folder->url))
            silent.append(entries.at(i).displayName);
    }
    const QString unanswered = silent.isEmpty()
                                   ? QString()
                                   : QStringLiteral("Shared folders that did not answer (not searched): ") +
                                         silent.join(QStringLiteral(", ")) + QLatin1Char('.');

    if (results.isEmpty())
        co_return unanswered.isEmpty() ? QStringLiteral("No local documents matched.")
                                       : QStringLiteral("No local documents matched.\n") + unanswered;

    QStringList lines;
    QList<std::pair<QString, QByteArray>> ids;
    for (const SearchResult& result : results) {
        // Each result gets a fresh id on every search, even a file returned before.
        const QString id = newDocumentId();
        ids.append({id, result.nativePath()});
        const QString date =
            result.modifiedAt ? ContentFiles::isoDateText(*result.modifiedAt) : QStringLiteral("unknown");
        QString line = result.name + QStringLiteral(" \u2014 ") + result.parentDisplay;
        if (result.isRemote)
            line += QStringLiteral(" (iCloud)");
        line += QStringLiteral(", ") + kilobytes(result.size) + QStringLiteral(" KB, modified ") + date +
                QStringLiteral(" (open: ombrix://local_file/open/") + id + QLatin1Char(')');
        lines.append(line);
    }
    // All ids of the answer are stored in one call, after every line is built.
    idCache().putAnswer(ids);
    if (!unanswered.isEmpty())
        co_return numberedLines(lines) + QLatin1Char('\n') + unanswered;
    co_return numberedLines(lines);
}

QCoro::Task<QString> readLocalDocument(Json args) {
    // Default 8000, clamped into 500..10000.
    const qint64 maxChars = std::clamp<qint64>(integerArgument(args, "max_chars").value_or(8000), 500, 10000);
    // Runs inside onDocument on the share's thread; the thrown openFailure is caught there and
    // becomes the "Read failed: " answer.
    const auto extract = [maxChars](const SharedDocuments::Lookup& lookup) {
        if (!lookup.document)
            throw DocumentExtractor::openFailure(lookup.error, lookup.name);
        return DocumentExtractor::extract(lookup.document->readPath(), maxChars, lookup.name);
    };
    const auto outcome = co_await onDocument<ExtractedContent>(
        std::move(args), extract, QStringLiteral("Read failed: "), BridgeTaskKind::Read);
    if (outcome.index() == 1)
        co_return std::get<1>(outcome);
    const ExtractedContent& content = std::get<0>(outcome);
    // The note is appended only when the extractor reports it stopped at maxChars.
    if (content.truncated)
        co_return content.text +
            QStringLiteral("\n\n[Document truncated \u2014 ask for a specific section.]");
    co_return content.text;
}

QCoro::Task<QString> listLocalFolders() {
    const QList<BookmarkEntry> entries = BookmarkPersistence::load();
    if (entries.isEmpty())
        co_return noFolders;
    // Resolved on their shares' threads: one that does not resolve gives no line,
    // one whose share does not answer a line that says so.
    QCoro::Task<SharedDocuments::Resolutions> resolving = SharedDocuments::resolveAll(entries);
    const SharedDocuments::Resolutions folders = co_await std::move(resolving);
    QStringList lines;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const std::optional<BookmarkResolver::Resolved>& resolved = folders.folders.at(i);
        // An empty slot has two causes: a share that did not answer gets a line, any other failure
        // gets none.
        if (!resolved && folders.silent.contains(entries[i])) {
            lines.append(QString::number(i + 1) + QStringLiteral(". ") + entries[i].displayName +
                         QStringLiteral(" (did not answer, id: ") + uuidText(entries[i].id) +
                         QLatin1Char(')'));
            continue;
        }
        if (!resolved)
            continue; // its number is skipped
        // Numbers come from the stored position i + 1, so they follow stored order with gaps where
        // a folder was skipped.
        lines.append(QString::number(i + 1) + QStringLiteral(". ") + entries[i].displayName +
                     QStringLiteral(" (") + ContentFiles::homeDisplay(resolved->path()) +
                     QStringLiteral(", id: ") + uuidText(entries[i].id) + QLatin1Char(')'));
    }
    co_return lines.join(QLatin1Char('\n'));
}

QCoro::Task<QString> browseLocalFolder(Json args) {
    const QString folderId = stringArgument(args, "folder_id").value_or(QString());
    const QString subPath = stringArgument(args, "sub_path").value_or(QString());

    if (!isCanonicalUuid(folderId))
        co_return QStringLiteral("folder_id mal formé.");
    // Safe after the pattern check; compared against each entry's stored id.
    const QUuid id = QUuid::fromString(folderId);
    const QList<BookmarkEntry> entries = BookmarkPersistence::load();
    const auto entry =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (entry == entries.end())
        co_return QStringLiteral("Ce dossier n'est plus partagé sur le Mac.");
    // Empty when sub_path is invalid; the folder is still resolved first, so a moved folder is
    // reported before a bad sub_path.
    const std::optional<QStringList> pieces = SharedPaths::components(subPath);
    // The folder is checked and opened, then listed, on a worker thread.
    const QByteArray bookmark = entry->bookmarkData;
    const QString shareName = entry->displayName;
    std::optional<std::pair<QUrl, SharedDocuments::Listing>> outcome;
    try {
        // The lambda captures copies of the bookmark, pieces and name, so nothing from entries is
        // read on the worker thread.
        QCoro::Task<std::optional<std::pair<QUrl, SharedDocuments::Listing>>> listed = ShareWork::run(
            QStringList{SharedDocuments::shareOf(*entry)},
            [bookmark, pieces, shareName]() -> std::optional<std::pair<QUrl, SharedDocuments::Listing>> {
                const std::optional<BookmarkResolver::Resolved> resolved =
                    BookmarkResolver::tryResolve(bookmark);
                if (!resolved)
                    return std::nullopt;
                SharedDocuments::Listing listing;
                if (pieces) {
                    // Access is opened only for the listing and closed when the block ends.
                    const BookmarkResolver::ScopedAccess access(resolved->url);
                    listing = SharedDocuments::list(*resolved->tree, *pieces, shareName);
                }
                return std::make_pair(resolved->url, listing);
            });
        outcome = co_await std::move(listed);
    } catch (const ShareWork::NotAnswering& error) {
        co_return error.description();
    }
    if (!outcome)
        co_return QStringLiteral("Impossible de résoudre le bookmark (dossier déplacé ?).");
    if (!pieces)
        co_return QStringLiteral("sub_path invalide.");
    const SharedDocuments::Listing& listing = outcome->second;
    // Escape is checked before a reading error, so a path leaving the folder is always worded as
    // such.
    if (listing.escapes)
        co_return QStringLiteral("sub_path échappe du dossier partagé.");
    if (listing.error)
        co_return QStringLiteral("Lecture du dossier impossible: ") + *listing.error;
    if (listing.entries.isEmpty())
        co_return QStringLiteral("Empty folder.");

    QStringList lines;
    QList<std::pair<QString, QByteArray>> ids;
    for (const SharedDocuments::ListedEntry& child : listing.entries) {
        const QString childId = newDocumentId();
        ids.append({childId, child.path});
        // Folders get no size; files show their size in KB. Both get an id that resolves through
        // onDocument like a search result's.
        if (child.isDirectory)
            lines.append(QStringLiteral("\U0001F4C1 ") + child.name + QStringLiteral(" (id: ") + childId +
                         QLatin1Char(')'));
        else
            lines.append(QStringLiteral("\U0001F4C4 ") + child.name + QStringLiteral(" (") +
                         kilobytes(child.size) + QStringLiteral(" KB) (id: ") + childId + QLatin1Char(')'));
    }
    // Every id of the answer resolves right after it, however long the listing.
    idCache().putAnswer(ids);
    co_return numberedLines(lines);
}

QCoro::Task<QString> ocrLocalImage(Json args) {
    // A missing or non-regular document still goes through recognize with an empty path, so the
    // engine words the failure.
    const auto recognize = [](const SharedDocuments::Lookup& lookup) {
        if (!lookup.document || !lookup.document->isRegularFile())
            return OcrEngine::recognize(QString(), lookup.name); // gone: worded by its type
        return OcrEngine::recognize(lookup.document->readPath(), lookup.name);
    };
    const auto outcome = co_await onDocument<BridgeOcrResult>(
        std::move(args), recognize, QStringLiteral("OCR failed: "), BridgeTaskKind::OcrImage);
    if (outcome.index() == 1)
        co_return std::get<1>(outcome);
    const QString& text = std::get<0>(outcome).text;
    // An empty text is a success with no text found, not a failure.
    if (text.isEmpty())
        co_return QStringLiteral("No text recognised in this document.");
    co_return text;
}

} // namespace LocalTools
