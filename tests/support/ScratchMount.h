#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

// A small file system of its own (tmpfs of a given size) mounted on a temporary
// folder, to fill up or make read-only: how a full disk or a read-only folder is
// met for real. Root mounts it here; an ordinary user has it mounted in a user and
// mount namespace of its own (support/namespace) and reaches it through that
// namespace's /proc/<pid>/root. ok() tells whether it was mounted, why() why not.
class ScratchMount {
public:
    explicit ScratchMount(qint64 bytes) {
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        if (::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", 0, options.constData()) ==
            0) {
            mounted_ = true;
            root_ = dir_.path();
            return;
        }
        why_ = QStringLiteral("mount: ") + QString::fromLocal8Bit(std::strerror(errno));
        helper_.start(QStringLiteral(OMBRIX_TEST_NAMESPACE),
                      {QStringLiteral("mount"), dir_.path(), QString::number(bytes)});
        if (helper_.waitForStarted() && answer() == "mounted") {
            mounted_ = true;
            root_ = QStringLiteral("/proc/%1/root").arg(helper_.processId()) + dir_.path();
        } else {
            helper_.waitForFinished();
            why_ += QStringLiteral("; in a namespace of its own: ") +
                    QString::fromLocal8Bit(helper_.readAllStandardError().trimmed());
        }
    }
    ~ScratchMount() {
        if (helper_.state() != QProcess::NotRunning) {
            helper_.closeWriteChannel();
            if (!helper_.waitForFinished(30000))
                helper_.kill();
            helper_.waitForFinished();
        } else if (mounted_) {
            ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
        }
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool ok() const { return mounted_; }
    QString why() const { return why_; }
    QString path() const { return root_; }
    QString filePath(const QString& name) const { return root_ + QLatin1Char('/') + name; }

    // Fills what is left of the file system with a file of its own.
    void fill() {
        QFile filler(filePath(QStringLiteral(".filler")));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    // Gives the space taken by fill() back.
    void makeRoom() { QFile::remove(filePath(QStringLiteral(".filler"))); }
    // Makes the file system read-only, or writable again.
    bool setReadOnly(bool readOnly) {
        if (helper_.state() != QProcess::NotRunning) {
            helper_.write(readOnly ? "ro\n" : "rw\n");
            return answer() == "ok";
        }
        unsigned long flags = MS_REMOUNT;
        if (readOnly)
            flags |= MS_RDONLY;
        return ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", flags, nullptr) == 0;
    }

private:
    // The namespace's next line on its standard output.
    QByteArray answer() {
        const QDeadlineTimer deadline(30000);
        while (!helper_.canReadLine() && helper_.state() == QProcess::Running && !deadline.hasExpired())
            helper_.waitForReadyRead(int(deadline.remainingTime()));
        return helper_.readLine().trimmed();
    }

    QTemporaryDir dir_;
    QString root_;
    QProcess helper_;
    bool mounted_ = false;
    QString why_;
};
