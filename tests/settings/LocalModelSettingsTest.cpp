// The local model tab's logic: the model chooser's texts, the health checks
// against a scripted local server, server control and installation through a
// recording command runner, the catalogue's download and delete in a temporary
// Hugging Face cache, and the test inference.
#include "settings/LocalModelSettings.h"
#include "settings/LocalModelPicker.h"

#include "localllm/FakeCommandRunner.h"
#include "session/AppSession.h"
#include "support/FakeLocalModelServer.h"
#include "support/RecordingDesktopOpener.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using Controller = LocalModelSettingsController;
using Health = LocalModelSettingsController::HealthStatus;

namespace {

// Builds a catalogue entry with only the fields the picker and controller read; the description is
// derived from the name so each entry differs without extra arguments.
LocalLLMModel model(const QString& id, const QString& name, double size, double ram, int speed) {
    LocalLLMModel m;
    m.id = id;
    m.displayName = name;
    m.sizeGB = size;
    m.ramGB = ram;
    m.approxTokensPerSec = speed;
    m.description = name + " en bref.";
    return m;
}

// Creates any missing parent folders first, then fills the file with `size` copies of 'w'. The
// ASSERT only leaves this helper on failure, so the calling test keeps running.
void writeBytes(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'w'));
}

// Turns an id into its cache folder by replacing each slash with "--". For example, "org/small"
// becomes hubPath() + "/models--org--small".
QString cacheFolder(const QString& id) {
    QString name = id;
    name.replace('/', "--");
    return LocalLLMCatalog::hubPath() + "/models--" + name;
}

// Puts a model with one weights file of `bytes` bytes (and a config) into the cache.
void cacheModel(const QString& id, qint64 bytes) {
    // Both snapshot entries are relative links to the one blob. A size that counts the blob once,
    // rather than following each link, reports `bytes` and not twice that.
    const QString folder = cacheFolder(id);
    writeBytes(folder + "/blobs/weights", bytes);
    QDir().mkpath(folder + "/snapshots/rev");
    // The target is relative to snapshots/rev, so "../../blobs/weights" resolves to the model
    // folder's own blob wherever the cache lives.
    std::filesystem::create_symlink("../../blobs/weights",
                                    (folder + "/snapshots/rev/model.safetensors").toStdString());
    std::filesystem::create_symlink("../../blobs/weights",
                                    (folder + "/snapshots/rev/config.json").toStdString());
}

// Each test gets a scripted HTTP server, a fake command runner wired into the installer, and a
// fresh controller whose timings are shortened.
class LocalModelTab : public ::testing::Test {
protected:
    // The cache, systemd and log folders are wiped so downloads, unit files and logs from one test
    // cannot show up in the next.
    void SetUp() override {
        installMemoryDefaults();
        AppSession::resetSharedForTesting();
        removeTestFolder(QDir::homePath() + "/.cache");
        removeTestFolder(QDir::homePath() + "/.config/systemd");
        removeTestFolder(QDir::homePath() + "/.ombrix-local-llm");
        runner = std::make_shared<FakeCommandRunner>();
        // The runner is registered globally, so every command the installer would run is recorded
        // by the fake instead of executed. TearDown unregisters it.
        LocalLLMInstaller::setCommandRunner(runner);
        // Points the session at the scripted server. Tests that change the endpoint must set it
        // back themselves.
        session().setLocalLLMEndpoint(server.endpoint());
        session().setLocalLLMEnabled(true);
        controller = std::make_unique<Controller>();
        // Short pauses and one-second poll windows keep the polling, restart and install tests
        // fast while leaving room for a slow machine.
        Controller::Timing timing;
        timing.pollPauseMs = 20;
        timing.healthTimeoutMs = 2000;
        timing.testTimeoutMs = 2000;
        timing.restartPollSeconds = 1;
        timing.applyPollSeconds = 1;
        timing.installPollSeconds = 1;
        controller->setTiming(timing);
        // A fixed 16 GB keeps the RAM warnings independent of the machine running the tests.
        controller->setMachineRamGB(16);
    }
    void TearDown() override {
        // The controller is destroyed while the fake runner is still installed, and before the
        // shared session is reset.
        controller.reset();
        LocalLLMInstaller::setCommandRunner(nullptr);
        AppSession::resetSharedForTesting();
    }
    static AppSession& session() { return AppSession::shared(); }

    FakeLocalModelServer server;
    std::shared_ptr<FakeCommandRunner> runner;
    std::unique_ptr<Controller> controller;
};

} // namespace

// Covers the picker's pure text functions and the memory reading; no fixture is needed.
TEST(ModelCatalogPicker, LabelsTitlesAndTheRamRule) {
    const QList<LocalLLMModel> models{model("org/small", "Petit", 2.25, 3.0, 55),
                                      model("org/big", "Grand", 8.3, 12.0, 20)};
    const QSet<QString> downloaded{"org/small"};
    // Sizes are shown with one decimal (2.25 becomes "2.3"), and a whole RAM value is shown
    // without one (3.0 becomes "3").
    EXPECT_EQ(ModelCatalogPicker::factsLine(models[0]), "2.3 GB · 55 tok/s · 3 GB RAM");
    EXPECT_EQ(ModelCatalogPicker::rowLabel(models[0], downloaded, 16),
              "Petit · 2.3 GB · 55 tok/s · 3 GB RAM · téléchargé");
    // Exactly 4 GiB of headroom is enough; any less warns.
    EXPECT_EQ(ModelCatalogPicker::rowLabel(models[1], downloaded, 16),
              "Grand · 8.3 GB · 20 tok/s · 12 GB RAM");
    // With 15.99 GB of RAM, 15.99 − 12 = 3.99 GB is left, which is below the 4 GB margin, so the
    // row gains the warning.
    EXPECT_EQ(ModelCatalogPicker::rowLabel(models[1], downloaded, 15.99),
              "Grand · 8.3 GB · 20 tok/s · 12 GB RAM · ⚠︎ dépasse la RAM");

    struct Case {
        QString selection;
        QString title;
        QString subtitle;
        QString afterCustomEntry;
    };
    // Ids match case-sensitively: "ORG/small" is not in the catalogue, so it is titled as a custom
    // entry and kept for the custom field. An empty selection gives the placeholder title and
    // empty texts. A catalogue id leaves the custom field empty.
    const QList<Case> cases{
        {"org/small", "Petit", "2.3 GB · 55 tok/s · 3 GB RAM · téléchargé", ""},
        {"org/big", "Grand", "8.3 GB · 20 tok/s · 12 GB RAM", ""},
        {"ORG/small", "Personnalisé", "ORG/small", "ORG/small"},
        {"", "Choisir un modèle", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelCatalogPicker::currentModelTitle(c.selection, models), c.title)
            << c.selection.toStdString();
        EXPECT_EQ(ModelCatalogPicker::currentModelSubtitle(c.selection, models, downloaded), c.subtitle);
        EXPECT_EQ(ModelCatalogPicker::customEntrySelection(c.selection, models), c.afterCustomEntry);
    }
    EXPECT_EQ(ModelCatalogPicker::currentModelTitle("org/small", {}), "Personnalisé"); // empty catalogue

    QTemporaryDir dir;
    QFile meminfo(dir.filePath("meminfo"));
    ASSERT_TRUE(meminfo.open(QIODevice::WriteOnly));
    // 16777216 kB divided by 1024 twice gives exactly 16.0. Only the MemTotal line counts, since
    // MemFree is ignored.
    meminfo.write("MemTotal:       16777216 kB\nMemFree:  1 kB\n");
    meminfo.close();
    EXPECT_DOUBLE_EQ(ModelCatalogPicker::machineRamGB(meminfo.fileName()), 16.0);
    // An unreadable file reports 0 rather than failing.
    EXPECT_EQ(ModelCatalogPicker::machineRamGB(dir.filePath("absent")), 0.0);
}

// Each case arranges one server answer or endpoint, runs one check, and compares both the status
// and the model list the check published.
TEST_F(LocalModelTab, HealthChecksReadTheServersAnswer) {
    struct Case {
        QString name;
        std::function<void()> arrange;
        Health expected;
        QStringList models;
    };
    const QList<Case> cases{
        {"mixed data",
         [&] {
             // Only entries whose "id" is a string survive. The numeric id, the entry with just
             // "name", and the bare string are dropped, leaving {"a","b"}.
             server.setModelsResponse(ScriptedResponse::json(
                 200, R"({"data":[{"id":"a"},{"id":5},{"name":"x"},"s",{"id":"b"}]})"));
         },
         Health::ok(),
         {"a", "b"}},
        {"not found",
         [&] { server.setModelsResponse(ScriptedResponse::text(404, "no")); },
         Health::down("HTTP 404"),
         {}},
        {"not JSON",
         [&] { server.setModelsResponse(ScriptedResponse::text(200, "<html>")); },
         Health::ok(),
         {}},
        {"invalid URL",
         [&] { session().setLocalLLMEndpoint("pas une url"); },
         Health::down("URL invalide"),
         {}},
        {"oversized body",
         [&] {
             // The body is kMaxAnswerBytes + 10 spaces plus the wrapper, which is over the cap.
             // The server still counts as up, but no models are read from it.
             server.setModelsResponse(ScriptedResponse::json(
                 200, "{\"data\":[" + QByteArray(Controller::kMaxAnswerBytes + 10, ' ') + "]}"));
         },
         Health::ok(),
         {}},
    };
    for (const Case& c : cases) {
        // Reset each round because the invalid-URL case replaces the endpoint.
        session().setLocalLLMEndpoint(server.endpoint());
        c.arrange();
        runTask(controller->checkHealth());
        EXPECT_EQ(controller->healthStatus(), c.expected) << c.name.toStdString();
        EXPECT_EQ(controller->availableModels(), c.models) << c.name.toStdString();
    }
    // The label follows the last case above, which was the successful oversized answer.
    EXPECT_EQ(controller->healthLabel(), "Serveur en ligne");

    // A port nobody listens on gives a connection failure. Its wording comes from the network
    // layer, so only the kind and the label prefix are fixed here.
    session().setLocalLLMEndpoint(FakeLocalModelServer::closedEndpoint());
    runTask(controller->checkHealth());
    EXPECT_EQ(controller->healthStatus().kind(), Health::Kind::Down);
    EXPECT_FALSE(controller->healthStatus().message().isEmpty());
    EXPECT_TRUE(controller->healthLabel().startsWith("Hors ligne : "));

    server.clearRequests();
    // The endpoint is joined to "/models" as it stands, so a trailing slash yields the doubled
    // slash in the request path.
    session().setLocalLLMEndpoint(server.endpoint() + "/");
    runTask(controller->checkHealth());
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.lastRequest().path, "/v1//models");
}

// A check is superseded by a newer one, and hiding the tab discards a check in flight. In both
// cases the late answer must not change what is shown.
TEST_F(LocalModelTab, OnlyTheLatestCheckPublishesAndHidingPublishesNothing) {
    auto slow = ScriptedResponse::text(503, "lent");
    // Held 400 ms so the second check finishes first and the 503 arrives afterwards.
    slow.holdMs = 400;
    server.setModelsResponse(slow);
    // The task handle is kept alive so the first request really completes late instead of being
    // dropped.
    auto first = controller->checkHealth();
    ASSERT_TRUE(server.waitForRequests(1));
    server.setModels({"m"});
    runTask(controller->checkHealth());
    EXPECT_EQ(controller->healthStatus(), Health::ok());
    // 600 ms is past the 400 ms hold. If the stale 503 were published, the status would now be
    // down.
    spinFor(600); // the first answer would have arrived by now
    EXPECT_EQ(controller->healthStatus(), Health::ok());
    EXPECT_EQ(controller->availableModels(), QStringList{"m"});

    server.setModelsResponse(slow);
    server.clearRequests();
    auto shown = controller->checkHealth();
    ASSERT_TRUE(server.waitForRequests(1));
    // Hidden while the slow 503 is still pending. The EXPECT below shows that it never turned into
    // a Down status.
    controller->onHidden();
    spinFor(600);
    EXPECT_NE(controller->healthStatus().kind(), Health::Kind::Down)
        << controller->healthLabel().toStdString();
}

// Polls until the first success, counting each request that reaches the server.
TEST_F(LocalModelTab, PollingStopsWhenTheServerAnswers) {
    int asked = 0;
    server.setFallback([&](const RecordedRequest&) {
        return ++asked < 3 ? ScriptedResponse::text(503, "") : ScriptedResponse::json(200, R"({"data":[]})");
    });
    server.setModelsResponse(ScriptedResponse{}); // overridden below by the fallback route
    server.route("GET", "/v1/models", [&](const RecordedRequest& r) {
        Q_UNUSED(r);
        return ++asked < 3 ? ScriptedResponse::text(503, "") : ScriptedResponse::json(200, R"({"data":[]})");
    });
    // A five-second window with 20 ms pauses: the first two asks get 503, and the third gets an
    // empty model list, which counts as up.
    runTask(controller->pollHealthUntilUp(5));
    EXPECT_EQ(controller->healthStatus(), Health::ok());
    // Three asks at least (a loaded machine may time one out and ask again), and
    // none once the server answered.
    EXPECT_GE(asked, 3);
    const int whenUp = asked;
    // Waits about five pause lengths. An unchanged count means no poll was scheduled after
    // success.
    spinFor(5 * 20);
    EXPECT_EQ(asked, whenUp);

    // A server that never comes up: the poll ends at its deadline with the last result.
    server.setModelsResponse(ScriptedResponse::text(500, ""));
    // A zero-second window starts no request, so the status stays at the "checking" value set when
    // polling begins.
    runTask(controller->pollHealthUntilUp(0));
    EXPECT_EQ(controller->healthStatus(), Health::checking()); // no check starts after the deadline
    // With one second, at least one check runs and its 500 is the result left at the deadline.
    runTask(controller->pollHealthUntilUp(1));
    EXPECT_EQ(controller->healthStatus(), Health::down("HTTP 500"));
}

// Restart, apply and install share one busy state: each runs its commands through the fake runner,
// and while one is in flight the others return without setting their flags.
TEST_F(LocalModelTab, ServerOperationsRunTheirCommandsAndExcludeOneAnother) {
    server.setModels({"org/m"});
    session().setLocalLLMModel("org/m");
    runTask(controller->restartServer());
    EXPECT_FALSE(controller->isRestarting());
    // A successful restart writes the unit file and logs the applied model. The first recorded
    // command stops the running service before anything else.
    EXPECT_TRUE(QFileInfo::exists(LocalLLMInstaller::unitFilePath()));
    EXPECT_EQ(controller->installLog().first(), "▶︎ mise à jour du LaunchAgent (modèle org/m)");
    EXPECT_TRUE(controller->installLog().contains("✓ Modèle appliqué."));
    const QStringList systemctl = runner->lines();
    ASSERT_FALSE(systemctl.isEmpty());
    EXPECT_TRUE(systemctl.first().startsWith("/usr/bin/systemctl --user stop"));
    EXPECT_EQ(controller->healthStatus(), Health::ok());

    // An apply clears the log first; a restart appends to it.
    runTask(controller->applyModel());
    EXPECT_EQ(controller->installLog().first(), "▶︎ mise à jour du LaunchAgent (modèle org/m)");
    const qsizetype afterApply = controller->installLog().size();
    runTask(controller->restartServer());
    EXPECT_GT(controller->installLog().size(), afterApply);

    // While one operation runs, the others are refused.
    runner->commands.clear();
    // With hold set, the runner blocks each command until released, so the restart stays in
    // progress while the refusals are checked.
    runner->hold = true;
    auto restart = controller->restartServer();
    // Waits for the first command to be recorded, so the restart is known to be running before the
    // others are tried.
    EXPECT_TRUE(spinUntil([&] { return !runner->commands.isEmpty(); }));
    EXPECT_FALSE(controller->canApply());
    EXPECT_FALSE(controller->canInstall());
    // These return at once. The unchanged flags below show that neither started.
    runTask(controller->applyModel());
    runTask(controller->runInstall());
    EXPECT_FALSE(controller->isApplying());
    EXPECT_FALSE(controller->isInstalling());
    runner->hold = false;
    EXPECT_TRUE(spinUntil([&] { return !controller->isRestarting(); }));

    // A failing reload ends in the error text and clears the flag.
    runner->script = [](const QString&, const QStringList& arguments) {
        FakeCommandRunner::Reply reply;
        if (arguments.contains("daemon-reload"))
            reply.exitCode = 1;
        return reply;
    };
    runTask(controller->restartServer());
    EXPECT_FALSE(controller->isRestarting());
    ASSERT_TRUE(controller->installError().has_value());
    EXPECT_TRUE(controller->installError()->startsWith("Échec (1) : /usr/bin/systemctl"));
}

// The installer's full output is collected once directly, then the controller's log must equal its
// last kInstallLogLines lines.
TEST_F(LocalModelTab, InstallationKeepsItsLast200Lines) {
    server.setModels({"m"});
    QDir().mkpath(QDir::homePath() + "/.local/bin");
    // The two tools are created as empty files in ~/.local/bin before installing.
    for (const QString& tool : {QString(".local/bin/uv"), QString(".local/bin/mlx_lm.server")}) {
        QFile file(QDir::homePath() + "/" + tool);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // daemon-reload prints 250 lines, so the total output is over 250 lines and the log has to
    // drop the oldest.
    runner->script = [](const QString&, const QStringList& arguments) {
        FakeCommandRunner::Reply reply;
        if (arguments.contains("daemon-reload"))
            for (int i = 1; i <= 250; ++i)
                reply.lines << QString("ligne %1").arg(i);
        return reply;
    };
    // Everything the installation says, as the installer hands it out.
    QStringList all;
    // This direct run goes through the same fake runner and script, so it produces the same lines
    // the controller will see.
    runTask(LocalLLMInstaller::install(QString(), [&](const QString& line) { all << line; }));
    ASSERT_GT(all.size(), 250);

    runTask(controller->runInstall());
    EXPECT_FALSE(controller->isInstalling());
    EXPECT_FALSE(controller->installError().has_value());
    EXPECT_EQ(controller->installLog(), all.mid(all.size() - Controller::kInstallLogLines));
    EXPECT_EQ(controller->installStatus().components.size(), 4);
}

// ProgressLog bounds itself by a caller-given line count and by kMaxBytes of UTF-8. appended()
// counts every line ever added, and epoch() changes on clear.
TEST(ProgressLog, KeepsItsNewestLinesWithinItsLinesAndBytes) {
    EXPECT_EQ(ProgressLog::utf8Size(QString("aé€😀")), QString("aé€😀").toUtf8().size());
    ProgressLog log;
    // Lines: the oldest go first.
    for (int i = 1; i <= 5; ++i)
        log.append(QString("ligne %1").arg(i), 3);
    EXPECT_EQ(log.lines(), (QStringList{"ligne 3", "ligne 4", "ligne 5"}));
    EXPECT_EQ(log.appended(), 5u);
    const quint64 epoch = log.epoch();

    // Bytes, counted as UTF-8: three lines of 100 KiB do not fit in 256 KiB.
    const QString wide = QString(50 * 1024, QChar(0xE9)); // "é": 2 bytes each
    // Each line is 51200 × 2 = 102400 bytes. Three would be 300 KiB, so the oldest is dropped,
    // leaving 200 KiB across two lines.
    for (int i = 0; i < 3; ++i)
        log.append(wide, 1000);
    EXPECT_EQ(log.lines(), (QStringList{wide, wide}));
    EXPECT_EQ(log.bytes(), 200 * 1024);

    // A line longer than the whole log keeps its end, cut before a whole character
    // (an emoji's pair, an accent with its letter), marked as cut.
    const QString end = "fin de la ligne";
    // A run of flags pairs its regional indicators from the run's start: here the cut
    // falls between the two halves of a flag.
    for (const QString& filler : {QString("😀"), QString("e\u0301"), QString("🇫🇷")}) {
        SCOPED_TRACE(filler.toStdString());
        // Enough copies of the filler to pass kMaxBytes, plus the end text. The log keeps the tail
        // and cuts at a filler boundary.
        const QString huge =
            filler.repeated(ProgressLog::kMaxBytes / ProgressLog::utf8Size(filler) + 7) + end;
        log.append(huge, 1000);
        const QString kept = log.lines().last();
        EXPECT_EQ(log.lines().size(), 1);
        EXPECT_LE(log.bytes(), ProgressLog::kMaxBytes);
        // The cut loses less than 8 bytes, the size of the largest filler (a flag is two 4-byte
        // indicators).
        EXPECT_GT(log.bytes(), ProgressLog::kMaxBytes - 8);
        EXPECT_TRUE(kept.startsWith("…" + filler));
        EXPECT_TRUE(kept.endsWith(end));
        // Without its leading "…", the kept line is an exact suffix of the original.
        EXPECT_TRUE(huge.endsWith(kept.mid(1)));
    }
    // clear resets the bytes and the append count, and moves the epoch to a new value.
    log.clear();
    EXPECT_TRUE(log.isEmpty());
    EXPECT_EQ(log.bytes(), 0);
    EXPECT_EQ(log.appended(), 0u);
    EXPECT_NE(log.epoch(), epoch);
}

// Only one download may run at a time, and a failing one leaves an error that the catalogue shows
// with a "✗ " prefix.
TEST_F(LocalModelTab, DownloadsOneAtATimeAndReportsFailures) {
    QDir().mkpath(QDir::homePath() + "/.local/bin");
    QFile uv(QDir::homePath() + "/.local/bin/uv");
    ASSERT_TRUE(uv.open(QIODevice::WriteOnly));
    const LocalLLMModel good = model("org/good", "Bon", 1, 2, 10);
    const LocalLLMModel bad = model("org/bad", "Mauvais", 1, 2, 10);
    // The bad id exits with code 3. The good one's side effect writes a complete cached model,
    // which the controller finds once the command ends.
    runner->script = [&](const QString&, const QStringList& arguments) {
        FakeCommandRunner::Reply reply;
        reply.lines = {"Fetching…"};
        if (arguments.contains("org/bad"))
            reply.exitCode = 3;
        else
            reply.effect = [] { cacheModel("org/good", 10); };
        return reply;
    };
    // Held so the good download is still running while the row state and the refusal are checked.
    runner->hold = true;
    auto running = controller->download(good);
    EXPECT_EQ(controller->downloadingId(), "org/good");
    EXPECT_EQ(controller->rowControl(good), Controller::RowControl::Downloading);
    EXPECT_FALSE(controller->rowActionsEnabled());
    // Refused while org/good runs; the single recorded command below confirms it never started.
    runTask(controller->download(bad)); // refused while one runs
    runner->hold = false;
    EXPECT_TRUE(spinUntil([&] { return !controller->downloadingId(); }));
    EXPECT_EQ(controller->downloadedModelIds(), QSet<QString>{"org/good"});
    EXPECT_EQ(controller->rowControl(good), Controller::RowControl::Downloaded);
    EXPECT_EQ(runner->commands.size(), 1);

    // Runs after the first download has ended, so this time the command starts and fails with exit
    // code 3.
    runTask(controller->download(bad));
    ASSERT_TRUE(controller->installError().has_value());
    EXPECT_TRUE(controller->installError()->startsWith("Échec (3) : "));
    EXPECT_EQ(controller->catalogErrorLine(), "✗ " + *controller->installError());
}

// A model counts as downloaded only when every shard named in its index is present and no blob is
// still marked incomplete.
TEST_F(LocalModelTab, APartialDownloadIsNotShownAsDownloaded) {
    QDir().mkpath(QDir::homePath() + "/.local/bin");
    QFile uv(QDir::homePath() + "/.local/bin/uv");
    ASSERT_TRUE(uv.open(QIODevice::WriteOnly));
    const LocalLLMModel partial = model("org/partial", "Partiel", 1, 2, 10);
    // An interrupted download: a config, one shard of two, a blob still being written.
    const QString snapshot = cacheFolder("org/partial") + "/snapshots/rev";
    // The index maps weights to two shards, but only the first is written, and a .incomplete blob
    // is left in blobs.
    writeBytes(snapshot + "/config.json", 2);
    writeBytes(snapshot + "/model-00001-of-00002.safetensors", 10);
    QFile index(snapshot + "/model.safetensors.index.json");
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write(
        R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
    index.close();
    writeBytes(cacheFolder("org/partial") + "/blobs/feed.incomplete", 10);

    // Showing the tab rescans the cache, so the partial model is offered for download again.
    runTask(controller->onShown());
    EXPECT_FALSE(controller->downloadedModelIds().contains("org/partial"));
    EXPECT_EQ(controller->rowControl(partial), Controller::RowControl::DownloadButton);

    // While it downloads again, the row shows the download, also after the tab is shown again.
    runner->script = [&](const QString&, const QStringList&) {
        FakeCommandRunner::Reply reply;
        reply.lines = {"Fetching 4 files: 50%"};
        reply.exitCode = 1; // interrupted again
        return reply;
    };
    runner->hold = true;
    // The download id outlives hide and show, so after the rescan the row still shows the running
    // download.
    auto downloading = controller->download(partial);
    controller->onHidden();
    runTask(controller->onShown());
    EXPECT_EQ(controller->rowControl(partial), Controller::RowControl::Downloading);
    runner->hold = false;
    ASSERT_TRUE(spinUntil([&] { return !controller->downloadingId(); }));
    EXPECT_EQ(controller->rowControl(partial), Controller::RowControl::DownloadButton);
    EXPECT_TRUE(controller->installError().has_value());

    // Once whole, it counts as downloaded.
    QFile::remove(cacheFolder("org/partial") + "/blobs/feed.incomplete");
    writeBytes(snapshot + "/model-00002-of-00002.safetensors", 10);
    runTask(controller->onShown());
    EXPECT_EQ(controller->rowControl(partial), Controller::RowControl::Downloaded);
}

// Deletion measures and removes only the model's own folder. Log sizes are measured bytes rounded
// to whole megabytes of 1,000,000.
TEST_F(LocalModelTab, DeletingFreesTheCacheWithoutFollowingLinks) {
    // 1,499,999 bytes rounds to "1 MB" and 1,500,001 rounds to "2 MB", which shows the single blob
    // is counted once, not once per link.
    cacheModel("org/a", 1'499'999);
    cacheModel("org/b", 1'500'001);
    // A link out of the model's folder is neither measured nor removed through.
    writeBytes(QDir::homePath() + "/keep/precious.bin", 5'000'000);
    // A directory link from inside org/a to a 5 MB folder elsewhere. Neither the freed size nor
    // the removal goes through it.
    std::filesystem::create_directory_symlink(
        (QDir::homePath() + "/keep").toStdString(),
        (cacheFolder("org/a") + "/snapshots/rev/outside").toStdString());
    session().setLocalLLMModel("org/a");
    session().setSelectedLocalModel("org/a");

    controller->requestDelete(model("org/a", "Modèle A", 8.25, 1, 1));
    EXPECT_EQ(controller->deleteDialogTitle(), "Supprimer Modèle A ?");
    // The dialog uses the catalogue size, so 8.25 is shown as "8.3 GB", while the log reports
    // measured bytes.
    EXPECT_EQ(controller->deleteButtonTitle(), "Supprimer 8.3 GB");
    runTask(controller->confirmDelete());
    EXPECT_FALSE(controller->pendingDeleteModel().has_value());
    EXPECT_EQ(controller->installLog(), QStringList{"✓ Modèle A supprimé (1 MB libérés)"});
    EXPECT_TRUE(QFileInfo::exists(QDir::homePath() + "/keep/precious.bin"));
    EXPECT_FALSE(QFileInfo::exists(cacheFolder("org/a")));
    // Deleting the model in use clears both session selections.
    EXPECT_EQ(session().localLLMModel(), "");
    EXPECT_EQ(session().selectedLocalModel(), "");

    session().setLocalLLMModel("org/other");
    // deleteModel skips the dialog. The session keeps org/other because another model was deleted.
    runTask(controller->deleteModel(model("org/b", "Modèle B", 1, 1, 1)));
    EXPECT_EQ(controller->installLog(), QStringList{"✓ Modèle B supprimé (2 MB libérés)"});
    EXPECT_EQ(session().localLLMModel(), "org/other");
    EXPECT_TRUE(controller->downloadedModelIds().isEmpty());

    // Each id is refused by validation before anything runs. The empty command list at the end
    // shows that neither delete nor download reached the runner.
    for (const QString& hostile : {QString("-rf"), QString("../x"), QString("a/b/c"), QString("org/-x"),
                                   QString("org/.."), QString("org/a b")}) {
        runTask(controller->deleteModel(model(hostile, "X", 1, 1, 1)));
        ASSERT_TRUE(controller->installError().has_value()) << hostile.toStdString();
        EXPECT_TRUE(
            controller->installError()->startsWith("Suppression échouée : Identifiant de modèle refusé"));
        runTask(controller->download(model(hostile, "X", 1, 1, 1)));
        EXPECT_TRUE(controller->installError()->startsWith("Identifiant de modèle refusé"));
    }
    EXPECT_TRUE(runner->commands.isEmpty());
    EXPECT_TRUE(LocalLLMCatalog::isSafeModelId("mlx-community/Qwen3-14B-4bit"));
}

// Each case scripts one chat answer. A success yields "✓ <ms> ms" plus the reply, and an HTTP
// failure yields the status and the body cut to 300 bytes on a whole character.
TEST_F(LocalModelTab, TestInferenceShowsTheReplyOrTheFailure) {
    session().setLocalLLMModel("org/m");
    struct Case {
        QString name;
        ScriptedResponse response;
        QString output; // the text after "✓ <n> ms"
        QString error;
    };
    // 299 'e' and then a 2-byte "é" spanning bytes 300–301. The cut drops the whole "é", leaving
    // 299 letters.
    QByteArray longBody(299, 'e');
    longBody += "é"; // two bytes across the 300th
    longBody += QByteArray(99, 'e');
    QByteArray accentBody(298, 'e');
    // The letter is byte 299 and the combining accent takes bytes 300–301. Letter and accent go
    // together, leaving 298.
    accentBody += "e\u0301"; // a letter and its accent across the 300th byte
    accentBody += QByteArray(99, 'e');
    // 290 'f' and then a 28-byte sequence crossing byte 300. The whole sequence is dropped.
    QByteArray flagBody(290, 'f');
    flagBody += QStringLiteral("🏴󠁧󠁢󠁥󠁮󠁧󠁿").toUtf8(); // a 28-byte tag sequence
    // A 0xFF byte is not valid UTF-8, and in that case no body text is kept at all.
    QByteArray brokenBody(10, 'b');
    brokenBody += "\xFF";
    brokenBody += QByteArray(300, 'b');
    const QList<Case> cases{
        {"content", ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"  Bonjour !\n"}}]})"),
         " — Bonjour !", ""},
        {"no choices", ScriptedResponse::json(200, R"({"choices":[]})"), " (réponse non décodée)", ""},
        {"not JSON", ScriptedResponse::text(200, "oui"), " (réponse non décodée)", ""},
        {"404", ScriptedResponse::text(404, "Not here"), "", "HTTP 404 : Not here"},
        {"500 cut in a character", ScriptedResponse::text(500, longBody), "",
         "HTTP 500 : " + QString(299, 'e')},
        {"500 cut in an accented letter", ScriptedResponse::text(500, accentBody), "",
         "HTTP 500 : " + QString(298, 'e')},
        {"500 cut in a flag", ScriptedResponse::text(500, flagBody), "", "HTTP 500 : " + QString(290, 'f')},
        {"500 not UTF-8", ScriptedResponse::text(500, brokenBody), "", "HTTP 500 : "},
        {"500 long", ScriptedResponse::text(500, QByteArray(400, 'x')), "",
         "HTTP 500 : " + QString(300, 'x')},
    };
    for (const Case& c : cases) {
        server.setChatResponse(c.response);
        runTask(controller->runTest());
        EXPECT_FALSE(controller->isTesting());
        if (c.error.isEmpty()) {
            ASSERT_TRUE(controller->testOutput().has_value()) << c.name.toStdString();
            EXPECT_TRUE(controller->testOutput()->startsWith("✓ ")) << c.name.toStdString();
            EXPECT_TRUE(controller->testOutput()->contains(QRegularExpression("^✓ \\d+ ms")))
                << c.name.toStdString();
            EXPECT_TRUE(controller->testOutput()->endsWith(c.output)) << c.name.toStdString();
            EXPECT_FALSE(controller->testError().has_value());
        } else {
            EXPECT_EQ(controller->testError(), c.error) << c.name.toStdString();
            EXPECT_FALSE(controller->testOutput().has_value());
        }
    }
    // The last request carries the session's model, a 64-token cap and the fixed prompt as the
    // second message.
    const Json body = server.lastChatBody();
    EXPECT_EQ(body.at("model"), "org/m");
    EXPECT_EQ(body.at("max_tokens"), 64);
    EXPECT_EQ(body.at("messages").at(1).at("content"), "Dis bonjour en français. /no_think");

    // "::" cannot be parsed as a URL, so the test fails before any request is sent.
    session().setLocalLLMEndpoint("::");
    runTask(controller->runTest());
    EXPECT_EQ(controller->testError(), "URL invalide");
    // With the local model turned off, the test button is unavailable whatever the endpoint.
    session().setLocalLLMEnabled(false);
    EXPECT_FALSE(controller->canTest());
}

// Without a server.log, the log folder is revealed. Once the file exists, it is opened with the
// desktop opener instead.
TEST_F(LocalModelTab, LogsOpenTheFileOrRevealItsFolder) {
    auto opener = RecordingDesktopOpener::install();
    QStringList revealed;
    // Records the folder instead of opening a file browser.
    controller->setFolderRevealer([&](const QString& folder) { revealed << folder; });
    runTask(controller->openLogs());
    EXPECT_EQ(revealed, QStringList{QDir::homePath() + "/.ombrix-local-llm"});
    EXPECT_TRUE(opener->openedDocuments.isEmpty());
    writeBytes(QDir::homePath() + "/.ombrix-local-llm/server.log", 3);
    runTask(controller->openLogs());
    EXPECT_EQ(opener->openedDocuments, QStringList{QDir::homePath() + "/.ombrix-local-llm/server.log"});
}
