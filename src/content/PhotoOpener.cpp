/*
 * Opens a photo from the photo library, named by a percent-encoded identifier, in the desktop's
 * default application. open() first decodes the identifier. It then runs exportPhoto() on
 * ShareWork's lane for the library's root folder, which finds the asset and reads its bytes. Those
 * bytes go to a uniquely named temporary file through writePrivately() on Qt's pool, and the path
 * is handed to DesktopOpener. A missing asset, an unreadable file, a failed write or an
 * OmbrixError from the lane each end the task with one alert, sent to the presenter set by
 * setAlertPresenter() or logged when it is empty; any other exception is only logged.
 */
#include "content/PhotoOpener.h"

#include "content/DesktopOpener.h"
#include "content/PhotoLibrary.h"
#include "platform/Localization.h"
#include "platform/Log.h"
#include "platform/ShareWork.h"
#include "session/Models.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

namespace PhotoOpener {

namespace {

// A function-local static, so setAlertPresenter() and showAlert() share one presenter that exists
// from its first use; while it converts to false, alerts go to the lcContent log instead.
AlertPresenter& alertPresenter() {
    static AlertPresenter presenter;
    return presenter;
}

// The localized "Photo" is the alert's message and informativeText carries the reason; with no
// presenter both are written as one warning.
void showAlert(const QString& informativeText) {
    const QString message = loc("Photo");
    if (alertPresenter())
        alertPresenter()(message, informativeText);
    else
        qCWarning(lcContent) << message << informativeText;
}

// What exportPhoto() found. found is true once the library knows the identifier; data stays unset
// when the file cannot be opened or reads no bytes, so open() can tell a missing photo from an
// unreadable one.
struct Export {
    bool found = false;
    std::optional<QByteArray> data;
    QString typeIdentifier;
};

// Blocks on the library lookup and the file read; open() runs it through ShareWork::run(), off the
// GUI thread.
Export exportPhoto(const QString& id) {
    Export result;
    const std::optional<PhotoLibrary::Asset> asset = PhotoLibrary::assetWithIdentifier(id);
    if (!asset)
        return result;
    // Set before the read, so a photo whose file fails to read still counts as found.
    result.found = true;
    result.typeIdentifier = asset->typeIdentifier;
    QFile file(asset->path);
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray bytes = file.readAll();
        // An empty read is treated like a failed one: data stays unset.
        if (!bytes.isEmpty())
            result.data = std::move(bytes);
    }
    return result;
}

// Writes the copy atomically, readable and writable by the user only. The error's
// description when it fails.
std::optional<QString> writePrivately(const QString& path, const QByteArray& data) {
    // QSaveFile writes to a temporary file beside path and renames it onto path only in commit(),
    // so no reader ever sees a partial copy.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // Permissions are narrowed before any byte is written; on failure cancelWriting() discards the
    // temporary file, so nothing appears at path.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return file.errorString();
    }
    // A short write also fails: commit() is skipped, and the uncommitted QSaveFile discards its
    // temporary file when it goes out of scope.
    if (file.write(data) != data.size() || !file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace

// Replaces the shared presenter; an empty one sends later alerts to the log.
void setAlertPresenter(AlertPresenter presenter) {
    alertPresenter() = std::move(presenter);
}

// Maps a uniform type identifier to the temporary file's extension so the opener can pick an
// application. For example, "public.heif" gives "heic", while no identifier or any unlisted type
// gives "jpg".
QString extensionFor(const std::optional<QString>& typeIdentifier) {
    if (!typeIdentifier)
        return QStringLiteral("jpg");
    if (*typeIdentifier == QLatin1String("public.heic") || *typeIdentifier == QLatin1String("public.heif"))
        return QStringLiteral("heic");
    if (*typeIdentifier == QLatin1String("public.png"))
        return QStringLiteral("png");
    if (*typeIdentifier == QLatin1String("public.tiff"))
        return QStringLiteral("tiff");
    if (*typeIdentifier == QLatin1String("com.compuserve.gif"))
        return QStringLiteral("gif");
    return QStringLiteral("jpg");
}

QCoro::Task<> open(QString percentEncodedIdentifier) {
    try {
        // Text that does not decode to UTF-8 is used as it came.
        QString id = QUrl::fromPercentEncoding(percentEncodedIdentifier.toUtf8());
        // A decoded text holding U+FFFD when the input had none means the bytes were not valid
        // UTF-8 (for example "%FF"), so the identifier is kept undecoded.
        if (id.contains(QChar::ReplacementCharacter) &&
            !percentEncodedIdentifier.contains(QChar::ReplacementCharacter))
            id = percentEncodedIdentifier;
        // (The future is a named local: g++ 12 destroys a lambda temporary inside a
        // co_await expression twice.)
        // The library's walk and the photo's read run on the Pictures folder's lane,
        // with its limit: never on Qt's pool, which the program's end waits for.
        QCoro::Task<Export> exporting =
            ShareWork::run(QStringList{PhotoLibrary::rootFolder()}, [id] { return exportPhoto(id); });
        // Exactly one of these is set once the await ends: exported when the lane returned, silent
        // when it threw an OmbrixError. Any other exception goes on to the outer catch.
        std::optional<Export> exported;
        std::optional<QString> silent;
        try {
            exported = co_await std::move(exporting);
        } catch (const OmbrixError& error) {
            silent = error.description(); // not answering, or the library not read whole
        }
        if (silent) {
            showAlert(*silent);
            co_return;
        }
        // Reached only when the await returned, so exported holds a value.
        const Export photo = *exported;
        if (!photo.found) {
            showAlert(loc("Photo introuvable dans la bibliothèque."));
            co_return;
        }
        if (!photo.data) {
            showAlert(loc("Impossible d'exporter la photo."));
            co_return;
        }
        // A fresh UUID keeps two opens from sharing a temporary file, and the extension follows
        // the asset's type.
        const QString path = QDir::temp().filePath(QStringLiteral("ombrix-") + newUuidText() +
                                                   QLatin1Char('.') + extensionFor(photo.typeIdentifier));
        const QByteArray data = *photo.data;
        QFuture<std::optional<QString>> writing =
            QtConcurrent::run([path, data] { return writePrivately(path, data); });
        const std::optional<QString> failure = co_await writing;
        if (failure) {
            showAlert(loc("Écriture temporaire échouée: ") + *failure);
            co_return;
        }
        co_await DesktopOpener::shared().openDocument(path);
    } catch (...) {
        // Anything not handled above is logged with its description, and the task ends without an
        // alert.
        qCWarning(lcContent) << "opening a photo failed:" << describeException(std::current_exception());
    }
}

} // namespace PhotoOpener
