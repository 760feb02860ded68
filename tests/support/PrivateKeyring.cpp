// GLib's headers use "signals" as an identifier: they come before any Qt header.
#include <gio/gio.h>

#include "support/PrivateKeyring.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// The Secret Service's bus name; the service object lives at kServicePath.
constexpr auto kSecrets = "org.freedesktop.secrets";
constexpr auto kServicePath = "/org/freedesktop/secrets";
// Used whenever ReadAlias fails or answers "/".
constexpr auto kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
// The password scripts/with-keyring.sh gives the throw-away keyring.
constexpr auto kKeyringPassword = "ombrix-test-keyring";

// The error is dropped: callers take a null bus as no bus and give up with 0 or false.
GDBusConnection* sessionBus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return bus;
}

// One method call on the session bus; the reply (to unref), or nullptr.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
               const char* method, GVariant* arguments) {
    // Each call waits up to 10 s. A failure adds a non-fatal test failure naming the method and
    // returns nullptr, so the test goes on and the caller sees the null.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

// The real object path of the default collection.
QByteArray defaultCollectionPath(GDBusConnection* bus) {
    GVariant* reply = call(bus, kSecrets, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"));
    if (!reply)
        return kDefaultCollection;
    const gchar* path = nullptr;
    // "&o" borrows the string from reply, so it is copied into out before reply is released.
    g_variant_get(reply, "(&o)", &path);
    QByteArray out(path);
    g_variant_unref(reply);
    // "/" is the answer for an alias with no collection behind it.
    return out == "/" ? QByteArray(kDefaultCollection) : out;
}

// An X server of the child's own. The keyring's unlock prompt grabs the keyboard:
// on the suite's shared display it would take the keys that the global shortcut
// tests type at the same time. Xvfb picks a free display number itself and writes
// it on its standard output (-displayfd), so that two starts cannot race for one.
class PrivateXServer {
public:
    // The display (":N"), or empty when Xvfb did not start.
    QString start() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return {};
        // -displayfd 1 has Xvfb write its display number on standard output, read below; its one
        // screen is 800x600 at 24 bits.
        server_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                             QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                             QStringLiteral("tcp"), QStringLiteral("-nolisten"), QStringLiteral("unix")});
        QByteArray number;
        // The number may arrive in pieces: reading stops at a line feed or after a wait of
        // kEventWaitMs with nothing new.
        while (!number.endsWith('\n') && server_.waitForReadyRead(kEventWaitMs))
            number += server_.readAllStandardOutput();
        number = number.trimmed();
        bool ok = false;
        // No output or anything but a number gives an empty display; the destructor still ends the
        // process.
        number.toInt(&ok);
        if (!ok)
            return {};
        number_ = QString::fromLatin1(number);
        return QLatin1Char(':') + number_;
    }
    ~PrivateXServer() {
        if (server_.state() == QProcess::NotRunning)
            return;
        // Asked to end first; killed only when it has not ended within kEventWaitMs.
        server_.terminate();
        if (server_.waitForFinished(kEventWaitMs))
            return;
        server_.kill();
        server_.waitForFinished();
        // Killed, it left its lock file where X keeps it.
        if (!number_.isEmpty())
            QFile::remove(QStringLiteral("/tmp/.X%1-lock").arg(number_));
    }

private:
    QProcess server_;
    QString number_;
};
} // namespace

// True in the child that runCurrentTestWithPrivateKeyring starts, which sets this variable to 1.
bool inPrivateKeyring() {
    return qEnvironmentVariable("OMBRIX_TEST_PRIVATE_KEYRING") == QLatin1String("1");
}

// Runs only the current test again in a child under its own session bus and keyring, with its own
// X server when display is true. Each GTEST_SKIP returns from here and marks the current test
// skipped.
void runCurrentTestWithPrivateKeyring(bool display) {
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name =
        QString::fromUtf8(test->test_suite_name()) + QLatin1Char('.') + QString::fromUtf8(test->name());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OMBRIX_TEST_PRIVATE_KEYRING"), QStringLiteral("1"));
    // The inherited bus address, keyring variable and displays are removed so the child reaches
    // none of the parent's; DISPLAY comes back only as the private X server.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("OMBRIX_TEST_KEYRING"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Declared before child, so it is destroyed after it: the X server outlives the child's run.
    PrivateXServer xserver;
    if (display) {
        const QString number = xserver.start();
        if (number.isEmpty())
            GTEST_SKIP() << "Xvfb is not installed or did not start: no display for the keyring's prompt";
        env.insert(QStringLiteral("DISPLAY"), number);
    }
    // The child's bus listens in a runtime folder of its own, never in /tmp.
    QTemporaryDir runtime;
    // QTemporaryDir removes the folder when this function returns.
    if (!runtime.isValid())
        GTEST_SKIP() << "no temporary folder for the private bus";
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // dbus-run-session starts a bus with the project's configuration and runs with-keyring.sh
    // under bash, handing it this same test binary filtered to the one test by its full name.
    child.start(QStringLiteral("dbus-run-session"),
                {QStringLiteral("--config-file=" OMBRIX_SOURCE_DIR "/scripts/session-bus.conf"),
                 QStringLiteral("--"), QStringLiteral("bash"),
                 QStringLiteral(OMBRIX_SOURCE_DIR "/scripts/with-keyring.sh"),
                 QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + name});
    ASSERT_TRUE(child.waitForStarted());
    // Up to 100 s; a child still running is killed and reaped before its output is read.
    const bool finished = child.waitForFinished(100000);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    const QString out = QString::fromUtf8(child.readAll());
    ASSERT_TRUE(finished) << "the child did not end:\n" << out.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // An exit code of 0 alone does not show the test ran: a filter that matches nothing also exits
    // 0 with no test passed.
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
}

qint64 secretServicePid() {
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return 0;
    // The bus daemon tells the process id of the Secret Service name's owner; 0 when there is no
    // bus or the call fails.
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets));
    // Released as soon as the call returns; the reply is kept on its own.
    g_object_unref(bus);
    if (!reply)
        return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

bool lockDefaultCollection() {
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return false;
    const QByteArray collection = defaultCollectionPath(bus);
    // A null-terminated array of one path, as "^ao" expects.
    const gchar* objects[] = {collection.constData(), nullptr};
    GVariant* reply = call(bus, kSecrets, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(^ao)", objects));
    g_object_unref(bus);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

bool unlockDefaultCollection() {
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return false;
    const QByteArray collection = defaultCollectionPath(bus);
    // A session without encryption, for the password only.
    GVariant* opened = call(bus, kSecrets, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    bool unlocked = false;
    if (opened) {
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        // "v" hands a new reference in output, released below; "&o" borrows the session path from
        // opened, so opened is released only after secret is built.
        g_variant_get(opened, "(v&o)", &output, &session);
        const QByteArray password(kKeyringPassword);
        // The secret is the session path, empty parameters, the password bytes and a content type,
        // as "(oayays)".
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.constData(), gsize(password.size()), 1),
            "text/plain");
        // gnome-keyring's own interface, which unlocks with the password given and shows no
        // prompt.
        GVariant* reply =
            call(bus, kSecrets, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.constData(), secret));
        // Any reply counts as unlocked.
        unlocked = reply != nullptr;
        if (reply)
            g_variant_unref(reply);
        g_variant_unref(output);
        g_variant_unref(opened);
    }
    g_object_unref(bus);
    return unlocked;
}

// Looks a secret up by its service and account attributes through secret-tool; nullopt when the
// tool does not end within kEventWaitMs or exits non-zero.
std::optional<QString> lookUpSecret(const QString& service, const QString& account) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("service"), service,
                                               QStringLiteral("account"), account});
    if (!tool.waitForFinished(kEventWaitMs) || tool.exitCode() != 0)
        return std::nullopt;
    // The output is returned as written, line feed included if the tool prints one.
    return QString::fromUtf8(tool.readAllStandardOutput());
}
