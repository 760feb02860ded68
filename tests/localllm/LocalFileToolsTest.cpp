// The file tools over real folders shared through real bookmarks, searched by the
// real search (the file-system walk: no metadata index answers in tests) and read
// by the real extractor and OCR.
#include "localllm/LocalToolRegistry.h"

#include "bridge/BookmarkStore.h"
#include "bridge/BridgeService.h"
#include "content/Decoding.h"
#include "platform/Modules.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <thread>
#include <unistd.h>

namespace {

// The exact answer that search and list give while no folder is saved as shared. The checks
// compare whole strings, so any change to the wording in the tools must be made here too.
const QString kNoFolders = QStringLiteral("The Mac bridge has no folders granted yet. Ask the user to add "
                                          "one from the Mac app Settings \u2192 Bridge.");
// The answer for an id that the id cache does not hold. Here that covers an absent or empty id, an
// unknown UUID, the right id in lowercase, and an evicted id.
const QString kNotFound =
    QStringLiteral("Document introuvable (la session a pu être nettoyée; relance la recherche).");
// The answer when a cached path no longer lies inside a folder shared now. Here that covers a link
// leading out, a sibling folder whose name starts the same way, an unshared or moved folder, and a
// hidden path component.
const QString kOutside = QStringLiteral("Document hors des dossiers partagés.");
// Matches only an uppercase UUID without braces, the form uuidOf writes. idsIn and every line
// pattern depend on it, so a lowercase id in a result would go unseen.
const QString kUuid = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// Serialises the arguments to JSON text and runs the dispatch task to its end, so each check reads
// the tool's final answer directly. Arguments given as plain text, such as "not json" or "[]", are
// dumped as a JSON value that is not an object.
QString call(const QString& name, const Json& arguments) {
    return runTask(LocalToolRegistry::dispatch(name, QString::fromStdString(arguments.dump())));
}

// Uppercase without braces: folder ids are accepted in this form or in lowercase, while braces are
// refused, and document ids only match in this form.
std::string uuidOf(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}
// Turns ids taken from a result back into values that can go into the Json arguments.
std::string str(const QString& text) {
    return text.toStdString();
}

// A fatal failure inside this helper ends only the helper. The calling test then goes on, and its
// later checks report as well.
void write(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(fixtures::writeFile(path, bytes));
}

// The file is opened because setFileTime works on an open file. A fixed UTC time keeps the search
// line's "modified" stamp predictable.
void setModified(const QString& path, const QDateTime& when) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

// Every id written in a result, in order.
QStringList idsIn(const QString& text) {
    QStringList ids;
    // globalMatch scans from left to right, so the ids come in listing order. The tests index them
    // by the sorted order of names.
    auto matches = QRegularExpression(kUuid).globalMatch(text);
    while (matches.hasNext())
        ids.append(matches.next().captured(0));
    return ids;
}

// Each test starts with memory defaults and a reset shared bridge service, which holds the id
// cache read by cached(). Access counts also start from zero, so comparing starts with stops
// measures only this test's folder openings.
class FileToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        installMemoryDefaults();
        BridgeService::resetSharedForTesting();
        BookmarkResolver::resetAccessCounts();
    }
    void TearDown() override { BridgeService::resetSharedForTesting(); }

    // Shares a folder (made when missing) and returns its entry.
    BookmarkEntry share(const QString& path, const QString& name = QString()) {
        // The folder is created before it is bookmarked. Several tests later delete or move it so
        // that its bookmark no longer resolves.
        QDir().mkpath(path);
        // Takes a fresh UUID as the folder id the tools print. The display name defaults to the
        // last path component, so ".../Travail" becomes "Travail".
        BookmarkEntry entry{QUuid::createUuid(), BookmarkResolver::makeBookmark(path),
                            name.isEmpty() ? QFileInfo(path).fileName() : name, 0};
        shared.append(entry);
        // The whole list is saved each time, so the tools see every share made so far, in the
        // order it was made. List numbering follows that order.
        BookmarkPersistence::save(shared);
        return entry;
    }
    void unshare(const BookmarkEntry& entry) {
        // Removed by equality, then saved. The folder stops counting as shared, but ids already
        // cached for its files stay in the cache.
        shared.removeAll(entry);
        BookmarkPersistence::save(shared);
    }
    // Reads the id cache directly to check which path an id printed in a result stands for. It
    // gives nullopt when the id is not cached.
    std::optional<QString> cached(const QString& id) { return BridgeService::shared().idCache().get(id); }

    QTemporaryDir root;
    QList<BookmarkEntry> shared;
};

} // namespace

TEST_F(FileToolsTest, SearchWritesOneLinkedLinePerDocument) {
    // Checked before any share exists: both tools give the same no-folders answer.
    EXPECT_EQ(call("search_local_documents", {{"query", "rapport"}}), kNoFolders);
    EXPECT_EQ(call("list_local_folders", Json::object()), kNoFolders);

    const QString work = root.path() + "/Travail";
    share(work);
    // 2048 bytes is 2048 / 1024 = 2.0, which the line prints as "2.0 KB".
    write(work + "/rapport annuel.txt", QByteArray(2048, 'x'));
    setModified(work + "/rapport annuel.txt",
                QDateTime(QDate(2025, 3, 14), QTime(9, 26, 53), QTimeZone::utc()));

    const QString answer = call("search_local_documents", {{"query", "rapport"}});
    // The answer is exactly one line: rank, name, em dash, folder path, size, UTC modification
    // time, and an open link. The UUID in that link is the id the cache maps to the file.
    const QRegularExpression line(
        "^1\\. rapport annuel\\.txt \u2014 " + QRegularExpression::escape(work) +
        ", 2\\.0 KB, modified 2025-03-14T09:26:53Z \\(open: ombrix://local_file/open/(" + kUuid + ")\\)$");
    const auto match = line.match(answer);
    ASSERT_TRUE(match.hasMatch()) << answer.toStdString();
    EXPECT_EQ(cached(match.captured(1)), work + "/rapport annuel.txt");
    // Every folder opened for the search was closed again.
    EXPECT_GT(BookmarkResolver::accessStarts(), 0);
    EXPECT_EQ(BookmarkResolver::accessStarts(), BookmarkResolver::accessStops());

    // A query with no match and arguments that are not an object both get the same plain answer,
    // not an error.
    EXPECT_EQ(call("search_local_documents", {{"query", "introuvable"}}), "No local documents matched.");
    EXPECT_EQ(call("search_local_documents", "not json"), "No local documents matched.");
}

TEST_F(FileToolsTest, SearchHintsAndLimits) {
    const QString work = root.path() + "/Travail";
    const QString home = root.path() + "/Perso";
    share(work);
    share(home);
    // Three matching files in each of two shares, so a search with no narrowing finds six.
    for (const QString& folder : {work, home})
        for (int i = 0; i < 3; ++i)
            write(folder + QStringLiteral("/budget-%1.txt").arg(i), "chiffres");

    // Counts lines. A one-line answer has no trailing newline and counts as 1, which is what a
    // limit of 0 raised to 1 gives.
    auto count = [](const QString& text) { return text.split('\n').size(); };
    // A hint keeps the folders whose path holds it, ignoring case.
    QString answer = call("search_local_documents", {{"query", "budget"}, {"folder_hints", {"TRAVAIL"}}});
    EXPECT_EQ(count(answer), 3) << answer.toStdString();
    EXPECT_FALSE(answer.contains(home));
    // An empty hint matches no folder, so it does not undo the other hints.
    answer = call("search_local_documents", {{"query", "budget"}, {"folder_hints", {"", "travail"}}});
    EXPECT_EQ(count(answer), 3) << answer.toStdString();
    // A hint that matches no folder keeps them all; hints of the wrong type are no hints.
    EXPECT_EQ(count(call("search_local_documents", {{"query", "budget"}, {"folder_hints", {"Vacances"}}})),
              6);
    // A hint given as a string instead of a list is ignored, so both shares are searched.
    EXPECT_EQ(count(call("search_local_documents", {{"query", "budget"}, {"folder_hints", "Travail"}})), 6);
    // The limit is brought into 1...50.
    EXPECT_EQ(count(call("search_local_documents", {{"query", "budget"}, {"limit", 0}})), 1);
    EXPECT_EQ(count(call("search_local_documents", {{"query", "budget"}, {"limit", 2}})), 2);
    // 500 is cut to 50, which is above the six matches, so all six are listed.
    EXPECT_EQ(count(call("search_local_documents", {{"query", "budget"}, {"limit", 500}})), 6);
    // A limit written as the string "2" is not taken as a number. The default applies, and here it
    // lets all six through.
    EXPECT_EQ(count(call("search_local_documents", {{"query", "budget"}, {"limit", "2"}})), 6);
}

TEST_F(FileToolsTest, ReadReturnsTheTextWithinItsLimits) {
    const QString docs = root.path() + "/Docs";
    share(docs);
    write(docs + "/court.txt", "Bonjour le monde");
    write(docs + "/long.txt", QByteArray(12000, 'a'));
    write(docs + "/image.bin", QByteArray("\x00\x01\x02", 3));

    const QStringList ids = idsIn(call("browse_local_folder", {{"folder_id", uuidOf(shared[0].id)}}));
    ASSERT_EQ(ids.size(), 3); // court, image, long
    // Small files come back whole, without the truncation note.
    EXPECT_EQ(call("read_local_document", {{"document_id", str(ids[0])}}), "Bonjour le monde");

    const QString note = QStringLiteral("\n\n[Document truncated \u2014 ask for a specific section.]");
    // max_chars is brought into 500...10000 with a default of 8000. 100 gives 500, while 50000 and
    // 12000 both give 10000. The file holds 12000 characters, which is longer than each of these,
    // so every answer ends with the note.
    EXPECT_EQ(call("read_local_document", {{"document_id", str(ids[2])}, {"max_chars", 100}}),
              QString(500, 'a') + note);
    EXPECT_EQ(call("read_local_document", {{"document_id", str(ids[2])}, {"max_chars", 50000}}),
              QString(10000, 'a') + note);
    EXPECT_EQ(call("read_local_document", {{"document_id", str(ids[2])}}), QString(8000, 'a') + note);
    EXPECT_EQ(call("read_local_document", {{"document_id", str(ids[2])}, {"max_chars", 12000}}),
              QString(10000, 'a') + note);

    // Bytes with no supported format give "Read failed: " followed by the extractor's own message.
    const QString failed = call("read_local_document", {{"document_id", str(ids[1])}});
    EXPECT_TRUE(failed.startsWith("Read failed: Format non support")) << failed.toStdString();
    // Folders opened for a failed read are closed again as well.
    EXPECT_EQ(BookmarkResolver::accessStarts(), BookmarkResolver::accessStops());
}

TEST_F(FileToolsTest, ReadAndOcrRefuseUnknownEvictedAndOutsideDocuments) {
    const QString docs = root.path() + "/Docs";
    const BookmarkEntry entry = share(docs);
    write(docs + "/a.txt", "contenu");
    write(root.path() + "/secret.txt", "hors du partage");

    // value(0) yields an empty id when the listing has none, and the next line catches that.
    const QString id = idsIn(call("browse_local_folder", {{"folder_id", uuidOf(entry.id)}})).value(0);
    ASSERT_FALSE(id.isEmpty());

    // Both tools look ids up the same way. A missing key, an empty id, an unknown UUID and the
    // right id in lowercase all miss the cache, so matching is case-sensitive.
    for (const char* tool : {"read_local_document", "ocr_local_image"}) {
        EXPECT_EQ(call(tool, Json::object()), kNotFound);
        EXPECT_EQ(call(tool, {{"document_id", ""}}), kNotFound);
        EXPECT_EQ(call(tool, {{"document_id", uuidOf(QUuid::createUuid())}}), kNotFound);
        EXPECT_EQ(call(tool, {{"document_id", str(id.toLower())}}), kNotFound);
    }

    // The document is replaced by a link to a file outside the shared folder.
    QFile::remove(docs + "/a.txt");
    ASSERT_TRUE(QFile::link(root.path() + "/secret.txt", docs + "/a.txt"));
    EXPECT_EQ(call("read_local_document", {{"document_id", str(id)}}), kOutside);
    EXPECT_EQ(call("ocr_local_image", {{"document_id", str(id)}}), kOutside);
    // Once a regular file is back at the same path, the same id reads again. The id stayed valid,
    // and only the link was refused.
    QFile::remove(docs + "/a.txt");
    write(docs + "/a.txt", "contenu");
    EXPECT_EQ(call("read_local_document", {{"document_id", str(id)}}), "contenu");

    // A folder with a path that merely begins like the shared one does not own it.
    BridgeService::shared().idCache().put("SIBLING", root.path() + "/Docs-old/a.txt");
    write(root.path() + "/Docs-old/a.txt", "voisin");
    EXPECT_EQ(call("read_local_document", {{"document_id", "SIBLING"}}), kOutside);

    // The folder is no longer shared: its documents are outside, though their ids are known.
    unshare(entry);
    share(root.path() + "/Autre");
    EXPECT_EQ(call("read_local_document", {{"document_id", str(id)}}), kOutside);

    // Pushed out of the id cache by a thousand newer ids.
    share(docs);
    EXPECT_EQ(call("read_local_document", {{"document_id", str(id)}}), "contenu");
    // The read just before counts as a recent use, yet a thousand newer puts still push the id
    // out. The cache therefore holds at most a thousand ids.
    for (int i = 0; i < 1000; ++i)
        BridgeService::shared().idCache().put(QString::number(i), docs + "/a.txt");
    EXPECT_EQ(call("read_local_document", {{"document_id", str(id)}}), kNotFound);
}

TEST_F(FileToolsTest, ReadAndOcrOfASlowDocumentStopAtTheBridgeTaskLimit) {
    // A PDF decoder that takes 5 s (tests/media/hostile: within a decode's own
    // time), and a shorter task limit.
    Modules::setSearchPathForTesting({QCoreApplication::applicationDirPath() + QStringLiteral("/hostile")});
    const auto restore = qScopeGuard([] {
        Modules::setSearchPathForTesting({});
        Decoding::stopIdleWorkersForTesting();
    });
    // The limit is shown in whole seconds, so 1500 ms appears as "2 s" in the message below. The
    // decoder's 5 s is well past it.
    BridgeService::shared().setTaskTimeLimitForTesting(std::chrono::milliseconds(1500));
    const QString docs = root.path() + "/Docs";
    share(docs);
    write(docs + "/lent.pdf", "%PDF-1.4\nSLOW\n%%EOF\n");
    const QStringList ids = idsIn(call("browse_local_folder", {{"folder_id", uuidOf(shared[0].id)}}));
    ASSERT_EQ(ids.size(), 1);
    // The call's time ran out: said as the bridge says it, naming the share.
    const QString tooLong =
        QStringLiteral("La tâche a dépassé le temps imparti (2 s) en lisant le dossier « Docs ».");
    // Each tool puts its own prefix before the bridge's message, and that message names the share,
    // "Docs".
    EXPECT_EQ(call("read_local_document", {{"document_id", str(ids[0])}}), "Read failed: " + tooLong);
    EXPECT_EQ(call("ocr_local_image", {{"document_id", str(ids[0])}}), "OCR failed: " + tooLong);
}

TEST_F(FileToolsTest, ListShowsEachResolvableFolderWithItsPosition) {
    // A folder under the home folder is printed with "~" in place of the home path.
    const QString inHome = QDir::homePath() + "/Partage-outils";
    const QString gone = root.path() + "/Parti";
    const QString third = root.path() + "/Trois";
    const BookmarkEntry a = share(inHome, "Partage");
    const BookmarkEntry b = share(gone);
    const BookmarkEntry c = share(third, "Troisième");
    QDir(gone).removeRecursively(); // inside this test's own temporary folder

    // Each folder keeps its position in the saved list. The unresolvable second share is skipped
    // without being renumbered, so the third stays "3.". Listing opens no folder, and the "[]"
    // argument is ignored.
    EXPECT_EQ(call("list_local_folders", "[]"),
              "1. Partage (~/Partage-outils, id: " + QString::fromStdString(uuidOf(a.id)) +
                  ")\n3. Troisième (" + third + ", id: " + QString::fromStdString(uuidOf(c.id)) + ")");
    EXPECT_EQ(BookmarkResolver::accessStarts(), 0);

    // When shares exist but none resolves, the answer is empty rather than the no-folders text.
    removeTestFolder(inHome);
    QDir(third).removeRecursively();
    EXPECT_EQ(call("list_local_folders", Json::object()), "");
    (void)b;
}

TEST_F(FileToolsTest, BrowseListsOneLevelSortedByName) {
    const QString docs = root.path() + "/Docs";
    const BookmarkEntry entry = share(docs);
    const std::string folderId = uuidOf(entry.id);
    // 2048 bytes prints as "2.0 KB", and the empty a.md as "0.0 KB". The dot file below is not
    // listed.
    write(docs + "/b.txt", QByteArray(2048, 'b'));
    QDir().mkpath(docs + "/Archive/2024");
    write(docs + "/Archive/2024/vieux.txt", "v");
    write(docs + "/a.md", "");
    write(docs + "/.cache", "caché");

    const QString answer = call("browse_local_folder", {{"folder_id", folderId}});
    // The order a.md, Archive, b.txt shows sorting by name ignoring case, with folders mixed among
    // files. A case-sensitive sort would put "Archive" first. Folder lines carry no size.
    const QRegularExpression expected("^1\\. \U0001F4C4 a\\.md \\(0\\.0 KB\\) \\(id: (" + kUuid +
                                      ")\\)\n"
                                      "2\\. \U0001F4C1 Archive \\(id: (" +
                                      kUuid +
                                      ")\\)\n"
                                      "3\\. \U0001F4C4 b\\.txt \\(2\\.0 KB\\) \\(id: (" +
                                      kUuid + ")\\)$");
    const auto match = expected.match(answer);
    ASSERT_TRUE(match.hasMatch()) << answer.toStdString();
    // The cache maps the folder's id and the file's id to their full paths.
    EXPECT_EQ(cached(match.captured(2)), docs + "/Archive");
    EXPECT_EQ(cached(match.captured(3)), docs + "/b.txt");

    // Sub-paths: empty pieces are ignored; the same level twice gets fresh ids.
    const QString nested =
        call("browse_local_folder", {{"folder_id", str(QString::fromStdString(folderId).toLower())},
                                     {"sub_path", "Archive//2024/"}});
    EXPECT_TRUE(QRegularExpression("^1\\. \U0001F4C4 vieux\\.txt \\(0\\.0 KB\\) \\(id: " + kUuid + "\\)$")
                    .match(nested)
                    .hasMatch())
        << nested.toStdString();
    // A sub_path that goes on through a file fails with the message shown. The message names « x
    // », and the read stops there.
    EXPECT_EQ(
        call("browse_local_folder", {{"folder_id", folderId}, {"sub_path", "Archive/2024/vieux.txt/x"}}),
        "Lecture du dossier impossible: « x » n'est pas un dossier.");
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", folderId}, {"sub_path", "Manquant"}}),
              "Lecture du dossier impossible: Le dossier « Manquant » n'existe pas.");
    QDir().mkpath(docs + "/Vide");
    // An empty folder gets a fixed phrase, not an empty answer.
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", folderId}, {"sub_path", "Vide"}}), "Empty folder.");
    EXPECT_EQ(BookmarkResolver::accessStarts(), BookmarkResolver::accessStops());
}

TEST_F(FileToolsTest, BrowseRefusesBadIdsAndEscapes) {
    const QString docs = root.path() + "/Docs";
    const BookmarkEntry entry = share(docs);
    const std::string folderId = uuidOf(entry.id);

    // A missing id, a plain name and a braced UUID are all malformed. A well-formed UUID that is
    // not shared gets a different answer.
    EXPECT_EQ(call("browse_local_folder", Json::object()), "folder_id mal formé.");
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", "Docs"}}), "folder_id mal formé.");
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", "{" + folderId + "}"}}), "folder_id mal formé.");
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", uuidOf(QUuid::createUuid())}}),
              "Ce dossier n'est plus partagé sur le Mac.");

    // ".." and absolute sub-paths are refused before the folder is opened.
    for (const char* bad : {"..", "a/../..", "Archive/..", "/etc"})
        EXPECT_EQ(call("browse_local_folder", {{"folder_id", folderId}, {"sub_path", bad}}),
                  "sub_path invalide.");
    // No folder was opened, which shows the bad sub-paths were refused before any bookmark was
    // opened.
    EXPECT_EQ(BookmarkResolver::accessStarts(), 0);

    // A link inside the folder that leads out of it is an escape; links out are not listed.
    QDir().mkpath(root.path() + "/Dehors");
    write(root.path() + "/Dehors/secret.txt", "s");
    // Four links: a folder outside, a file outside, a broken target, and a folder inside. Only
    // Dedans and the inside link appear in the listing.
    ASSERT_TRUE(QFile::link(root.path() + "/Dehors", docs + "/sortie"));
    ASSERT_TRUE(QFile::link(root.path() + "/Dehors/secret.txt", docs + "/secret.txt"));
    ASSERT_TRUE(QFile::link(docs + "/nulle-part", docs + "/cassé"));
    QDir().mkpath(docs + "/Dedans");
    ASSERT_TRUE(QFile::link(docs + "/Dedans", docs + "/raccourci"));
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", folderId}, {"sub_path", "sortie"}}),
              "sub_path échappe du dossier partagé.");
    const QString listing = call("browse_local_folder", {{"folder_id", folderId}});
    EXPECT_TRUE(QRegularExpression("^1\\. \U0001F4C1 Dedans \\(id: " + kUuid +
                                   "\\)\n2\\. \U0001F4C1 raccourci \\(id: " + kUuid + "\\)$")
                    .match(listing)
                    .hasMatch())
        << listing.toStdString();
    EXPECT_EQ(BookmarkResolver::accessStarts(), BookmarkResolver::accessStops());

    // The shared folder itself is gone.
    QDir(docs).removeRecursively();
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", folderId}}),
              "Impossible de résoudre le bookmark (dossier déplacé ?).");
}

TEST_F(FileToolsTest, OcrRecognisesTheTextOfASharedImage) {
    const QString scans = root.path() + "/Scans";
    const BookmarkEntry entry = share(scans);
    ASSERT_TRUE(fixtures::textImage({"Facture 2024"}).save(scans + "/facture.png"));
    // An all-white image gives the fixed no-text answer instead of a failure.
    QImage blank(400, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    ASSERT_TRUE(blank.save(scans + "/blanc.png"));
    write(scans + "/notes.txt", "texte");

    const QStringList ids = idsIn(call("browse_local_folder", {{"folder_id", uuidOf(entry.id)}}));
    ASSERT_EQ(ids.size(), 3); // blanc, facture, notes
    EXPECT_EQ(fixtures::squeeze(call("ocr_local_image", {{"document_id", str(ids[1])}})), "Facture 2024");
    EXPECT_EQ(call("ocr_local_image", {{"document_id", str(ids[0])}}),
              "No text recognised in this document.");
    const QString failed = call("ocr_local_image", {{"document_id", str(ids[2])}});
    // A text file sent to OCR fails with a non-empty reason after the prefix.
    EXPECT_TRUE(failed.startsWith("OCR failed: ")) << failed.toStdString();
    EXPECT_GT(failed.size(), QString("OCR failed: ").size());

    // A HEIC photo of a page.
    if (fixtures::canWriteHeic()) {
        const QString photos = root.path() + "/Photos";
        const BookmarkEntry photosEntry = share(photos);
        ASSERT_TRUE(fixtures::writeHeic(photos + "/IMG_0001.HEIC", fixtures::textImage({"Facture 2024"})));
        const QStringList photoIds =
            idsIn(call("browse_local_folder", {{"folder_id", uuidOf(photosEntry.id)}}));
        ASSERT_EQ(photoIds.size(), 1);
        EXPECT_EQ(fixtures::squeeze(call("ocr_local_image", {{"document_id", str(photoIds[0])}})),
                  "Facture 2024");
    }

    // A link listed as scan.png to a file without extension is typed by the listed name.
    const QString links = root.path() + "/Liens";
    const BookmarkEntry linksEntry = share(links);
    ASSERT_TRUE(fixtures::textImage({"Facture 2024"}).save(links + "/contenu", "PNG"));
    ASSERT_TRUE(QFile::link(links + "/contenu", links + "/scan.png"));
    const QStringList linkIds = idsIn(call("browse_local_folder", {{"folder_id", uuidOf(linksEntry.id)}}));
    // Sorted by name, so the link scan.png is second. Its extension, not the target's name,
    // decides that it is read as an image.
    ASSERT_EQ(linkIds.size(), 2); // contenu, scan.png
    EXPECT_EQ(fixtures::squeeze(call("ocr_local_image", {{"document_id", str(linkIds[1])}})), "Facture 2024");
    EXPECT_EQ(BookmarkResolver::accessStarts(), BookmarkResolver::accessStops());
}

// The local tools open what they read through the shared folder, as the bridge does:
// a folder swapped for a link never gives away the outside file, and paths with a
// control character or a hidden component, replaced shares and names that are not
// UTF-8 behave as in the bridge's tasks.
TEST_F(FileToolsTest, ReadsRacingAFolderSwappedForALinkNeverLeaveTheShare) {
    const QString docs = root.path() + "/Docs";
    // The trap link exists before the folder is shared, and the cache entry names the real path
    // under "dossier".
    write(docs + "/dossier/doc.txt", "dedans");
    write(root.path() + "/Dehors/doc.txt", "SECRET");
    ASSERT_TRUE(QFile::link(root.path() + "/Dehors", docs + "/piege"));
    share(docs);
    BridgeService::shared().idCache().put(QStringLiteral("DOC"), docs + "/dossier/doc.txt");
    const QByteArray folder = QFile::encodeName(docs + "/dossier");
    const QByteArray trap = QFile::encodeName(docs + "/piege");
    std::atomic<bool> stop{false};
    // Swaps the real folder and the link to Dehors atomically, over and over. At any moment
    // "dossier" is either the real folder or a link leading outside.
    std::thread flipper([&] {
        while (!stop)
            ::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, trap.constData(), RENAME_EXCHANGE);
    });
    int inside = 0;
    int leaked = 0;
    // Up to 2000 reads, stopping at the first leak. Each answer is the inside text, a refusal, or
    // a leak.
    for (int i = 0; i < 2000 && leaked == 0; ++i) {
        const QString answer = call("read_local_document", {{"document_id", "DOC"}});
        leaked += answer.contains(QStringLiteral("SECRET"));
        inside += answer == QStringLiteral("dedans");
    }
    // The flag is set before join, or the swapping loop would never end and join would wait
    // forever.
    stop = true;
    flipper.join();
    EXPECT_EQ(leaked, 0);
    // At least one read must land while the real folder is in place. Otherwise the check would
    // pass by refusing every read.
    EXPECT_GT(inside, 0);
}

TEST_F(FileToolsTest, ControlCharactersHiddenPathsAndReplacedSharesAreRefused) {
    const QString docs = root.path() + "/Docs";
    const QString vault = root.path() + "/Coffre";
    write(docs + "/a.txt", "a");
    write(docs + "/.git/config", "[core]");
    write(vault + "/id_rsa", "PRIVATE KEY");
    ASSERT_TRUE(QFile::link(vault, docs + "/lien"));
    const BookmarkEntry entry = share(docs);
    const std::string folderId = uuidOf(entry.id);
    // The NUL byte needs an explicit length of 5, since a C string would end at it. A carriage
    // return, ".git", and ".git" reached through "x/.." are all refused as invalid.
    for (const std::string& subPath :
         {std::string("lien\0", 5), std::string("lien\r"), std::string(".git"), std::string("x/../.git")})
        EXPECT_EQ(call("browse_local_folder", {{"folder_id", folderId}, {"sub_path", subPath}}),
                  QStringLiteral("sub_path invalide."));
    // A cached path with a hidden component counts as outside, even though it lies under the
    // share.
    BridgeService::shared().idCache().put(QStringLiteral("HIDDEN"), docs + "/.git/config");
    EXPECT_EQ(call("read_local_document", {{"document_id", "HIDDEN"}}), kOutside);

    // A name that is not valid UTF-8: listed with its size, read under its bytes.
    const QByteArray native = QFile::encodeName(docs) + "/caf\xe9.txt";
    // The name is written with raw system calls from its bytes, because 0xE9 on its own is not
    // valid UTF-8.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, std::string(2048, 'x').data(), 2048), 2048);
    ::close(fd);
    const QString listing = call("browse_local_folder", {{"folder_id", folderId}});
    EXPECT_TRUE(listing.contains(QStringLiteral("café.txt (2.0 KB)"))) << listing.toStdString();
    const QStringList ids = idsIn(listing);
    // Only a.txt and the café file are listed: the hidden folder and the link to the folder
    // outside are left out.
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(call("read_local_document", {{"document_id", str(ids[1])}}), QString(2048, QLatin1Char('x')));

    // The shared folder moved to another folder and a link put in its place: refused
    // as moved (only a folder renamed within its parent is found again).
    BridgeService::shared().idCache().put(QStringLiteral("KEY"), docs + "/id_rsa");
    ASSERT_TRUE(QDir().mkpath(root.path() + "/Ailleurs"));
    ASSERT_TRUE(QDir().rename(docs, root.path() + "/Ailleurs/Docs"));
    // A link to the vault now stands at the old path. The bookmark fails to resolve, ids under it
    // count as outside, listing is empty, and search names Docs as not answering.
    ASSERT_TRUE(QFile::link(vault, docs));
    EXPECT_EQ(call("browse_local_folder", {{"folder_id", folderId}}),
              QStringLiteral("Impossible de résoudre le bookmark (dossier déplacé ?)."));
    EXPECT_EQ(call("read_local_document", {{"document_id", "KEY"}}), kOutside);
    EXPECT_EQ(call("ocr_local_image", {{"document_id", "KEY"}}), kOutside);
    EXPECT_EQ(call("list_local_folders", Json::object()), QString());
    EXPECT_EQ(call("search_local_documents", {{"query", "id_rsa"}}),
              QStringLiteral(
                  "No local documents matched.\nShared folders that did not answer (not searched): Docs."));
}
