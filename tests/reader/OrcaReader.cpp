#include "OrcaReader.h"

#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QStandardPaths>

#include <unistd.h>

namespace {

// Orca's own lines around the handling of a key: what it says inside is the key's
// echo, not the program's.
const QByteArray kKeyStart = "vvvvv PROCESS ATSPI_KEY_";
const QByteArray kKeyEnd = "^^^^^ PROCESS ATSPI_KEY_";
const QByteArray kKeyPressedEnd = "^^^^^ PROCESS ATSPI_KEY_PRESSED_EVENT";
const QByteArray kSaid = "SPEECH OUTPUT: '";
// Orca's queue of events, in its log: each event put in, each taken out, and those
// it drops at once when its queue floods ("EVENT MANAGER: 12 events pruned. …").
const QByteArray kQueued = "EVENT MANAGER: Queueing ";
const QByteArray kDequeued = "EVENT MANAGER: Dequeued ";
const QByteArray kManager = "EVENT MANAGER: ";
const QByteArray kPruned = " events pruned. ";

// The lines of Orca's log that tell why it did not present something.
bool isReason(const QByteArray& line) {
    static const char* const kReasons[] = {"lacks state active",
                                           "is not active and showing",
                                           "Notify: False",
                                           "Ignoring",
                                           "ERROR",
                                           "bad content",
                                           "is not locusOfFocus",
                                           "is not active window",
                                           "Event source is not showing",
                                           "QT: WARNING"};
    for (const char* reason : kReasons)
        if (line.contains(reason))
            return true;
    return false;
}

// The text of a "SPEECH OUTPUT: '…'{…}" line.
QString spoken(const QByteArray& line) {
    const qsizetype start = line.indexOf(kSaid) + kSaid.size();
    qsizetype end = line.indexOf("'{", start);
    if (end < start)
        end = line.indexOf("' {", start);
    if (end < start)
        end = line.lastIndexOf('\'');
    return end > start ? QString::fromUtf8(line.mid(start, end - start)).trimmed() : QString();
}

// The other Orcas of this user, as Orca itself looks for them when it starts
// (`pgrep -u <uid> -x orca`): it refuses to start beside one.
QString otherOrcas() {
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-u"), QString::number(::getuid()),
                                          QStringLiteral("-x"), QStringLiteral("orca")});
    if (!pgrep.waitForFinished(10000))
        return {};
    return QString::fromLatin1(pgrep.readAllStandardOutput()).simplified();
}

// At most this much of the log read at once: Orca's debug output grows by a few
// hundred kilobytes a window.
constexpr qint64 kMaxLogRead = 64 * 1024 * 1024;

} // namespace

namespace {
OrcaReader* sharedReader = nullptr;
} // namespace

void OrcaReader::stopShared() {
    delete std::exchange(sharedReader, nullptr);
}

OrcaReader* OrcaReader::shared(QString* why, bool* besideAnother) {
    OrcaReader*& reader = sharedReader;
    static QString failure;
    static bool beside = false;
    if (!reader && failure.isEmpty()) {
        auto* candidate = new OrcaReader;
        if (candidate->start(&failure, &beside)) {
            reader = candidate;
        } else {
            delete candidate;
            if (failure.isEmpty())
                failure = QStringLiteral("Orca did not start");
        }
    }
    if (why)
        *why = failure;
    if (besideAnother)
        *besideAnother = beside;
    return reader;
}

OrcaReader::~OrcaReader() {
    // Orca may ignore SIGTERM: the one started here (the child of its terminal) is
    // killed, and its terminal, left alone, collects it and ends (a dead Orca not yet
    // collected would keep the next one from starting).
    // Never for a terminal that ended: its id is 0 then, and `pkill -P 0` would kill
    // the children of the kernel (init among them).
    if (orca_ && orca_->processId() > 0) {
        QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-P"),
                                                    QString::number(orca_->processId())});
        if (!orca_->waitForFinished(10000)) {
            orca_->kill();
            orca_->waitForFinished(5000);
        }
    }
    if (speech_) {
        speech_->kill();
        speech_->waitForFinished(5000);
    }
}

QString OrcaReader::logPath() const {
    return dir_.filePath(QStringLiteral("orca.log"));
}

bool OrcaReader::start(QString* why, bool* besideAnother) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        *why = QStringLiteral("needs an X server (run by the test script under Xvfb)");
        return false;
    }
    for (const char* tool : {"orca", "speech-dispatcher", "script", "xdotool", "pkill"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            *why = QStringLiteral("needs %1 (scripts/install-deps.sh installs it)").arg(QLatin1String(tool));
            return false;
        }
    }
    const QDBusReply<QString> bus = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"),
        QDBus::Block, 10000);
    if (!bus.isValid() || bus.value().isEmpty()) {
        *why = QStringLiteral("needs the accessibility bus (at-spi2-core)");
        return false;
    }
    if (const QString others = otherOrcas(); !others.isEmpty()) {
        *besideAnother = true;
        *why = QStringLiteral("another Orca of this user runs (pid %1), and Orca starts only once a user")
                   .arg(others);
        return false;
    }
    if (!dir_.isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    const QString home = dir_.filePath(QStringLiteral("home"));
    const QString run = dir_.filePath(QStringLiteral("run"));
    const QString conf = dir_.filePath(QStringLiteral("speech"));
    for (const QString& path : {home, run, conf, dir_.filePath(QStringLiteral("speech-log"))})
        QDir().mkpath(path);
    QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = run + QStringLiteral("/speechd.sock");

    // The speech server: the dummy voice, its sound into ALSA's null device.
    QFile config(conf + QStringLiteral("/speechd.conf"));
    if (!config.open(QIODevice::WriteOnly)) {
        *why = QStringLiteral("cannot write the speech server's configuration");
        return false;
    }
    config.write(QStringLiteral("LogLevel 3\nLogDir \"%1\"\nDefaultVolume 100\nAudioOutputMethod \"alsa\"\n"
                                "AudioALSADevice \"null\"\nAddModule \"dummy\" \"sd_dummy\" \"\"\n"
                                "DefaultModule dummy\n")
                     .arg(dir_.filePath(QStringLiteral("speech-log")))
                     .toUtf8());
    config.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("SPEECHD_ADDRESS"), QStringLiteral("unix_socket:") + socket);
    for (const char* qt : {"QT_QPA_PLATFORM", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"})
        environment.remove(QString::fromLatin1(qt));
    // No sound server: the dummy voice plays a recorded message through whatever
    // player it finds (paplay), and the suite's sound server is the voice tests'
    // speaker and microphone, which they record.
    environment.insert(QStringLiteral("PULSE_SERVER"),
                       QStringLiteral("unix:") + run + QStringLiteral("/no-sound"));

    speech_ = std::make_unique<QProcess>();
    speech_->setProcessEnvironment(environment);
    speech_->setProcessChannelMode(QProcess::MergedChannels);
    speech_->setStandardOutputFile(dir_.filePath(QStringLiteral("speech.out")));
    speech_->start(QStringLiteral("speech-dispatcher"),
                   {"-s", "-t", "0", "-C", conf, "-S", socket, "-P", run + "/speechd.pid", "-L",
                    dir_.filePath(QStringLiteral("speech-log"))});
    if (!speech_->waitForStarted(10000) || !spinUntil([&] { return QFile::exists(socket); }, 20000)) {
        *why = QStringLiteral("the speech server did not start");
        return false;
    }

    // Orca in a terminal, its debug output sent to that terminal: Python writes to
    // a terminal line by line (to a file, 8 KB at a time), and `script` copies what
    // the terminal shows into the log as it comes.
    orca_ = std::make_unique<QProcess>();
    orca_->setProcessEnvironment(environment);
    orca_->setProcessChannelMode(QProcess::MergedChannels);
    orca_->setStandardOutputFile(QProcess::nullDevice());
    orca_->start(QStringLiteral("script"),
                 {"-q", "-f", "-e", "-c", QStringLiteral("exec orca --debug-file=/dev/stdout"), logPath()});
    if (!orca_->waitForStarted(10000)) {
        *why = QStringLiteral("Orca did not start");
        return false;
    }
    // Ready once its speech server took its first words (Orca ends at once beside
    // another Orca of the same user).
    const bool ready = spinUntil(
        [&] {
            if (orca_->state() == QProcess::NotRunning)
                return true;
            const QByteArray log = logFrom(0);
            const qsizetype on = log.indexOf("SPEECH OUTPUT: 'Screen reader on.'");
            return on >= 0 && log.indexOf("SPEECH DISPATCHER: Speaking", on) >= 0;
        },
        60000);
    const QByteArray log = logFrom(0);
    if (!ready || log.indexOf("SPEECH OUTPUT: 'Screen reader on.'") < 0) {
        // Another Orca of this user may have started meanwhile (Orca says so as it ends).
        if (log.contains("Another screen reader process is already running")) {
            *besideAnother = true;
            *why = QStringLiteral("another Orca of this user runs, and Orca starts only once a user");
            return false;
        }
        *why = (orca_->state() == QProcess::NotRunning
                    ? QStringLiteral("Orca ended (exit code %1) before saying \"Screen reader on.\"")
                          .arg(orca_->exitCode())
                    : QStringLiteral("Orca did not say \"Screen reader on.\" within 60 s")) +
               QStringLiteral("; its output: ") + QString::fromUtf8(log.right(2000));
        return false;
    }
    // Kept with the test's folders when they are (support/folders).
    dir_.setAutoRemove(qEnvironmentVariable("OMBRIX_TEST_KEEP_FOLDERS") != QLatin1String("1"));
    return true;
}

QByteArray OrcaReader::logFrom(qint64 offset) const {
    QFile log(logPath());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset))
        return {};
    return log.read(kMaxLogRead);
}

qint64 OrcaReader::mark() const {
    return QFileInfo(logPath()).size();
}

OrcaReader::Heard OrcaReader::heardSince(qint64 mark) const {
    Heard heard;
    bool inKey = false;
    QList<QByteArray> lines = logFrom(mark).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        // A text said over several lines (a name with a line feed) ends at its quote.
        if (line.contains(kSaid)) {
            while (!line.contains("'{") && !line.contains("' {") && i + 1 < lines.size()) {
                QByteArray next = lines.at(++i);
                if (next.endsWith('\r'))
                    next.chop(1);
                line += '\n' + next.trimmed(); // Orca indents the lines after the first
            }
        }
        if (line.startsWith(kKeyStart))
            inKey = true;
        else if (line.startsWith(kKeyEnd))
            inKey = false;
        else if (line.contains(kSaid) && !inKey)
            heard.said << spoken(line);
        else if (isReason(line))
            heard.reasons << QString::fromUtf8(line.trimmed()).left(300);
    }
    heard.said.removeAll(QString());
    return heard;
}

bool OrcaReader::waitFor(qint64 mark, const QString& text, int timeoutMs) const {
    return spinUntil(
        [&] {
            const QStringList said = heardSince(mark).said;
            return std::any_of(said.begin(), said.end(), [&](const QString& s) { return s.contains(text); });
        },
        timeoutMs);
}

bool OrcaReader::caughtUp() const {
    QByteArray read = logFrom(scanned_);
    const qsizetype end = read.lastIndexOf('\n');
    if (end >= 0) {
        read.truncate(end + 1);
        scanned_ += read.size();
        for (const QByteArray& line : read.split('\n')) {
            if (line.contains(kQueued)) {
                ++queued_;
            } else if (line.contains(kDequeued)) {
                ++handled_;
            } else if (const qsizetype pruned = line.indexOf(kPruned); pruned >= 0) {
                const qsizetype from = line.lastIndexOf(kManager, pruned) + kManager.size();
                handled_ += line.mid(from, pruned - from).trimmed().toLongLong();
            }
        }
    }
    return handled_ >= queued_;
}

void OrcaReader::settle() const {
    // Its queue empty and its log still for a quarter of a second (an event in flight
    // is logged as Orca takes it in): what a key made Orca say is in the log before
    // the next key is pressed. Only a fault waits the whole patience.
    QElapsedTimer all;
    all.start();
    qint64 size = mark();
    QElapsedTimer still;
    still.start();
    while (all.elapsed() < kPatienceMs) {
        spinFor(50);
        const qint64 now = mark();
        if (now != size) {
            size = now;
            still.restart();
        } else if (still.elapsed() >= 250 && caughtUp()) {
            return;
        }
    }
}

void OrcaReader::type(const QString& keys) {
    const qint64 before = mark();
    const int presses = int(keys.count(QLatin1Char('+'))) + 1;
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
    spinUntil([&] { return logFrom(before).count(kKeyPressedEnd) >= presses; });
    settle();
}

OrcaReader::Heard OrcaReader::press(const QString& keys, const QString& expected, int timeoutMs) {
    const qint64 before = mark();
    // Each key of a combination is a press Orca logs; the last one is the key's own.
    const int presses = int(keys.count(QLatin1Char('+'))) + 1;
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
    spinUntil([&] { return logFrom(before).count(kKeyPressedEnd) >= presses; }, timeoutMs);
    spinUntil(
        [&] {
            const QStringList said = heardSince(before).said;
            if (expected.isEmpty())
                return !said.isEmpty();
            return std::any_of(said.begin(), said.end(),
                               [&](const QString& s) { return s.contains(expected); });
        },
        timeoutMs);
    settle();
    return heardSince(before);
}
