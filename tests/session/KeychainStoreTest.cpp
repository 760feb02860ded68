/*
 * Tests the keychain storage of the user token and the bridge device id, first against in-memory
 * settings and secrets, then against a real Secret Service on the session bus when a throw-away
 * keyring is provided. The fixture installs shared memory stores and a RecordingGate that logs
 * each presence prompt and returns a scripted answer, while setFailure makes chosen store
 * operations fail with a given status. Tests on the real service register each item with use() so
 * TearDown removes only those, then put memory secrets back. One test reruns this binary in a
 * child process with an unreachable bus to check failure without a hang. The last test checks that
 * settings swapped during a background read stay alive until that read ends.
 */
#include "session/KeychainStore.h"
#include "platform/PresenceGate.h"
#include "platform/SecretStore.h"
#include "session/AppSession.h"
#include "support/PrivateKeyring.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
// Service and account pairs that KeychainStore writes under; the tests inspect items with peek and
// find by these names, so they must match exactly.
const QString tokenService = QStringLiteral("com.ombrix.mac.usertoken");
const QString tokenAccount = QStringLiteral("user_token");
const QString deviceService = QStringLiteral("com.ombrix.mac.bridge-device-id");
const QString deviceAccount = QStringLiteral("bridge_device_id");
// Prompt passed to read(); whether the gate receives it shows whether high security applied to the
// read.
const QString prompt = QStringLiteral("Authentifie-toi pour accéder à Ombrix");
// Expected text when no Secret Service answers; describeException on status -25291 and the
// child-process test both compare against it verbatim.
const QString kNoSecretService = QStringLiteral(
    "Aucun trousseau n'est disponible : Ombrix a besoin d'un service de secrets (Secret Service) "
    "pour garder ton jeton. Installe ou démarre GNOME Keyring, KWallet ou KeePassXC, puis réessaie.");
using Op = MemorySecretStore::Operation;

struct RecordingGate : PresenceGate {
    QStringList reasons;
    bool answer = true;
    bool confirm(const QString& reason) override {
        reasons << reason;
        return answer;
    }
};

// SetUp gives each test fresh shared stores; TearDown only clears the gate, because the next SetUp
// replaces the stores anyway.
class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = installMemoryDefaults();
        secrets = installMemorySecrets();
        gate = std::make_shared<RecordingGate>();
        PresenceGate::setShared(gate);
    }
    // Without this, a gate recorder from this test would keep answering presence checks in later
    // tests.
    void TearDown() override { PresenceGate::setShared(nullptr); }

    void setHighSecurity(bool on) { defaults->setBool(QStringLiteral("highSecurityMode"), on); }
    // peek reads the raw item, bytes and protection, without going through KeychainStore, so it
    // neither decodes nor asks the gate.
    std::optional<StoredSecret> tokenItem() const { return secrets->peek(tokenService, tokenAccount); }

    std::shared_ptr<MemoryDefaultsStore> defaults;
    std::shared_ptr<MemorySecretStore> secrets;
    std::shared_ptr<RecordingGate> gate;
};

// Accepts only upper-case hex in 8-4-4-4-12 groups: "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"
// matches, while a lower-case or brace-wrapped id does not.
bool isUpperUuid(const QString& id) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern.match(id).hasMatch();
}
} // namespace

// Status errors put the raw code into the text; only -25291 is turned into the install hint, and
// that happens through describeException.
TEST(KeychainError, FrenchDescriptions) {
    EXPECT_EQ(KeychainError::status(-25300).description(), QStringLiteral("Erreur Trousseau -25300"));
    EXPECT_EQ(KeychainError::status(-34018).description(), QStringLiteral("Erreur Trousseau -34018"));
    EXPECT_EQ(KeychainError::unexpectedData().description(),
              QStringLiteral("Le Trousseau a renvoyé des données inattendues"));
    EXPECT_EQ(KeychainError::accessControlFailed().description(),
              QStringLiteral("Impossible de configurer le contrôle d'accès du Trousseau"));
    // Without a Secret Service the message says what to install or start.
    const auto error = std::make_exception_ptr(KeychainError::status(-25291));
    EXPECT_EQ(describeException(error), kNoSecretService);
}

TEST_F(KeychainStoreTest, TokenRoundTripsUnderItsServiceAndAccount) {
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    // A non-ASCII token checks the stored form is UTF-8: é becomes C3 A9 and ✓ becomes E2 9C 93.
    KeychainStore::save(QStringLiteral("jeton-é-✓"));
    ASSERT_TRUE(tokenItem());
    EXPECT_EQ(tokenItem()->value, QByteArray("jeton-\xc3\xa9-\xe2\x9c\x93"));
    // With highSecurityMode unset, the item is written with AfterFirstUnlock protection.
    EXPECT_EQ(tokenItem()->protection, SecretProtection::AfterFirstUnlock);
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("jeton-é-✓"));
    // Without high security the caller's prompt is never shown.
    EXPECT_TRUE(gate->reasons.isEmpty());

    // Saving the same value, then a different one, still leaves one item, so save overwrites
    // instead of adding.
    KeychainStore::save(QStringLiteral("jeton-é-✓"));
    EXPECT_EQ(secrets->itemCount(), 1);
    KeychainStore::save(QStringLiteral("autre"));
    EXPECT_EQ(secrets->itemCount(), 1);
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("autre"));
    // Saving never deletes first: the stored item is replaced in place.
    EXPECT_EQ(secrets->calls(Op::Remove), 0);
}

TEST_F(KeychainStoreTest, FailedSaveKeepsThePreviousToken) {
    KeychainStore::save(QStringLiteral("ancien"));
    // A failing Replace must leave the old token readable, which rules out a delete-then-add step.
    secrets->setFailure(Op::Replace, -25308);
    try {
        KeychainStore::save(QStringLiteral("nouveau"));
        FAIL() << "save should throw";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.kind(), KeychainError::Kind::Status);
        EXPECT_EQ(e.description(), QStringLiteral("Erreur Trousseau -25308"));
    }
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("ancien"));

    // A token that cannot be UTF-8 (a lone surrogate) is refused before the store is touched.
    secrets->setFailure(Op::Replace, std::nullopt);
    // Replace is counted before and after, proving the encoding check rejects the token before the
    // store is called.
    const int before = secrets->calls(Op::Replace);
    QString broken = QStringLiteral("ab");
    broken.append(QChar(0xD800));
    try {
        KeychainStore::save(broken);
        FAIL() << "save should throw";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.kind(), KeychainError::Kind::UnexpectedData);
    }
    EXPECT_EQ(secrets->calls(Op::Replace), before);
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("ancien"));
}

// Removing nothing is not an error; a notAvailable failure surfaces as a KeychainError with code
// -25291, while an injected itemNotFound is swallowed.
TEST_F(KeychainStoreTest, RemoveToleratesAMissingItemOnly) {
    EXPECT_NO_THROW(KeychainStore::remove());
    KeychainStore::save(QStringLiteral("jeton"));
    KeychainStore::remove();
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    EXPECT_EQ(secrets->itemCount(), 0);

    KeychainStore::save(QStringLiteral("jeton"));
    secrets->setFailure(Op::Remove, SecretStatus::notAvailable);
    try {
        KeychainStore::remove();
        FAIL() << "remove should throw";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.code(), -25291);
    }
    secrets->setFailure(Op::Remove, SecretStatus::itemNotFound);
    EXPECT_NO_THROW(KeychainStore::remove());
}

// Stored bytes FF FE are not valid UTF-8, so read yields nullopt rather than throwing; a Find
// failing with interactionNotAllowed also yields nullopt.
TEST_F(KeychainStoreTest, UnreadableTokensAreAbsent) {
    secrets->replace(tokenService, tokenAccount,
                     {QByteArray("\xff\xfe"), SecretProtection::AfterFirstUnlock});
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    KeychainStore::save(QStringLiteral("jeton"));
    secrets->setFailure(Op::Find, SecretStatus::interactionNotAllowed);
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
}

// With high security on, the item gets UserPresence protection and read asks the gate once, using
// the caller's prompt.
TEST_F(KeychainStoreTest, HighSecurityReleasesTheTokenOnlyAfterPresence) {
    setHighSecurity(true);
    KeychainStore::save(QStringLiteral("protégé"));
    ASSERT_TRUE(tokenItem());
    EXPECT_EQ(tokenItem()->protection, SecretProtection::UserPresence);

    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("protégé"));
    EXPECT_EQ(gate->reasons, QStringList{prompt});

    // A refusal from the gate gives nullopt, not an exception, and the reason the gate saw is the
    // caller's new prompt.
    gate->answer = false;
    EXPECT_EQ(KeychainStore::read(QStringLiteral("Confirme l'accès sécurisé")), std::nullopt);
    EXPECT_EQ(gate->reasons.last(), QStringLiteral("Confirme l'accès sécurisé"));

    // The protection stays with the item after the setting is turned off; the
    // caller's prompt is then not used.
    setHighSecurity(false);
    // With the setting off, the stored item keeps UserPresence: read still asks the gate, but with
    // defaultReason instead of the caller's prompt, and the earlier refusal still yields nullopt.
    gate->reasons.clear();
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    EXPECT_EQ(gate->reasons, QStringList{PresenceGate::defaultReason()});

    // Saving again follows the setting.
    gate->answer = true;
    // Saving with the setting off rewrites the item as AfterFirstUnlock, so the next read asks
    // nothing; the count stays at one item.
    KeychainStore::save(QStringLiteral("libre"));
    gate->reasons.clear();
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("libre"));
    EXPECT_TRUE(gate->reasons.isEmpty());
    EXPECT_EQ(secrets->itemCount(), 1);
}

// The first call creates the id and stores it as a secret with AfterFirstUnlock, not in settings;
// later calls return the same id, even after the token is removed.
TEST_F(KeychainStoreTest, DeviceIdIsMadeOnceAndKept) {
    const QString id = KeychainStore::bridgeDeviceId();
    EXPECT_TRUE(isUpperUuid(id)) << id.toStdString();
    ASSERT_TRUE(secrets->peek(deviceService, deviceAccount));
    EXPECT_EQ(secrets->peek(deviceService, deviceAccount)->value, id.toUtf8());
    EXPECT_EQ(secrets->peek(deviceService, deviceAccount)->protection, SecretProtection::AfterFirstUnlock);
    EXPECT_FALSE(defaults->contains(QStringLiteral("ombrix.bridgeDeviceId")));
    EXPECT_EQ(KeychainStore::bridgeDeviceId(), id);
    // Signing out does not touch it.
    KeychainStore::remove();
    EXPECT_EQ(KeychainStore::bridgeDeviceId(), id);
}

// An id already in the settings is copied into the store, and the settings key is left in place.
TEST_F(KeychainStoreTest, DeviceIdFromTheSettingsCopyMovesIntoTheStore) {
    const QString copy = QStringLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    defaults->setString(QStringLiteral("ombrix.bridgeDeviceId"), copy);
    // An empty item is ignored, and replaced by the copy.
    secrets->replace(deviceService, deviceAccount, {QByteArray(), SecretProtection::AfterFirstUnlock});
    EXPECT_EQ(KeychainStore::bridgeDeviceId(), copy);
    EXPECT_EQ(secrets->peek(deviceService, deviceAccount)->value, copy.toUtf8());
    EXPECT_EQ(defaults->string(QStringLiteral("ombrix.bridgeDeviceId")), copy);
    EXPECT_EQ(KeychainStore::bridgeDeviceId(), copy);
}

// When the store refuses writes, a new id goes into the settings instead and is returned on later
// calls, and no secret item is created.
TEST_F(KeychainStoreTest, DeviceIdFallsBackToTheSettingsWhenTheStoreRefuses) {
    secrets->setFailure(Op::Replace, SecretStatus::notAvailable);
    const QString id = KeychainStore::bridgeDeviceId();
    EXPECT_TRUE(isUpperUuid(id));
    EXPECT_EQ(defaults->string(QStringLiteral("ombrix.bridgeDeviceId")), id);
    EXPECT_EQ(KeychainStore::bridgeDeviceId(), id);
    EXPECT_EQ(secrets->itemCount(), 0);
    // Once the store works again the settings copy is moved in.
    secrets->setFailure(Op::Replace, std::nullopt);
    EXPECT_EQ(KeychainStore::bridgeDeviceId(), id);
    EXPECT_EQ(secrets->peek(deviceService, deviceAccount)->value, id.toUtf8());

    // Neither source usable: a fresh id each time, never an empty one.
    defaults->remove(QStringLiteral("ombrix.bridgeDeviceId"));
    secrets->setFailure(Op::Find, SecretStatus::notAvailable);
    secrets->setFailure(Op::Replace, SecretStatus::notAvailable);
    EXPECT_TRUE(isUpperUuid(KeychainStore::bridgeDeviceId()));
}

// --- The same operations against the desktop's Secret Service -----------------

namespace {
// Only the throw-away keyring of scripts/with-keyring.sh is written to: these
// tests use the program's real service names.
bool throwAwayKeyring() {
    // Only the keyring that this variable marks may be written, since these tests use the
    // program's real service names.
    return qEnvironmentVariable("OMBRIX_TEST_KEYRING") == QLatin1String("1");
}

// Asks secret-tool for every item under the pair and counts lines starting with "[/" across stdout
// and stderr, one per item listed.
int secretToolItemCount(const QString& service, const QString& account) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"), service,
                QStringLiteral("account"), account});
    // -1 marks a tool that did not finish within kEventWaitMs, so a hang fails the count checks
    // instead of passing as zero items.
    if (!tool.waitForFinished(kEventWaitMs))
        return -1;
    const QString out = QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
    return static_cast<int>(out.count(QRegularExpression(QStringLiteral("(?m)^\\[/"))));
}
} // namespace

class KeychainSecretServiceTest : public ::testing::Test {
protected:
    // Skips unless the throw-away keyring flag is set and the service responds; the shared secret
    // store then becomes the real libsecret-backed one.
    void SetUp() override {
        if (!throwAwayKeyring())
            GTEST_SKIP() << "no throw-away keyring: run under dbus-run-session with scripts/with-keyring.sh";
        if (!LibsecretStore::serviceAvailable())
            GTEST_SKIP() << "no Secret Service answers on the session bus";
        defaults = installMemoryDefaults();
        store = std::make_shared<LibsecretStore>();
        SecretStore::setShared(store);
        gate = std::make_shared<RecordingGate>();
        PresenceGate::setShared(gate);
    }
    // Removes only the items this test registered, then reinstalls memory secrets so later tests
    // never reach the real keyring.
    void TearDown() override {
        if (store)
            for (const auto& [service, account] : used)
                store->remove(service, account);
        installMemorySecrets();
        PresenceGate::setShared(nullptr);
    }

    std::shared_ptr<MemoryDefaultsStore> defaults;
    std::shared_ptr<LibsecretStore> store;
    std::shared_ptr<RecordingGate> gate;
    // Tests may run in parallel on the same keyring: each clears only its own item.
    QList<std::pair<QString, QString>> used;
    // Clears the slot up front, so the test starts empty even if an earlier run left an item
    // there.
    void use(const QString& service, const QString& account) {
        used.append({service, account});
        store->remove(service, account);
    }
};

TEST_F(KeychainSecretServiceTest, TokenRoundTrips) {
    use(tokenService, tokenAccount);
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    EXPECT_NO_THROW(KeychainStore::remove());
    KeychainStore::save(QStringLiteral("jeton-é"));
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("jeton-é"));
    KeychainStore::save(QStringLiteral("jeton-é"));
    KeychainStore::save(QStringLiteral("second"));
    EXPECT_EQ(secretToolItemCount(tokenService, tokenAccount), 1);
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("second"));

    // Switching the protection replaces the item too, and the class survives the store.
    defaults->setBool(QStringLiteral("highSecurityMode"), true);
    // Changing protection still leaves one item, and find reports UserPresence, so the protection
    // is kept with the item in the real store.
    KeychainStore::save(QStringLiteral("protégé"));
    EXPECT_EQ(secretToolItemCount(tokenService, tokenAccount), 1);
    EXPECT_EQ(store->find(tokenService, tokenAccount).item->protection, SecretProtection::UserPresence);
    gate->answer = false;
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    gate->answer = true;
    EXPECT_EQ(KeychainStore::read(prompt), QStringLiteral("protégé"));
    // Two prompts: the one refused and the one accepted.
    EXPECT_EQ(gate->reasons, (QStringList{prompt, prompt}));

    KeychainStore::remove();
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    EXPECT_EQ(secretToolItemCount(tokenService, tokenAccount), 0);
}

TEST_F(KeychainSecretServiceTest, DeviceIdRoundTrips) {
    use(deviceService, deviceAccount);
    const QString id = KeychainStore::bridgeDeviceId();
    EXPECT_TRUE(isUpperUuid(id));
    EXPECT_EQ(store->find(deviceService, deviceAccount).item->value, id.toUtf8());
    EXPECT_FALSE(defaults->contains(QStringLiteral("ombrix.bridgeDeviceId")));
    EXPECT_EQ(KeychainStore::bridgeDeviceId(), id);
    EXPECT_EQ(secretToolItemCount(deviceService, deviceAccount), 1);
}

// store() does not overwrite: the second call returns duplicateItem, and the first value,
// including NUL and FF bytes, and its protection are kept.
TEST_F(KeychainSecretServiceTest, StoreKeepsBytesAndRefusesDuplicates) {
    const QString service = QStringLiteral("com.ombrix.test.bytes");
    const QString account = QStringLiteral("raw");
    use(service, account);
    const QByteArray bytes("a\0b\xff", 4);
    EXPECT_EQ(store->store(service, account, {bytes, SecretProtection::UserPresence}), SecretStatus::success);
    EXPECT_EQ(store->store(service, account, {QByteArray("x"), SecretProtection::AfterFirstUnlock}),
              SecretStatus::duplicateItem);
    const SecretLookup found = store->find(service, account);
    ASSERT_EQ(found.status, SecretStatus::success);
    EXPECT_EQ(found.item->value, bytes);
    EXPECT_EQ(found.item->protection, SecretProtection::UserPresence);
    EXPECT_EQ(store->remove(service, account), SecretStatus::success);
    // A second remove reports itemNotFound rather than success.
    EXPECT_EQ(store->remove(service, account), SecretStatus::itemNotFound);
    EXPECT_EQ(store->find(service, account).status, SecretStatus::itemNotFound);
}

// A sign-out while the keyring is locked: the service is asked to unlock it (its
// prompt fails here, with no display), the item stays, and that is reported and
// remembered. Runs on a keyring of its own, which it locks.
TEST(KeychainLockedCollection, ASignOutThatLeavesTheTokenIsReportedAndTheTokenNotUsedAgain) {
    OMBRIX_RUN_WITH_PRIVATE_KEYRING(false);
    installMemoryDefaults();
    SecretStore::setShared(std::make_shared<LibsecretStore>());
    {
        AppSession session;
        ASSERT_TRUE(runTask(session.setToken(QStringLiteral("verrouillé"))));
        // With the collection locked, clearing the token fails: the session drops authentication,
        // reports tokenKeptText and sets the withdrawn mark.
        ASSERT_TRUE(lockDefaultCollection());
        EXPECT_FALSE(runTask(session.setToken(QString())));
        EXPECT_FALSE(session.isAuthenticated());
        EXPECT_EQ(session.lastError(), AppSession::tokenKeptText());
        EXPECT_TRUE(KeychainStore::tokenWithdrawn());
    }
    // Unlocked again, the item is still there, and the next start does not use it.
    ASSERT_TRUE(unlockDefaultCollection());
    // The token survives the failed sign-out in the keyring.
    EXPECT_EQ(lookUpSecret(tokenService, tokenAccount), QStringLiteral("verrouillé"));
    {
        AppSession next;
        // Waits for the stored-token load to end; the withdrawn mark keeps the new session from
        // authenticating with the token it finds.
        ASSERT_TRUE(spinUntil([&] { return !next.isLoadingStoredToken(); }));
        EXPECT_FALSE(next.isAuthenticated());
        // Cleared with the keyring open, it goes, and so does the mark.
        EXPECT_TRUE(runTask(next.setToken(QString())));
        EXPECT_EQ(lookUpSecret(tokenService, tokenAccount), std::nullopt);
        EXPECT_FALSE(KeychainStore::tokenWithdrawn());
    }
    // Puts memory secrets back so later tests do not use this keyring.
    installMemorySecrets();
}

// Run by the next test in a child process whose session bus does not exist.
TEST(KeychainWithoutSecretService, FailsWithAStatusAndWithoutHanging) {
    // Skips unless the parent test below set this variable.
    if (qEnvironmentVariable("OMBRIX_TEST_NO_SECRET_SERVICE") != QLatin1String("1"))
        GTEST_SKIP() << "runs in a child process only";
    SecretStore::setShared(std::make_shared<LibsecretStore>());
    EXPECT_FALSE(LibsecretStore::serviceAvailable());
    // With no service, read yields nullopt, while save throws with the install hint and remove
    // throws too.
    EXPECT_EQ(KeychainStore::read(prompt), std::nullopt);
    try {
        KeychainStore::save(QStringLiteral("jeton"));
        FAIL() << "save should throw";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.description(), kNoSecretService);
    }
    EXPECT_THROW(KeychainStore::remove(), KeychainError);
    // AppSession needs a settings store to run.
    installMemoryDefaults();
    {
        // Signing in says what the desktop lacks.
        AppSession session;
        EXPECT_FALSE(runTask(session.setToken(QStringLiteral("jeton"))));
        EXPECT_EQ(session.lastError(), kNoSecretService);
        EXPECT_FALSE(session.userToken().has_value());
    }
    // The device id is still produced, falling back to the settings copy.
    const QString id = KeychainStore::bridgeDeviceId();
    EXPECT_TRUE(isUpperUuid(id));
    EXPECT_EQ(DefaultsStore::shared().string(QStringLiteral("ombrix.bridgeDeviceId")), id);
    installMemorySecrets();
}

TEST(KeychainWithoutSecretService, RunsInAChildProcess) {
    if (qEnvironmentVariable("OMBRIX_TEST_NO_SECRET_SERVICE") == QLatin1String("1"))
        GTEST_SKIP();
    // The child gets a bus address whose socket path is not there and no DISPLAY, so no service
    // answers and no prompt can appear.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OMBRIX_TEST_NO_SECRET_SERVICE"), QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=/nonexistent/ombrix-bus"));
    env.remove(QStringLiteral("DISPLAY"));
    child.setProcessEnvironment(env);
    // Runs only the test above, through --gtest_filter, in a fresh copy of this binary.
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=KeychainWithoutSecretService.FailsWithAStatusAndWithoutHanging")});
    // The 30 s bound turns a hang into a failure.
    ASSERT_TRUE(child.waitForFinished(30000)) << "the child hung";
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // The exit code alone would also be 0 if the child skipped; "1 test" passed proves it ran.
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
}

namespace {
// What a settings store below tells the test: whether a read is under way, and
// where and when the store was destroyed. Outside the store, so that it can be
// read after the store is gone.
struct ReadGate {
    // Guards open; released is waited on and notified under it.
    std::mutex mutex;
    std::condition_variable released;
    // Set by the test to let a blocked read go on.
    bool open = false;
    // True from the start of raw until its base read returns.
    std::atomic<bool> reading = false;
    std::atomic<bool> destroyed = false;
    // Recorded by the destructor from reading.
    std::atomic<bool> destroyedWhileReading = false;
    // True if the store was destroyed on a thread other than the one thread() reports.
    std::atomic<bool> destroyedOffItsThread = false;
};

// Settings whose reads wait at the gate until the test opens it.
class GatedDefaults : public MemoryDefaultsStore {
public:
    explicit GatedDefaults(std::shared_ptr<ReadGate> gate)
        : gate_(std::move(gate)) {}
    // Records the state at destruction into the shared gate, which outlives the store.
    ~GatedDefaults() override {
        gate_->destroyedWhileReading = gate_->reading.load();
        gate_->destroyedOffItsThread = QThread::currentThread() != thread();
        gate_->destroyed = true;
    }

protected:
    // Blocks each read until the test opens the gate, so the store can be replaced while a read is
    // in progress.
    std::optional<QVariant> raw(const QString& key) const override {
        gate_->reading = true;
        {
            std::unique_lock lock(gate_->mutex);
            // The predicate covers a notify sent before this wait and any spurious wakeup.
            gate_->released.wait(lock, [&] { return gate_->open; });
        }
        if (gate_->destroyed)
            return std::nullopt; // not a member more is touched
        std::optional<QVariant> value = MemoryDefaultsStore::raw(key);
        // Cleared only after the base read, so destruction during that read would be recorded.
        gate_->reading = false;
        return value;
    }

private:
    std::shared_ptr<ReadGate> gate_;
};
} // namespace

// The keychain's thread reads the settings (is the token withdrawn?) while the GUI
// thread may install other settings, as each test does: the store it reads stays
// whole until its read ends, and is then let go on its own thread.
TEST_F(KeychainStoreTest, SettingsReplacedDuringAReadOnTheKeychainThreadOutliveIt) {
    // A token is saved first so the read has something to return once released.
    KeychainStore::save(QStringLiteral("stored"));
    auto gate = std::make_shared<ReadGate>();
    DefaultsStore::setShared(std::make_shared<GatedDefaults>(gate));
    auto reading = KeychainStore::readAsync(prompt);
    // Waits until the keychain thread is blocked inside raw, so the swap below happens mid-read.
    ASSERT_TRUE(spinUntil([&] { return gate->reading.load(); }));
    // Replacing the shared settings must not destroy the gated store while its read holds it.
    DefaultsStore::setShared(defaults);
    EXPECT_FALSE(gate->destroyed);
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->released.notify_all();
    // Opening the gate lets the read finish with the token saved at the start.
    EXPECT_EQ(runTask(std::move(reading)), QStringLiteral("stored"));
    // The gated store may be released after the result arrives, so the test waits for it, then
    // checks the release came after the read, on the store's own thread.
    EXPECT_TRUE(spinUntil([&] { return gate->destroyed.load(); }));
    EXPECT_FALSE(gate->destroyedWhileReading);
    EXPECT_FALSE(gate->destroyedOffItsThread);
}
