// The real program on a Wayland display without X (weston's headless backend, a
// compositor of its own): it starts, and a launch from the applications menu maps
// its popover, seen on the compositor's screenshots.
#include "app/MenuBarController.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The compositor's screen now.
QImage screenshot(const QProcessEnvironment& environment, const QString& folder) {
    QProcess shooter;
    QProcessEnvironment into = environment;
    into.insert("XDG_PICTURES_DIR", folder); // where it saves, when set
    shooter.setProcessEnvironment(into);
    shooter.setWorkingDirectory(folder);
    shooter.setProcessChannelMode(QProcess::MergedChannels);
    shooter.start("weston-screenshooter", {});
    if (!shooter.waitForFinished(10000) || shooter.exitCode() != 0) {
        ADD_FAILURE() << "weston-screenshooter: " << shooter.readAll().toStdString();
        return {};
    }
    QImage image;
    for (const QString& name : QDir(folder).entryList({"wayland-screenshot-*.png"})) {
        image.load(folder + "/" + name);
        QFile::remove(folder + "/" + name);
    }
    return image;
}

qsizetype pixelsChanged(const QImage& before, const QImage& after) {
    if (before.size() != after.size())
        return -1;
    qsizetype changed = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            changed += before.pixel(x, y) != after.pixel(x, y);
    return changed;
}

} // namespace

TEST(Wayland, TheProgramStartsWithoutXAndALaunchFromTheMenuMapsThePopover) {
    if (QStandardPaths::findExecutable("weston").isEmpty() ||
        QStandardPaths::findExecutable("weston-screenshooter").isEmpty())
        GTEST_SKIP() << "needs weston";
    QTemporaryDir home;
    QTemporaryDir runtime; // made 0700, as a runtime folder must be
    QProcessEnvironment environment = childEnvironment(home.path(), runtime.path());
    environment.insert("WAYLAND_DISPLAY", "wayland-ombrix");
    QProcess weston;
    weston.setProcessEnvironment(environment);
    weston.setProcessChannelMode(QProcess::MergedChannels);
    // --debug offers the screenshot protocol; the pixman renderer draws what it shows.
    weston.start("weston", {"--backend=headless-backend.so", "--use-pixman", "--debug",
                            "--socket=wayland-ombrix", "--idle-time=0", "--width=1024", "--height=640"});
    QProcess program;
    const auto stop = qScopeGuard([&] {
        for (QProcess* process : {&program, &weston}) {
            process->terminate();
            if (!process->waitForFinished(10000))
                process->kill();
        }
    });
    ASSERT_TRUE(weston.waitForStarted());
    if (!spinUntil([&] {
            return QFile::exists(runtime.filePath("wayland-ombrix")) ||
                   weston.state() == QProcess::NotRunning;
        }) ||
        weston.state() == QProcess::NotRunning)
        GTEST_SKIP() << "weston's headless backend does not run here: " << weston.readAll().toStdString();

    environment.insert("QT_QPA_PLATFORM", "wayland");
    environment.insert("XDG_SESSION_TYPE", "wayland");
    // Qt 6.4's Wayland text input dereferences the seat's keyboard, which the
    // headless compositor lacks: no input method here.
    environment.insert("QT_IM_MODULE", "none");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    // Started by a link: nothing to show yet.
    program.start(QStringLiteral(OMBRIX_EXECUTABLE), {"ombrix://nothing"});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray log;
    ASSERT_TRUE(spinUntil([&] {
        log += program.readAll();
        return log.contains("Ombrix démarré") || program.state() == QProcess::NotRunning;
    })) << log.toStdString();
    ASSERT_EQ(program.state(), QProcess::Running) << log.toStdString();
    spinFor(300);
    // The compositor takes none until its screen is up.
    QImage before;
    ASSERT_TRUE(spinUntil([&] { return !(before = screenshot(environment, home.path())).isNull(); }))
        << weston.readAll().toStdString();
    spinFor(300);
    before = screenshot(environment, home.path());

    QProcess launch;
    launch.setProcessEnvironment(environment);
    launch.start(QStringLiteral(OMBRIX_EXECUTABLE), {});
    ASSERT_TRUE(launch.waitForFinished(30000));
    EXPECT_EQ(launch.exitCode(), 0);
    const QSize popover = MenuBarController::kPopoverSize;
    qsizetype changed = 0;
    EXPECT_TRUE(spinUntil([&] {
        changed = pixelsChanged(before, screenshot(environment, home.path()));
        return changed >= popover.width() * popover.height() / 2;
    })) << changed
        << " pixels changed; " << (log + program.readAll()).toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
}
