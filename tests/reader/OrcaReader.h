#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

// The desktop's screen reader, run as a user has it: the distribution's Orca with
// its default settings, speaking through a speech-dispatcher of its own (the
// dummy voice, sound into ALSA's null device). What it decides to say is read from
// its debug log, which it writes line by line because it runs in a terminal
// (`script`). Keys are typed on the X keyboard (xdotool); Orca logs each key it
// receives, so every line it says after a key, up to the next key, is that key's.
//
// Start order: the session bus and its accessibility bus (the suite's), then the
// speech server, then Orca; the program under test is this process, whose Qt
// bridge serves the accessibility bus.
class OrcaReader {
public:
    // What Orca did with one key: the texts it said (not the key's own echo), and
    // the lines that tell why it kept silent where it did (its reasons).
    struct Heard {
        QStringList said;
        QStringList reasons;
        QString joined() const { return said.join(QStringLiteral(" | ")); }
        // How many of the texts said contain `text`.
        qsizetype count(const QString& text) const {
            return std::count_if(said.begin(), said.end(),
                                 [&](const QString& s) { return s.contains(text); });
        }
    };

    // How long Orca is given to say something: Orca is slow on a loaded machine (its
    // debug output alone is a few hundred kilobytes a window), and only a fault waits
    // this long.
    static constexpr int kPatienceMs = 30000;

    // The one reader of this process, started on first use; null with the reason in
    // `why` when it cannot run here (no X server, no accessibility bus, no Orca).
    // `besideAnother` tells that another Orca of this user runs: Orca refuses to
    // start then (it looks for processes named orca of its user).
    static OrcaReader* shared(QString* why, bool* besideAnother = nullptr);
    // Stops the shared reader and its speech server (the next shared() starts them again).
    static void stopShared();

    ~OrcaReader();

    // Types `keys` (xdotool's names: "Tab", "ctrl+Tab", "space") and returns what
    // Orca said for them, once it said something after the key or `timeoutMs` passed
    // with nothing said. `expected`, when given, is waited for instead: the key's
    // speech until a text said contains it.
    Heard press(const QString& keys, const QString& expected = QString(), int timeoutMs = kPatienceMs);

    // Types `keys` and waits for Orca to have taken them (not for it to say anything).
    void type(const QString& keys);

    // What Orca says from now on, without a key: `waitFor` (a text said contains it)
    // is awaited for up to `timeoutMs`.
    qint64 mark() const;
    Heard heardSince(qint64 mark) const;
    bool waitFor(qint64 mark, const QString& text, int timeoutMs = kPatienceMs) const;
    // Waits until Orca has handled every event it took in (as many taken out of its
    // queue, or pruned from it in a flood, as were put in) and its log has been still
    // for a while: a reader that has nothing left to say about what happened. On a
    // loaded machine Orca may be seconds behind the program: a key pressed before it
    // caught up would get what it still had to say about the step before.
    void settle() const;

    // The log, for a failure's message.
    QString logPath() const;

private:
    OrcaReader() = default;
    bool start(QString* why, bool* besideAnother);
    QByteArray logFrom(qint64 offset) const;
    // Whether Orca's queue is empty, from the whole lines of its log read so far.
    bool caughtUp() const;

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> speech_;
    std::unique_ptr<QProcess> orca_;
    // Orca's queue as its log tells it: read up to `scanned_`, the events put in and
    // taken out (or pruned).
    mutable qint64 scanned_ = 0;
    mutable qint64 queued_ = 0;
    mutable qint64 handled_ = 0;
};
