/*
 * Helpers shared by the tests: spinning the event loop, screenshots, in-memory stores, pointing
 * the HTTP backend at a scripted server, running a child test, and guarding deletions. Two
 * function-local statics hold process state. One is the canonical test home that useTestHome
 * records, and that isInsideTestHome, testHomeIsTemporary and removeTestFolder check before
 * anything is deleted. The other is a QTemporaryDir made on first use by processTempFolder and
 * deleted by removeProcessTempFolder. Until useTestHome accepts a home, the recorded home is empty
 * and every deletion is refused.
 */
#include "support/TestSupport.h"

#include "platform/BuildConfig.h"
#include "platform/Errors.h"
#include "session/OmbrixHTTP.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// A null exception pointer gives an empty string and is never passed to describeException.
QString errorText(const std::exception_ptr& error) {
    if (!error)
        return QString();
    return describeException(error);
}

// Spins rather than sleeps, so queued calls and timers run; each round processes events for up to
// 5 ms, so the call can overrun by about one round.
void spinFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The file is dir/name.png; the result of save is not checked, and the path is returned either
// way.
QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString dir = QStringLiteral(OMBRIX_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    widget->ensurePolished();
    if (!widget->isVisible())
        widget->show();
    // A few rounds: rows added to a shown widget are shown by a queued call, which
    // then asks for a relayout of its own.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    const QString path = dir + "/" + name + ".png";
    widget->grab().save(path);
    return path;
}

// The predicate is checked before the clock, so one that already holds returns true even with a
// timeout of 0; false comes only after more than timeoutMs has passed.
bool spinUntil(const std::function<bool()>& predicate, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!predicate()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The returned pointer is the installed store itself, so a test can fill or inspect it.
std::shared_ptr<MemoryDefaultsStore> installMemoryDefaults() {
    auto store = std::make_shared<MemoryDefaultsStore>();
    DefaultsStore::setShared(store);
    return store;
}

std::shared_ptr<MemorySecretStore> installMemorySecrets() {
    auto store = std::make_shared<MemorySecretStore>();
    SecretStore::setShared(store);
    return store;
}

// A null pinnedRootsPath picks the scripted server's ca.pem, while an empty but non-null string is
// used as it is; the HTTP session is reset after the config change.
void pointBackendAt(const ScriptedHttpServer& server, const QString& pinnedRootsPath) {
    BuildConfig config;
    config.productDomain = QStringLiteral("localhost");
    config.apiHost = QStringLiteral("localhost");
    config.defaultEndpoint = server.baseUrl();
    config.pinnedRootsPath =
        pinnedRootsPath.isNull() ? ScriptedHttpServer::certPath(QStringLiteral("ca.pem")) : pinnedRootsPath;
    BuildConfig::overrideForTesting(config);
    HttpSession::resetForTesting();
}

void resetBackendConfig() {
    BuildConfig::resetForTesting();
    HttpSession::resetForTesting();
}

// For its whole lifetime the backend config points at this server, and the destructor puts the
// config back.
FakeBackend::FakeBackend()
    : ScriptedHttpServer(true) {
    pointBackendAt(*this);
}

FakeBackend::~FakeBackend() {
    resetBackendConfig();
}

void routeQueuedPolls(ScriptedHttpServer& server, const QString& path, QQueue<ScriptedResponse>& polls) {
    // The queue is captured by reference, so it must outlive the route; once it is empty, each
    // poll gets a no-content answer with holdMs 20.
    server.route("GET", path, [&polls](const RecordedRequest&) {
        if (!polls.isEmpty())
            return polls.dequeue();
        ScriptedResponse empty = ScriptedResponse::noContent();
        empty.holdMs = 20;
        return empty;
    });
}

namespace {
// The temporary home this test program made (canonical), or empty.
QString& testHome() {
    // Stays empty until useTestHome accepts a home.
    static QString home;
    return home;
}

// The path, made absolute and canonical as far as it exists, inside this program's
// temporary home and not the home itself.
bool isInsideTestHome(const QString& path) {
    const QString home = testHome();
    if (home.isEmpty() || path.isEmpty() || QDir::isRelativePath(path))
        return false;
    // The deepest existing ancestor decides (links resolved); the rest is appended.
    QString existing = QDir::cleanPath(path);
    QString rest;
    // Example: home /tmp/x and path /tmp/x/a/b where only /tmp/x exists: rest becomes /a/b, full
    // is /tmp/x/a/b, inside; the home itself gives /tmp/x, which lacks the trailing slash and is
    // refused.
    while (!QFileInfo::exists(existing) && existing != QStringLiteral("/")) {
        rest = QLatin1Char('/') + QFileInfo(existing).fileName() + rest;
        existing = QFileInfo(existing).path();
    }
    const QString full = QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
    return full.startsWith(home + QLatin1Char('/'));
}
} // namespace

namespace {
QTemporaryDir*& processTemp() {
    // Made on the first call to processTempFolder and freed only by removeProcessTempFolder.
    static QTemporaryDir* folder = nullptr;
    return folder;
}
} // namespace

QString processTempFolder() {
    if (!processTemp())
        processTemp() = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/ombrix-process-XXXXXX"));
    return processTemp()->path();
}

QString testRunFolder() {
    const QString run = qEnvironmentVariable("OMBRIX_TEST_RUN_FOLDER");
    return run.isEmpty() ? QDir::tempPath() : run;
}

DesktopPortalTurn::DesktopPortalTurn() {
    // One lock file per user id in the run folder; the exclusive flock is held until the
    // destructor closes the descriptor, so test processes sharing that folder take their turns.
    const QByteArray path = QFile::encodeName(testRunFolder()) + "/ombrix-test-portal-" +
                            QByteArray::number(::getuid()) + ".lock";
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Retried only on EINTR; if open failed, fd_ is negative and no lock is taken.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

DesktopPortalTurn::~DesktopPortalTurn() {
    if (fd_ >= 0)
        ::close(fd_);
}

void removeProcessTempFolder() {
    delete processTemp();
    processTemp() = nullptr;
}

// Both paths are canonical; a temp folder of "/" is refused because every path would then be
// inside it. Example: temp /tmp and home /tmp/ombrix-test-ab12 are accepted; any other home leaves
// the record empty, but HOME is still pointed at it.
void useTestHome(const QTemporaryDir& home) {
    const QString canonical = QFileInfo(home.path()).canonicalFilePath();
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    // Only a folder made inside the temporary folder can be the test home.
    testHome() = home.isValid() && !temp.isEmpty() && temp != QStringLiteral("/") &&
                         canonical.startsWith(temp + QLatin1Char('/'))
                     ? canonical
                     : QString();
    pointHomeAt(home.path());
}

bool testHomeIsTemporary() {
    const QStringList folders = {
        QDir::homePath(),
        qEnvironmentVariable("XDG_CONFIG_HOME"),
        qEnvironmentVariable("XDG_DATA_HOME"),
        qEnvironmentVariable("XDG_CACHE_HOME"),
        QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
    };
    // A folder passes only when it lies inside the home or is the home itself; an empty variable
    // fails the check.
    for (const QString& folder : folders)
        if (!isInsideTestHome(folder) &&
            (folder.isEmpty() || QFileInfo(folder).canonicalFilePath() != testHome()))
            return false;
    return !testHome().isEmpty();
}

QProcessEnvironment childEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a display a child falls back to no display server; the offscreen platform is forced
    // as well.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

QProcessEnvironment childEnvironment(const QString& home, const QString& runtime) {
    QProcessEnvironment environment = childEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return environment;
}

// Example: "0", a negative value or a non-number gives rounds; "5" gives 5.
int roundsOr(const char* variable, int rounds) {
    bool ok = false;
    const int asked = qEnvironmentVariableIntValue(variable, &ok);
    return ok && asked > 0 ? asked : rounds;
}

QString runPassingChildTest(const QString& test, const QProcessEnvironment& environment) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same executable, filtered to one test, with standard output and standard error
    // merged so the failure messages show both.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    if (!child.waitForStarted()) {
        ADD_FAILURE() << "the child test did not start";
        return {};
    }
    const bool ended = spinUntil([&] { return child.state() == QProcess::NotRunning; });
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_TRUE(ended) << out.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // The summary must say exactly one test passed, so a filter that matches no test fails here.
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
    return out;
}

bool removeTestFolder(const QString& path) {
    // Both checks must hold: the home variables all point inside the temporary home, and the path
    // lies inside it.
    if (!testHomeIsTemporary() || !isInsideTestHome(path)) {
        ADD_FAILURE() << "refusing to delete " << path.toStdString()
                      << ": only folders inside this test program's temporary home are deleted";
        return false;
    }
    QDir(path).removeRecursively();
    return true;
}

void pointHomeAt(const QString& folder) {
    // XDG_PICTURES_DIR is set as well, which is the pictures folder that testHomeIsTemporary
    // checks.
    qputenv("HOME", folder.toUtf8());
    qputenv("XDG_CONFIG_HOME", (folder + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (folder + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (folder + QStringLiteral("/.cache")).toUtf8());
    qputenv("XDG_PICTURES_DIR", (folder + QStringLiteral("/Pictures")).toUtf8());
}
