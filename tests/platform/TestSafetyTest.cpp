// The test programs' own safety net: folders are deleted only inside a temporary home,
// and each test's folders go with it.
#include "support/TestFuse.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

TEST(TestSafety, FoldersAreDeletedOnlyInsideATemporaryHome) {
    ASSERT_TRUE(testHomeIsTemporary());
    const QString hub = QDir::homePath() + "/.cache/huggingface/hub";
    ASSERT_TRUE(QDir().mkpath(hub + "/models--a--b"));
    EXPECT_TRUE(removeTestFolder(hub));
    EXPECT_FALSE(QFileInfo::exists(hub));

    // A folder outside the home (this build's, wherever the checkout lies), and one
    // elsewhere in the temporary folder: neither is this program's home.
    const QString outside =
        QDir::currentPath() + "/ombrix-guard-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    ASSERT_TRUE(QDir().mkpath(outside + "/.cache/huggingface/hub"));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir().mkpath(elsewhere.path() + "/hub"));
    for (const QString& path :
         {outside, QString(), QString("relative/folder"), QDir::tempPath(), QDir::homePath(),
          QDir::homePath() + "/..", QDir::tempPath() + "/../" + QFileInfo(outside).fileName(),
          elsewhere.path(), elsewhere.path() + "/hub",
          QDir::homePath() + "/../" + QFileInfo(elsewhere.path()).fileName()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_NONFATAL_FAILURE(removeTestFolder(path), "refusing to delete");
    }
    EXPECT_TRUE(QFileInfo::exists(outside + "/.cache/huggingface/hub"));
    EXPECT_TRUE(QFileInfo::exists(elsewhere.path() + "/hub"));

    // Any one of the variables pointing out of it: nothing is deleted anywhere.
    ASSERT_TRUE(QDir().mkpath(hub));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        for (const QString& other : {outside, elsewhere.path()}) {
            const QByteArray saved = qgetenv(name);
            qputenv(name, other.toUtf8());
            EXPECT_FALSE(testHomeIsTemporary()) << name;
            EXPECT_NONFATAL_FAILURE(removeTestFolder(hub), "refusing to delete");
            EXPECT_NONFATAL_FAILURE(removeTestFolder(other + "/.cache"), "refusing to delete");
            qputenv(name, saved);
        }
    }
    EXPECT_TRUE(QFileInfo::exists(hub));
    EXPECT_TRUE(QFileInfo::exists(outside + "/.cache/huggingface/hub"));
    QDir(outside).removeRecursively();
}

// Every test runs in folders of its own (support/folders): whatever the test leaves
// there, however it ends, is gone with it, and so is what it left running. The run's
// end removes what a killed test left, but never the folder of a test still running.
TEST(TestSafety, ATestsFoldersGoWithItHoweverItEnds) {
    QTemporaryDir scratch;
    const QString run = scratch.filePath(QStringLiteral("run"));
    const QByteArray marker = "ombrix-left-" + QUuid::createUuid().toString(QUuid::Id128).left(8).toLatin1();
    // Files, a folder closed to its owner, a process of its own session that would
    // outlive it; then a crash.
    const QString script =
        QStringLiteral(
            "mkdir -p \"$TMPDIR/a/b\" \"$XDG_RUNTIME_DIR/ombrix\" \"$HOME/.config/ombrix\" && touch "
            "\"$TMPDIR/a/b/f\" && "
            "chmod 000 \"$TMPDIR/a\" && setsid bash -c 'exec -a %1 sleep 300' </dev/null >/dev/null 2>&1 & "
            "sleep 0.2; echo \"$OMBRIX_TEST_FOLDER|$TMPDIR|$XDG_RUNTIME_DIR|$HOME|$OMBRIX_TEST_RUN_FOLDER\"; "
            "kill -SEGV $$")
            .arg(QString::fromLatin1(marker));
    QProcess test;
    test.start(QStringLiteral(OMBRIX_TEST_FOLDERS),
               {run, QStringLiteral("bash"), QStringLiteral("-c"), script});
    ASSERT_TRUE(test.waitForFinished(kEventWaitMs));
    EXPECT_EQ(test.exitStatus(), QProcess::CrashExit) << "the test's end is passed on";
    const QStringList said =
        QString::fromUtf8(test.readAllStandardOutput()).trimmed().split(QLatin1Char('|'));
    ASSERT_EQ(said.size(), 5) << said.join(QLatin1Char('|')).toStdString();
    const QString folder = said[0];
    EXPECT_EQ(QFileInfo(folder).absolutePath(), run);
    EXPECT_EQ(said[1], folder + "/tmp");
    EXPECT_EQ(said[2], folder + "/run");
    EXPECT_EQ(said[3], folder + "/home");
    EXPECT_EQ(said[4], run);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(QFileInfo::exists(run)) << "the last test of a run leaves no empty run folder";
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), QString::fromLatin1(marker)});
    ASSERT_TRUE(pgrep.waitForFinished(kEventWaitMs));
    EXPECT_EQ(pgrep.readAllStandardOutput(), QByteArray()) << "a process the test left runs on";
    QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-f"), QString::fromLatin1(marker)});

    // A test killed with its runner (a time-out) leaves its folder; the run's end
    // removes it, and leaves alone the folder of a test that still runs.
    QProcess killed;
    killed.start(QStringLiteral(OMBRIX_TEST_FOLDERS),
                 {run, QStringLiteral("bash"), QStringLiteral("-c"),
                  QStringLiteral("echo \"$OMBRIX_TEST_FOLDER\"; exec -a %1-killed sleep 300")
                      .arg(QString::fromLatin1(marker))});
    const auto endKilled = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("pkill"),
                          {QStringLiteral("-f"), QString::fromLatin1(marker + "-killed")});
    });
    QProcess running;
    running.start(QStringLiteral(OMBRIX_TEST_FOLDERS),
                  {run, QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("echo \"$OMBRIX_TEST_FOLDER\"; read line")});
    ASSERT_TRUE(killed.waitForReadyRead(kEventWaitMs));
    ASSERT_TRUE(running.waitForReadyRead(kEventWaitMs));
    const QString left = QString::fromUtf8(killed.readLine()).trimmed();
    const QString busy = QString::fromUtf8(running.readLine()).trimmed();
    ::kill(pid_t(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(kEventWaitMs));
    EXPECT_TRUE(QFileInfo::exists(left));
    QProcess end;
    end.start(QStringLiteral(OMBRIX_TEST_FOLDERS), {QStringLiteral("--remove"), run});
    ASSERT_TRUE(end.waitForFinished(kEventWaitMs));
    EXPECT_FALSE(QFileInfo::exists(left)) << "what a killed test left is removed at the run's end";
    EXPECT_TRUE(QFileInfo::exists(busy + "/tmp")) << "a running test keeps its folders";
    running.write("\n");
    running.closeWriteChannel();
    ASSERT_TRUE(running.waitForFinished(kEventWaitMs));
    EXPECT_EQ(running.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(busy));
    end.start(QStringLiteral(OMBRIX_TEST_FOLDERS), {QStringLiteral("--remove"), run});
    ASSERT_TRUE(end.waitForFinished(kEventWaitMs));
    EXPECT_FALSE(QFileInfo::exists(run));
}

// A run's folder reached through a symbolic link (a build tree in a linked home): what
// a test left mounted in its folder is still found in the mount table, detached, and
// the folder removed. A process the test left stopped is asked to end too (it would
// otherwise only get the SIGKILL at the end of the grace, never running its own end).
TEST(TestSafety, WhatATestLeftMountedOrStoppedGoesThroughALinkedRunFolder) {
    QTemporaryDir scratch;
    ASSERT_TRUE(QDir().mkpath(scratch.filePath(QStringLiteral("real"))));
    ASSERT_TRUE(
        QFile::link(scratch.filePath(QStringLiteral("real")), scratch.filePath(QStringLiteral("link"))));
    const QString run = scratch.filePath(QStringLiteral("link/run"));
    const QString asked = scratch.filePath(QStringLiteral("asked"));
    QProcess test;
    test.setProcessEnvironment([&] {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASKED"), asked);
        return environment;
    }());
    test.start(
        QStringLiteral(OMBRIX_TEST_FOLDERS),
        {run, QStringLiteral("bash"), QStringLiteral("-c"),
         QStringLiteral("bash -c 'trap \"echo yes >\\\"$ASKED\\\"; exit 0\" TERM; kill -STOP $$; "
                        "while :; do sleep 1; done' </dev/null & "
                        "until case $(ps -o stat= -p $!) in T*) true;; *) false;; esac; do sleep 0.05; done; "
                        "mkdir \"$TMPDIR/montage\"; echo \"$OMBRIX_TEST_FOLDER\"; read line")});
    ASSERT_TRUE(test.waitForReadyRead(kEventWaitMs));
    const QString folder = QString::fromUtf8(test.readLine()).trimmed();
    {
        TestFuse::Options options;
        options.files.insert(QStringLiteral("note.txt"), "bonjour");
        TestFuse mount(folder + QStringLiteral("/tmp/montage"), options);
        ASSERT_TRUE(mount.mounted()) << mount.failure();
        test.write("\n");
        test.closeWriteChannel();
        // (The grace before SIGKILL is 20 s: waited out, so that a missed request
        // shows as what it is.)
        ASSERT_TRUE(test.waitForFinished(60000));
        EXPECT_EQ(test.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(test.exitCode(), 0) << test.readAllStandardError().toStdString();
        EXPECT_FALSE(QFileInfo::exists(folder)) << test.readAllStandardError().toStdString();
    }
    QFile answer(asked);
    EXPECT_TRUE(answer.open(QIODevice::ReadOnly)) << "the stopped process was never asked to end";
    EXPECT_EQ(answer.readAll(), QByteArray("yes\n"));
    QProcess end;
    end.start(QStringLiteral(OMBRIX_TEST_FOLDERS), {QStringLiteral("--remove"), run});
    ASSERT_TRUE(end.waitForFinished(kEventWaitMs));
    EXPECT_EQ(end.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(run));
}

// The kernel hangs up on a process group that has a stopped member once nothing ties
// that group to its session any more (POSIX's orphaned jobs): the suite started in
// the background by a shell that ends first, while a test holds a process stopped
// (a frozen program). Each test is a process group of its own, tied to the session
// by its runner, so that what it stopped stays stopped whatever started the suite.
TEST(TestSafety, WhatATestStoppedOutlivesWhatStartedTheSuite) {
    QTemporaryDir scratch;
    const QByteArray run = QFile::encodeName(scratch.filePath(QStringLiteral("run")));
    int said[2];
    int go[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(go), 0);
    // A session of its own, where a starter leads a process group, starts the runner
    // of a test that stops a process of its own, and ends once it has.
    const pid_t session = ::fork();
    if (session == 0) {
        ::setsid();
        const pid_t starter = ::fork();
        if (starter == 0) {
            ::setpgid(0, 0);
            if (::fork() == 0) {
                ::dup2(said[1], STDOUT_FILENO);
                ::execl(OMBRIX_TEST_FOLDERS, "ombrix_test_folders", run.constData(), "bash", "-c",
                        "sleep 300 & kill -STOP $!; echo $$ $!; exec sleep 300", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            char byte = 0;
            [[maybe_unused]] const ssize_t read = ::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::waitpid(starter, nullptr, 0);
        ::pause();
        ::_exit(0);
    }
    ::close(said[1]);
    ::close(go[0]);
    const auto end = qScopeGuard([&] {
        ::kill(session, SIGKILL);
        ::waitpid(session, nullptr, 0);
        ::close(said[0]);
        ::close(go[1]);
    });
    QByteArray line;
    char c = 0;
    while (!line.endsWith('\n') && ::read(said[0], &c, 1) == 1)
        line += c;
    const QList<QByteArray> pids = line.trimmed().split(' ');
    ASSERT_EQ(pids.size(), 2) << line.data();
    const pid_t test = pid_t(pids[0].toInt());
    const pid_t stopped = pid_t(pids[1].toInt());
    const auto state = [](pid_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return QByteArray("gone");
        const QByteArray text = stat.readAll();
        return text.mid(text.lastIndexOf(')') + 2, 1);
    };
    ASSERT_TRUE(spinUntil([&] { return state(stopped) == QByteArray("T"); }));

    // What started the suite ends: nothing ties its group to the session any more.
    [[maybe_unused]] const ssize_t written = ::write(go[1], "x", 1);
    spinFor(500); // a hang-up would come at once
    EXPECT_EQ(state(stopped), QByteArray("T")) << "the stopped process was hung up on";
    EXPECT_EQ(state(test), QByteArray("S"));

    ::kill(stopped, SIGKILL);
    ::kill(test, SIGKILL);
    // The runner (no longer this test's descendant) removes the test's folder.
    EXPECT_TRUE(spinUntil([&] {
        return !QFileInfo::exists(QString::fromUtf8(run)) || QDir(QString::fromUtf8(run)).isEmpty();
    }));
}
