// The General tab: pairing against the fake backend over TLS, the manual token and
// the high-security mode with a secret store made to fail, the summon and voice
// sections' rules, the voice sample, and the real widgets.
#include "app/DoubleCommandMonitor.h"
#include "bridge/BridgeService.h"
#include "platform/AuthFailureNotifier.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "session/AppSession.h"
#include "session/KeychainStore.h"
#include "settings/GeneralSettingsController.h"
#include "settings/VoiceSamplePlayer.h"
#include "settings/VoiceSettingsController.h"
#include "settings/widgets/GeneralSettingsTab.h"
#include "support/SlowSecretStore.h"
#include "support/TestSupport.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// Logs each call as bytes, so a test can compare the exact stop/play sequence; play always reports
// success.
class RecordingPlayer : public VoiceSamplePlayer {
public:
    bool play(const QByteArray& audio) override {
        events << "play:" + audio;
        return true;
    }
    void stop() override { events << "stop"; }
    QList<QByteArray> events;
};

// Never grants the global permission, creates no key source or hot key, and counts permission
// requests through a caller-owned int that must outlive it.
class CountingPlatform : public SummonPlatform {
public:
    explicit CountingPlatform(int* requests)
        : requests_(requests) {}
    bool hasGlobalPermission() override { return false; }
    void requestGlobalPermission() override { ++*requests_; }
    std::unique_ptr<SummonKeySource> createGlobalSource() override { return nullptr; }
    std::unique_ptr<SummonKeySource> createLocalSource() override { return nullptr; }
    std::unique_ptr<SummonHotKey> createHotKey() override { return nullptr; }

private:
    int* requests_;
};

class GeneralSettingsTest : public ::testing::Test {
protected:
    // The in-memory defaults and secrets are installed before the AppSession is built, so the
    // session works against them.
    void SetUp() override {
        defaults = installMemoryDefaults();
        secrets = installMemorySecrets();
        BridgeService::resetSharedForTesting();
        ScriptedResponse idle = ScriptedResponse::noContent();
        // The idle task poll answers with no content after a 50 ms hold, which keeps the bridge's
        // polling from spinning.
        idle.holdMs = 50;
        backend.route("GET", QStringLiteral("/api/v1/bridge/tasks/next"), idle);
        backend.route("GET", QStringLiteral("/api/v1/me.json"), ScriptedResponse::json(200, R"({"id":7})"));
        backend.route("DELETE", QStringLiteral("/api/v1/session"), ScriptedResponse::noContent());
        // The lambda reads claimAnswer when each request arrives, so a test sets it just before it
        // triggers a claim.
        backend.route("POST", QStringLiteral("/api/v1/pairings/claim"),
                      [this](const RecordedRequest&) { return claimAnswer; });
        // Prefix route: any voice slug is answered with the current sampleAnswer.
        backend.routePrefix("POST", QStringLiteral("/api/v1/voices/"),
                            [this](const RecordedRequest&) { return sampleAnswer; });
        session = std::make_unique<AppSession>();
        player = std::make_shared<RecordingPlayer>();
        // Made shared so the controllers' playback lands in player->events.
        VoiceSamplePlayer::setShared(player);
    }
    // The shared player is unset and the session destroyed before the bridge is reset; the final
    // spin lets queued events run before the next test.
    void TearDown() override {
        VoiceSamplePlayer::setShared(nullptr);
        session.reset();
        BridgeService::resetSharedForTesting();
        spinFor(50);
    }
    // Reads the keychain entry straight from the memory store, bypassing the session; nullopt when
    // no entry exists.
    std::optional<StoredSecret> storedToken() const {
        return secrets->peek(KeychainStore::tokenService, KeychainStore::tokenAccount);
    }
    // Requests come back in arrival order, so .last() is the most recent matching one.
    QList<RecordedRequest> requestsTo(const QString& prefix) const {
        QList<RecordedRequest> out;
        for (const RecordedRequest& r : backend.requests())
            if (r.path.startsWith(prefix))
                out << r;
        return out;
    }

    FakeBackend backend;
    ScriptedResponse claimAnswer;
    ScriptedResponse sampleAnswer;
    std::shared_ptr<MemoryDefaultsStore> defaults;
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<AppSession> session;
    std::shared_ptr<RecordingPlayer> player;
};

} // namespace

TEST_F(GeneralSettingsTest, PairingOutcomes) {
    // Captures the error text the session gives for a failed keychain replace, so the "token not
    // storable" case compares against that text and not a literal.
    const QString keychainError = [&] {
        secrets->setFailure(MemorySecretStore::Operation::Replace, -61);
        runTask(session->setToken(QStringLiteral("probe")));
        secrets->setFailure(MemorySecretStore::Operation::Replace, std::nullopt);
        return session->lastError().value_or(QString());
    }();
    ASSERT_FALSE(keychainError.isEmpty());
    struct Case {
        const char* name;
        ScriptedResponse answer;
        bool storeFails;
        bool signedIn;
        QString error;
    };
    const QList<Case> cases = {
        {"claimed", ScriptedResponse::json(200, R"({"user_token":"ut-9","email":"al@example.org"})"), false,
         true, QString()},
        {"refused with a message", ScriptedResponse::json(404, R"({"error":"Code inconnu ou expiré"})"),
         false, false, QStringLiteral("Erreur HTTP 404 : Code inconnu ou expiré")},
        {"token not storable",
         ScriptedResponse::json(200, R"({"user_token":"ut-9","email":"al@example.org"})"), true, false,
         keychainError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts signed out with no error, so one case cannot leak into the next.
        runTask(session->setToken(QString()));
        session->setLastError(std::nullopt);
        claimAnswer = c.answer;
        // Only the third case makes storing the token fail.
        secrets->setFailure(MemorySecretStore::Operation::Replace,
                            c.storeFails ? std::optional<qint32>(-61) : std::nullopt);
        GeneralSettingsController account(*session);
        // The padding and newline check that the code is trimmed before it is sent.
        account.setPairCode(QStringLiteral("  ABCD1234 \n"));
        // A draft is set so the success case can show it being cleared.
        account.setTokenDraft(QStringLiteral("draft"));
        runTask(account.claimPairingCode());
        const auto claims = requestsTo(QStringLiteral("/api/v1/pairings/claim"));
        ASSERT_FALSE(claims.isEmpty());
        // Requests accumulate across cases, so the last claim is the one this case sent.
        EXPECT_EQ(Json::parse(claims.last().body.toStdString())["pairing_code"], "ABCD1234");
        EXPECT_FALSE(account.isPairingLoading());
        EXPECT_EQ(account.isAuthenticated(), c.signedIn);
        EXPECT_EQ(account.pairError().value_or(QString()), c.error);
        if (c.signedIn) {
            EXPECT_EQ(account.signedInEmail(), "al@example.org");
            EXPECT_EQ(account.pairCode(), "");
            EXPECT_EQ(account.tokenDraft(), "");
            EXPECT_EQ(storedToken()->value, "ut-9");
            // The claim's e-mail goes with its token: refused, it is no longer shown.
            AuthFailureNotifier::shared().post(QStringLiteral("ut-9"));
            EXPECT_TRUE(spinUntil([&] { return !account.isAuthenticated(); }));
            EXPECT_EQ(account.signedInEmail(), "…");
        } else {
            // On failure the raw text, padding included, is left as typed.
            EXPECT_EQ(account.pairCode(), "  ABCD1234 \n"); // kept for another try
            EXPECT_FALSE(storedToken().has_value());
        }
        account.setPairCode(QStringLiteral("x")); // typing clears the error
        EXPECT_FALSE(account.pairError().has_value());
    }
    // Turns the store failure off that the last case left on.
    secrets->setFailure(MemorySecretStore::Operation::Replace, std::nullopt);

    // A code of blanks is never sent.
    GeneralSettingsController blank(*session);
    // Blanks only: canClaim is false, and the claim call must send nothing.
    blank.setPairCode(QStringLiteral(" \n\t "));
    EXPECT_FALSE(blank.canClaim());
    // An unchanged request count shows no request was sent.
    const int before = backend.requestCount();
    runTask(blank.claimPairingCode());
    EXPECT_EQ(backend.requestCount(), before);
}

TEST_F(GeneralSettingsTest, PairingWithTheBackendUnreachable) {
    // The server is created and then destroyed, so its address has no listener; the backend is
    // pointed back at the end for later code.
    auto gone = std::make_unique<ScriptedHttpServer>();
    pointBackendAt(*gone);
    gone.reset();
    GeneralSettingsController account(*session);
    account.setPairCode(QStringLiteral("ABCD1234"));
    runTask(account.claimPairingCode());
    EXPECT_FALSE(account.isPairingLoading());
    EXPECT_FALSE(account.pairError().value_or(QString()).isEmpty());
    EXPECT_FALSE(account.isAuthenticated());
    pointBackendAt(backend);
}

TEST_F(GeneralSettingsTest, ManualTokenAndHighSecurity) {
    GeneralSettingsController account(*session);
    // Saved trimmed, as "tok-1".
    account.setTokenDraft(QStringLiteral("  tok-1  "));
    runTask(account.saveToken());
    EXPECT_TRUE(account.savedFlash());
    EXPECT_EQ(account.tokenDraft(), "");
    EXPECT_EQ(session->userToken(), "tok-1");
    // The saved flash clears itself after a while.
    EXPECT_TRUE(spinUntil([&] { return !account.savedFlash(); }));

    // A refused save shows the session's error, keeps the text and flashes nothing.
    secrets->setFailure(MemorySecretStore::Operation::Replace, -61);
    // The store now fails, so this save is refused.
    account.setTokenDraft(QStringLiteral("tok-2"));
    runTask(account.saveToken());
    EXPECT_FALSE(account.savedFlash());
    // The controller shows the session's own error text.
    EXPECT_EQ(account.tokenError(), session->lastError());
    EXPECT_TRUE(account.tokenError().has_value());
    EXPECT_EQ(account.tokenDraft(), "tok-2");
    EXPECT_EQ(session->userToken(), "tok-1");

    // High security cannot be saved: the setting and the toggle go back, the token stays.
    runTask(account.setHighSecurity(true));
    // The toggle reverts, the stored setting stays false, and the token keeps its AfterFirstUnlock
    // protection.
    EXPECT_FALSE(account.highSecurityOn());
    EXPECT_EQ(defaults->boolValue(KeychainStore::highSecurityModeKey), false);
    EXPECT_EQ(account.securityError(), session->lastError());
    EXPECT_EQ(storedToken()->value, "tok-1");
    EXPECT_EQ(storedToken()->protection, SecretProtection::AfterFirstUnlock);

    secrets->setFailure(MemorySecretStore::Operation::Replace, std::nullopt);
    // With the store working, switching on rewrites the token with UserPresence protection;
    // switching off restores AfterFirstUnlock.
    runTask(account.setHighSecurity(true));
    EXPECT_TRUE(account.highSecurityOn());
    EXPECT_FALSE(account.securityError().has_value());
    EXPECT_EQ(storedToken()->protection, SecretProtection::UserPresence);
    runTask(account.setHighSecurity(false));
    EXPECT_EQ(storedToken()->protection, SecretProtection::AfterFirstUnlock);

    // Saving an empty field signs out and still flashes.
    account.setTokenDraft(QString());
    // An empty draft removes the stored token.
    runTask(account.saveToken());
    EXPECT_FALSE(session->isAuthenticated());
    EXPECT_TRUE(account.savedFlash());
    EXPECT_FALSE(storedToken().has_value());

    // Signed out, the mode is only written.
    const int saves = secrets->calls(MemorySecretStore::Operation::Replace);
    // With no token to rewrite, only the default is written: the Replace count does not change.
    runTask(account.setHighSecurity(true));
    EXPECT_EQ(defaults->boolValue(KeychainStore::highSecurityModeKey), true);
    EXPECT_EQ(secrets->calls(MemorySecretStore::Operation::Replace), saves);
}

TEST_F(GeneralSettingsTest, TokenDraftQuitRowAndSignOut) {
    runTask(session->setToken(QStringLiteral("stored-tok")));
    // Set before the controller is built, which reads it at construction.
    defaults->setBool(GeneralSettingsController::kSuppressQuitConfirmationKey, true);
    GeneralSettingsController account(*session);
    EXPECT_TRUE(account.quitConfirmationSuppressed());
    // The draft stays empty until loadTokenDraft is run.
    EXPECT_EQ(account.tokenDraft(), "");
    runTask(account.loadTokenDraft());
    EXPECT_EQ(account.tokenDraft(), "stored-tok");
    // The token was set directly and not by a claim, so no e-mail is known.
    EXPECT_EQ(account.signedInEmail(), "…");

    GeneralSettingsController typing(*session);
    typing.setTokenDraft(QStringLiteral("typed"));
    // Loading does not overwrite text the user has already typed.
    runTask(typing.loadTokenDraft());
    EXPECT_EQ(typing.tokenDraft(), "typed");

    account.reenableQuitConfirmation();
    EXPECT_FALSE(account.quitConfirmationSuppressed());
    // Re-enabling removes the key instead of writing false.
    EXPECT_FALSE(defaults->contains(GeneralSettingsController::kSuppressQuitConfirmationKey));

    runTask(account.signOut());
    EXPECT_FALSE(session->isAuthenticated());
    EXPECT_EQ(account.tokenDraft(), "");
    EXPECT_FALSE(account.tokenError().has_value());

    // A sign-out that left the token in the keychain is not reported as done.
    runTask(session->setToken(QStringLiteral("kept")));
    // The removal fails: the session still signs out, but the controller reports tokenKeptText
    // rather than success.
    secrets->setFailure(MemorySecretStore::Operation::Remove, SecretStatus::interactionNotAllowed);
    runTask(account.signOut());
    EXPECT_FALSE(session->isAuthenticated());
    EXPECT_EQ(account.tokenError(), AppSession::tokenKeptText());
    secrets->setFailure(MemorySecretStore::Operation::Remove, std::nullopt);
    // Once the store works again, clearToken removes the entry and clears the error.
    runTask(account.clearToken());
    EXPECT_FALSE(account.tokenError().has_value());
    EXPECT_FALSE(storedToken().has_value());
}

TEST_F(GeneralSettingsTest, SummonSectionRules) {
    int requests = 0;
    // Swaps in a monitor whose platform never grants permission and counts requests; it is reset
    // to nullptr at the end.
    DoubleCommandMonitor::setSharedForTesting(
        std::make_unique<DoubleCommandMonitor>(std::make_unique<CountingPlatform>(&requests)));
    VoiceSettingsController voice(*session);
    const QString granted =
        QStringLiteral("Ombrix écoute un double appui isolé sur Ctrl pour ouvrir ou fermer sa "
                       "fenêtre depuis n'importe quelle app.");
    struct Case {
        bool enabled, permission;
        SummonFallbackShortcut fallback;
        std::optional<QString> status;
        QString startsWith;
        bool request;
        std::optional<QString> line;
    };
    const QString warning =
        QStringLiteral("Sur cette session, le double Ctrl ne marche que quand Ombrix a déjà le focus : "
                       "l’entendre partout demande une session X11 avec XInput 2. ");
    // Four cases: disabled; enabled with permission; enabled without permission and with the
    // Super+J fallback; enabled without permission or fallback. The status line appears only when
    // enabled with a status message, and the permission request only when permission is missing.
    const QList<Case> cases = {
        {false, false, SummonFallbackShortcut::CommandJ, QStringLiteral("x"),
         QStringLiteral("Le raccourci global est désactivé."), false, std::nullopt},
        {true, true, SummonFallbackShortcut::CommandJ, QStringLiteral("Event tap global actif."), granted,
         false, QStringLiteral("État actuel : Event tap global actif.")},
        {true, false, SummonFallbackShortcut::CommandJ, std::nullopt,
         warning + QStringLiteral("En attendant, Ombrix demande au bureau l’alias global Super+J"), true,
         std::nullopt},
        {true, false, SummonFallbackShortcut::None, QStringLiteral("s"),
         warning + QStringLiteral("Depuis une autre app, ouvre Ombrix depuis le menu des applications"), true,
         QStringLiteral("État actuel : s")},
    };
    for (const Case& c : cases) {
        session->setDoubleCommandEnabled(c.enabled);
        session->setGlobalShortcutPermissionGranted(c.permission);
        session->setSummonFallbackShortcut(c.fallback);
        session->setGlobalShortcutStatusMessage(c.status);
        EXPECT_EQ(voice.summonPickersEnabled(), c.enabled);
        EXPECT_TRUE(voice.summonExplanation().startsWith(c.startsWith))
            << voice.summonExplanation().toStdString();
        EXPECT_EQ(voice.showsPermissionRequest(), c.request);
        EXPECT_EQ(voice.summonStatusLine(), c.line);
    }
    // Pickers keep their values: the last fallback written, None, remains.
    EXPECT_EQ(session->summonFallbackShortcut(), SummonFallbackShortcut::None); // pickers keep their values
    // One request is counted, and the prompt key is recorded in defaults.
    voice.requestPermission();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(defaults->boolValue(DoubleCommandMonitor::kPromptKey), true);
    DoubleCommandMonitor::setSharedForTesting(nullptr);
}

TEST_F(GeneralSettingsTest, VoiceSectionsAndPickerItems) {
    VoiceSettingsController voice(*session);
    // In Realtime mode the output picker is disabled, because the model's own voice is used.
    session->setVoiceMode(VoiceMode::Realtime);
    EXPECT_FALSE(voice.audioOutputEnabled());
    EXPECT_EQ(voice.audioOutputDescription(), "En mode Temps réel, la voix est toujours celle du modèle.");
    session->setVoiceMode(VoiceMode::PushToTalk);
    session->setAudioOutput(AudioOutput::Gpt);
    EXPECT_TRUE(voice.audioOutputEnabled());
    EXPECT_EQ(voice.audioOutputDescription(), "Toujours la voix de GPT (provider OpenAI uniquement).");

    // Fourteen standard items: a default entry with an empty value first, and a separator before
    // index 3.
    const auto items = VoiceSettingsController::standardVoiceItems();
    ASSERT_EQ(items.size(), 14);
    EXPECT_EQ(items[0].label, "Par défaut (alloy)");
    EXPECT_EQ(items[0].value, "");
    EXPECT_EQ(items[3].label, "Alloy");
    EXPECT_TRUE(items[3].separatorBefore);
    EXPECT_EQ(items[13].label, "Verse");
    session->setAudioVoice(QStringLiteral("cedar"));
    // A known voice adds nothing; an unknown slug is put first as an entry of its own, giving 15.
    EXPECT_EQ(voice.voiceItems().size(), 14);
    session->setAudioVoice(QStringLiteral("nouvelle-voix"));
    ASSERT_EQ(voice.voiceItems().size(), 15);
    EXPECT_EQ(voice.voiceItems()[0].label, "nouvelle-voix");
    EXPECT_EQ(voice.voiceItems()[0].value, "nouvelle-voix");
}

TEST_F(GeneralSettingsTest, VoiceSamplePlayback) {
    // The token is needed, since every sample request carries it as X-User-Token.
    runTask(session->setToken(QStringLiteral("tok")));
    VoiceSettingsController voice(*session);
    struct Case {
        const char* name;
        QString slug;
        ScriptedResponse answer;
        QList<QByteArray> events;
        QString path;
    };
    // An empty slug requests alloy. Each fetched sample stops the previous playback before
    // playing; a failed fetch neither stops nor plays. Base64 with a foreign character, a line
    // break or missing padding stops the playback but plays nothing, so decoding is strict.
    const QList<Case> cases = {
        {"default voice",
         QString(),
         ScriptedResponse::json(200, R"({"audio_base64":"UklGRjE=","format":"wav"})"),
         {"stop", "play:RIFF1"},
         QStringLiteral("/api/v1/voices/alloy/sample")},
        {"the next sample replaces it",
         QStringLiteral("cedar"),
         ScriptedResponse::json(200, R"({"audio_base64":"SUQzMg==","format":"mp3"})"),
         {"stop", "play:ID32"},
         QStringLiteral("/api/v1/voices/cedar/sample")},
        {"failed fetch",
         QStringLiteral("marin"),
         ScriptedResponse::text(500, "panne"),
         {},
         QStringLiteral("/api/v1/voices/marin/sample")},
        {"character outside the alphabet",
         QStringLiteral("ash"),
         ScriptedResponse::json(200, R"({"audio_base64":"UklG$jE=","format":"wav"})"),
         {"stop"},
         QStringLiteral("/api/v1/voices/ash/sample")},
        {"line break inside",
         QStringLiteral("ash"),
         ScriptedResponse::json(200, R"({"audio_base64":"UklG\nRjE=","format":"wav"})"),
         {"stop"},
         QStringLiteral("/api/v1/voices/ash/sample")},
        {"missing padding",
         QStringLiteral("ash"),
         ScriptedResponse::json(200, R"({"audio_base64":"UklGRjE","format":"wav"})"),
         {"stop"},
         QStringLiteral("/api/v1/voices/ash/sample")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player->events.clear();
        sampleAnswer = c.answer;
        runTask(voice.previewVoice(c.slug));
        EXPECT_FALSE(voice.isPreviewLoading());
        EXPECT_EQ(player->events, c.events);
        // The path is checked on the last voice request, since requests accumulate.
        const RecordedRequest sent = requestsTo(QStringLiteral("/api/v1/voices/")).last();
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.header("X-User-Token"), QByteArray("tok"));
    }
}

TEST_F(GeneralSettingsTest, WidgetsFollowTheControllers) {
    GeneralSettingsTab tab(*session);
    // Made tall enough that every section is laid out visible.
    tab.resize(560, 1500);
    tab.show();
    EXPECT_FALSE(tab.signedInRow()->isVisible());
    EXPECT_TRUE(tab.pairCodeField()->isVisible());
    EXPECT_FALSE(tab.pairButton()->isEnabled());
    tab.pairCodeField()->setFocus();
    // Blank keystrokes leave the pair button disabled, as with canClaim.
    QTest::keyClicks(tab.pairCodeField(), QStringLiteral("  "));
    EXPECT_FALSE(tab.pairButton()->isEnabled());
    QTest::keyClicks(tab.pairCodeField(), QStringLiteral("ABCD1234"));
    EXPECT_TRUE(tab.pairButton()->isEnabled());
    claimAnswer = ScriptedResponse::json(200, R"({"user_token":"ut-5","email":"al@example.org"})");
    // Return in the code field starts the claim.
    QTest::keyClick(tab.pairCodeField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return tab.signedInRow()->isVisible(); }));
    EXPECT_EQ(tab.emailLabel()->text(), "al@example.org");
    EXPECT_EQ(tab.pairingFooter()->text(),
              "Pour changer de compte, déconnecte-toi puis recommence avec un nouveau code.");
    // No suppress-quit key is set in this test.
    EXPECT_FALSE(tab.quitRow()->isVisible());

    // Summon: switching off disables both pickers and leaves one sentence.
    tab.doubleCommandToggle()->click();
    EXPECT_FALSE(session->doubleCommandEnabled());
    EXPECT_FALSE(tab.summonBehaviorPicker()->isEnabled());
    EXPECT_FALSE(tab.fallbackPicker()->isEnabled());
    EXPECT_EQ(tab.summonExplanationLabel()->text(), "Le raccourci global est désactivé.");
    EXPECT_FALSE(tab.permissionButton()->isVisible());
    EXPECT_FALSE(tab.summonStatusLabel()->isVisible());
    // Switched back on for the rest of the test.
    tab.doubleCommandToggle()->click();

    // Voice mode and output.
    tab.voiceModePicker()->button(1)->click();
    EXPECT_EQ(session->voiceMode(), VoiceMode::Realtime);
    EXPECT_FALSE(tab.audioOutputPicker()->isEnabled());
    tab.voiceModePicker()->button(0)->click();
    EXPECT_TRUE(tab.audioOutputPicker()->isEnabled());

    // The voice picker writes the id; the preview button fetches it.
    const int marin = tab.voicePicker()->findData(QStringLiteral("marin"));
    ASSERT_GE(marin, 0);
    tab.voicePicker()->setCurrentIndex(marin);
    // setCurrentIndex does not emit activated in Qt, so the signal is sent by hand to act as a
    // user's pick.
    emit tab.voicePicker()->activated(marin);
    EXPECT_EQ(session->audioVoice(), "marin");
    sampleAnswer = ScriptedResponse::json(200, R"({"audio_base64":"UklGRjE=","format":"wav"})");
    tab.previewButton()->click();
    EXPECT_TRUE(spinUntil([&] { return player->events.contains("play:RIFF1"); }));
    EXPECT_EQ(requestsTo(QStringLiteral("/api/v1/voices/")).last().path, "/api/v1/voices/marin/sample");

    // An open voice list stays open, and keeps its items, while the controllers change.
    tab.voicePicker()->showPopup();
    ASSERT_TRUE(tab.voicePicker()->view()->isVisible());
    const int items = tab.voicePicker()->count();
    int refills = 0;
    // Any row removal or reset would mean the open list was refilled.
    QObject::connect(tab.voicePicker()->model(), &QAbstractItemModel::rowsRemoved, [&] { ++refills; });
    QObject::connect(tab.voicePicker()->model(), &QAbstractItemModel::modelReset, [&] { ++refills; });
    // Changes made while the list is open; it must stay open, unchanged, on "marin".
    session->setWhisperTranscription(false);
    session->setVoiceMode(VoiceMode::Realtime);
    EXPECT_TRUE(tab.voicePicker()->view()->isVisible());
    EXPECT_EQ(tab.voicePicker()->count(), items);
    EXPECT_EQ(refills, 0);
    EXPECT_EQ(tab.voicePicker()->currentData().toString(), "marin");
    tab.voicePicker()->hidePopup();

    // Signing out shows the pairing field again.
    tab.signOutButton()->click();
    EXPECT_TRUE(tab.pairCodeField()->isVisible());
}

TEST_F(GeneralSettingsTest, KeychainWaitsAreOffTheGuiThreadAndTheControlsSayTheyAreBusy) {
    // Calls to this store can be held until release, so a test sees the state while the keychain
    // has not answered.
    auto slow = std::make_shared<SlowSecretStore>();
    SecretStore::setShared(slow);
    runTask(session->setToken(QStringLiteral("tok")));
    GeneralSettingsTab tab(*session);
    tab.resize(560, 1500);
    tab.show();
    // The token is loaded into the field asynchronously.
    ASSERT_TRUE(spinUntil([&] { return tab.tokenField()->text() == "tok"; })); // read off the GUI thread
    slow->hold();

    // Saving: the GUI thread runs on while the keychain has not answered.
    tab.tokenField()->setText(QStringLiteral("tok-2"));
    // setText does not emit textEdited in Qt, so it is sent by hand to make the controller see the
    // draft.
    emit tab.tokenField()->textEdited(QStringLiteral("tok-2"));
    tab.saveButton()->click();
    // One waiting call means the save has reached the store and is blocked.
    ASSERT_TRUE(spinUntil([&] { return slow->waiting() == 1; }));
    EXPECT_TRUE(tab.account().isKeychainBusy());
    EXPECT_FALSE(tab.saveButton()->isEnabled());
    EXPECT_FALSE(tab.clearButton()->isEnabled());
    EXPECT_FALSE(tab.highSecurityToggle()->isEnabled());
    EXPECT_TRUE(tab.keychainBusyLabel()->isVisible());
    EXPECT_EQ(tab.keychainBusyLabel()->text(), "Accès au trousseau en cours…");
    slow->release();
    ASSERT_TRUE(spinUntil([&] { return !tab.account().isKeychainBusy(); }));
    EXPECT_EQ(session->userToken(), "tok-2");
    EXPECT_TRUE(tab.saveButton()->isEnabled());
    EXPECT_FALSE(tab.keychainBusyLabel()->isVisible());

    // The high-security switch waits the same way, then the item has the new protection.
    slow->hold();
    // Clicking the toggle starts the protection change, which waits on the held store.
    tab.highSecurityToggle()->click();
    ASSERT_TRUE(spinUntil([&] { return slow->waiting() == 1; }));
    EXPECT_TRUE(tab.keychainBusyLabel()->isVisible());
    slow->release();
    ASSERT_TRUE(spinUntil([&] { return !tab.account().isKeychainBusy(); }));
    EXPECT_EQ(slow->memory.peek(KeychainStore::tokenService, KeychainStore::tokenAccount)->protection,
              SecretProtection::UserPresence);

    // Signing out leaves the signed-in row at once; the item goes once the keychain answers.
    slow->hold();
    // Signing out is held at the store like the save above.
    tab.signOutButton()->click();
    // The row changes at once, while the keychain removal is still pending.
    EXPECT_TRUE(tab.pairCodeField()->isVisible());
    EXPECT_FALSE(session->isAuthenticated());
    slow->release();
    ASSERT_TRUE(spinUntil([&] { return !tab.account().isKeychainBusy(); }));
    EXPECT_FALSE(slow->memory.peek(KeychainStore::tokenService, KeychainStore::tokenAccount).has_value());
}

TEST_F(GeneralSettingsTest, Screenshots) {
    // Signed-out shot with the quit confirmation suppressed and permission granted, then a
    // signed-in shot without permission and with the local-alias status.
    defaults->setBool(GeneralSettingsController::kSuppressQuitConfirmationKey, true);
    session->setGlobalShortcutStatusMessage(DoubleCommandMonitor::globalStatus());
    session->setGlobalShortcutPermissionGranted(true);
    {
        GeneralSettingsTab tab(*session);
        tab.resize(560, 1000);
        // Captured without calling show.
        saveScreenshot(&tab, QStringLiteral("settings-general-signed-out"));
    }
    runTask(session->setToken(QStringLiteral("tok")));
    session->setGlobalShortcutPermissionGranted(false);
    session->setGlobalShortcutStatusMessage(DoubleCommandMonitor::localWithAliasStatus());
    GeneralSettingsTab tab(*session);
    tab.resize(560, 1000);
    tab.show();
    // Waits for the asynchronous token load; the result is not asserted.
    spinUntil([&] { return !tab.tokenField()->text().isEmpty(); });
    saveScreenshot(&tab, QStringLiteral("settings-general-signed-in"));
}
