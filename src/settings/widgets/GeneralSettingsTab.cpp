/*
 * Builds the general settings page in eight titled sections: pairing and sign-out, a manual token,
 * security, a global shortcut, voice mode, transcription, audio output and the reply voice.
 * buildAccount() and buildSummonAndVoice() create the widgets once. User actions go to
 * GeneralSettingsController (account_), VoiceSettingsController (voice_) or straight to
 * AppSession, and the asynchronous ones run as detached tasks. Both controllers' changed signals
 * call refresh(), which rewrites every widget from their state while refreshing_ is set, so that
 * checkboxes don't echo back. The stored token draft is requested the first time the page is
 * shown.
 */
#include "settings/widgets/GeneralSettingsTab.h"

#include "platform/Tasks.h"

#include "platform/Localization.h"
#include "platform/widgets/Accessibility.h"
#include "platform/widgets/SymbolIcon.h"
#include "session/AppSession.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <QCoro/QCoroTask>

using SettingsForm::caption;
using SettingsForm::Role;

namespace {

// Runs a task to its end without anyone awaiting it; failures are the task's own.
QPushButton* redButton(const QString& text) {
    auto* button = new QPushButton(text);
    // Only the button's text colour takes the red role.
    SettingsForm::setRole(button, Role::Red, QPalette::ButtonText);
    return button;
}

QProgressBar* smallProgress() {
    auto* progress = new QProgressBar;
    // A 0..0 range turns the bar into an endless busy indicator; no percentage is shown.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(28, 8);
    return progress;
}

QLabel* symbolLabel(const QString& symbol, int size, Role role) {
    auto* label = new QLabel;
    SettingsForm::setSymbol(label, symbol, size, role);
    return label;
}

void setComboValue(QComboBox* combo, const QVariant& value) {
    // Leaves the current choice as it is when no item carries the value.
    const int index = combo->findData(value);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

} // namespace

// account_ and voice_ both wrap the same session, and a change reported by either leads to the
// same full refresh().
GeneralSettingsTab::GeneralSettingsTab(AppSession& session, QWidget* parent)
    : QWidget(parent)
    , session_(session)
    , account_(session)
    , voice_(session) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* page = nullptr;
    outer->addWidget(SettingsForm::makePage(this, &page));
    buildAccount(page);
    buildSummonAndVoice(page);
    page->addStretch(1);
    connect(&account_, &GeneralSettingsController::changed, this, &GeneralSettingsTab::refresh);
    connect(&voice_, &VoiceSettingsController::changed, this, &GeneralSettingsTab::refresh);
    refresh();
}

void GeneralSettingsTab::buildAccount(QVBoxLayout* page) {
    // 1. Appairage
    QVBoxLayout* pairing = SettingsForm::addSection(page, loc("Appairage"), QString(), &pairingFooter_);
    // Both the signed-in row and the signed-out rows are built here; refresh() shows exactly one
    // of them, according to isAuthenticated().
    signedInRow_ = new QWidget;
    {
        auto* row = new QHBoxLayout(signedInRow_);
        row->setContentsMargins(0, 0, 0, 0);
        auto* check = symbolLabel(QStringLiteral("checkmark.circle.fill"), 20, Role::Green);
        row->addWidget(check);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* title = new QLabel(loc("Appairé"));
        QFont font = title->font();
        font.setWeight(QFont::Medium);
        title->setFont(font);
        column->addWidget(title);
        emailLabel_ = caption(QString());
        column->addWidget(emailLabel_);
        row->addLayout(column);
        row->addStretch(1);
        signOutButton_ = redButton(loc("Se déconnecter"));
        row->addWidget(signOutButton_);
    }
    pairing->addWidget(signedInRow_);
    signedOutRows_ = new QWidget;
    {
        auto* rows = new QVBoxLayout(signedOutRows_);
        rows->setContentsMargins(0, 0, 0, 0);
        pairCodeField_ = new QLineEdit;
        pairCodeField_->setPlaceholderText(loc("Code à 8 caractères"));
        // The placeholder doubles as the accessible name, since the field has no visible label.
        pairCodeField_->setAccessibleName(pairCodeField_->placeholderText());
        rows->addWidget(pairCodeField_);
        auto* row = new QHBoxLayout;
        pairButton_ = new QPushButton(loc("Appairer"));
        pairButton_->setDefault(true);
        row->addWidget(pairButton_);
        pairProgress_ = smallProgress();
        row->addWidget(pairProgress_);
        pairErrorLabel_ = caption(QString(), Role::Red);
        // Caps the error text at two lines plus 2 pixels, so a long message does not make the row
        // taller.
        pairErrorLabel_->setMaximumHeight(pairErrorLabel_->fontMetrics().lineSpacing() * 2 + 2);
        row->addWidget(pairErrorLabel_, 1);
        row->addStretch(0);
        rows->addLayout(row);
    }
    pairing->addWidget(signedOutRows_);
    connect(signOutButton_, &QPushButton::clicked, this, [this] { detachTask(account_.signOut()); });
    // textEdited fires only for user typing, not for refresh()'s setText, so the controller never
    // receives its own value back as an edit.
    connect(pairCodeField_, &QLineEdit::textEdited, &account_, &GeneralSettingsController::setPairCode);
    // canClaim() is checked again because Return in the field fires even while the button is
    // disabled.
    auto claim = [this] {
        if (account_.canClaim())
            detachTask(account_.claimPairingCode());
    };
    connect(pairButton_, &QPushButton::clicked, this, claim);
    connect(pairCodeField_, &QLineEdit::returnPressed, this, claim);

    // 2. Jeton manuel (avancé)
    QVBoxLayout* token =
        SettingsForm::addSection(page, loc("Jeton manuel (avancé)"),
                                 loc("Si tu préfères : colle un X-User-Token déjà émis par le backend."));
    {
        auto* row = new QHBoxLayout;
        auto* tokenLabel = new QLabel(QStringLiteral("X-User-Token"));
        row->addWidget(tokenLabel);
        tokenField_ = new QLineEdit;
        // The buddy links the label to the field for keyboard focus and assistive tools.
        tokenLabel->setBuddy(tokenField_);
        // Password echo keeps the pasted token hidden on screen.
        tokenField_->setEchoMode(QLineEdit::Password);
        row->addWidget(tokenField_, 1);
        token->addLayout(row);
    }
    {
        auto* row = new QHBoxLayout;
        saveButton_ = new QPushButton(loc("Enregistrer"));
        row->addWidget(saveButton_);
        savedLabel_ = new QWidget;
        auto* saved = new QHBoxLayout(savedLabel_);
        saved->setContentsMargins(0, 0, 0, 0);
        saved->setSpacing(4);
        saved->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), 14, Role::Green));
        saved->addWidget(caption(loc("Enregistré"), Role::Green));
        row->addWidget(savedLabel_);
        row->addStretch(1);
        clearButton_ = redButton(loc("Effacer"));
        row->addWidget(clearButton_);
        token->addLayout(row);
        tokenErrorLabel_ = caption(QString(), Role::Red);
        token->addWidget(tokenErrorLabel_);
    }
    // As with the pair code, only user edits update the draft.
    connect(tokenField_, &QLineEdit::textEdited, &account_, &GeneralSettingsController::setTokenDraft);
    connect(saveButton_, &QPushButton::clicked, this, [this] { detachTask(account_.saveToken()); });
    connect(clearButton_, &QPushButton::clicked, this, [this] { detachTask(account_.clearToken()); });

    // 3. Sécurité
    QVBoxLayout* security = SettingsForm::addSection(page, loc("Sécurité"));
    highSecurityToggle_ = new QCheckBox(loc("Mode haute sécurité"));
    security->addWidget(highSecurityToggle_);
    security->addWidget(caption(loc(
        "Exige Touch ID / Apple Watch / mot de passe Mac à chaque lecture du jeton depuis le Trousseau.")));
    securityErrorLabel_ = caption(QString(), Role::Red);
    security->addWidget(securityErrorLabel_);
    keychainBusyLabel_ = caption(GeneralSettingsController::keychainBusyText());
    security->addWidget(keychainBusyLabel_);
    quitRow_ = new QWidget;
    {
        auto* column = new QVBoxLayout(quitRow_);
        column->setContentsMargins(0, 0, 0, 0);
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        column->addWidget(line);
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(loc("Confirmation avant de quitter désactivée.")));
        row->addStretch(1);
        reenableButton_ = new QPushButton(loc("Réactiver"));
        QFont font = reenableButton_->font();
        // The reactivate button is drawn at 85 % of the default font size, like the permission
        // button below.
        font.setPointSizeF(font.pointSizeF() * 0.85);
        reenableButton_->setFont(font);
        row->addWidget(reenableButton_);
        column->addLayout(row);
    }
    security->addWidget(quitRow_);
    // Guarded because refresh() sets this box; only a user click changes the security mode, and it
    // does so as a detached task.
    connect(highSecurityToggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_)
            detachTask(account_.setHighSecurity(on));
    });
    connect(reenableButton_, &QPushButton::clicked, &account_,
            &GeneralSettingsController::reenableQuitConfirmation);
}

void GeneralSettingsTab::buildSummonAndVoice(QVBoxLayout* page) {
    // 4. Raccourci global
    QVBoxLayout* summon = SettingsForm::addSection(page, loc("Raccourci global"));
    doubleCommandToggle_ = new QCheckBox(loc("Double ⌘"));
    summon->addWidget(doubleCommandToggle_);
    auto* form = new QFormLayout;
    summonBehaviorPicker_ = new QComboBox;
    // Each entry stores the enum's integer as item data, which setComboValue() and the activated
    // handler map back to the enum.
    for (SummonBehavior value : allCases<SummonBehavior>())
        summonBehaviorPicker_->addItem(label(value), int(value));
    form->addRow(loc("Au double ⌘"), summonBehaviorPicker_);
    fallbackPicker_ = new QComboBox;
    for (SummonFallbackShortcut value : allCases<SummonFallbackShortcut>())
        fallbackPicker_->addItem(label(value), int(value));
    form->addRow(loc("Alias global de secours"), fallbackPicker_);
    summon->addLayout(form);
    summonExplanation_ = caption(QString());
    summon->addWidget(summonExplanation_);
    permissionButton_ = new QPushButton(loc("Demander l'autorisation…"));
    QFont small = permissionButton_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    permissionButton_->setFont(small);
    permissionButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    summon->addWidget(permissionButton_);
    summonStatus_ = caption(QString());
    summon->addWidget(summonStatus_);
    // toggled also fires for refresh()'s setChecked, hence the guard. The combo boxes below use
    // activated, which fires only on a user choice, so they need none.
    connect(doubleCommandToggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_)
            session_.setDoubleCommandEnabled(on);
    });
    // The item data holds the enum's integer, converted back before it is stored in the session.
    connect(summonBehaviorPicker_, &QComboBox::activated, this, [this](int index) {
        session_.setSummonBehavior(SummonBehavior(summonBehaviorPicker_->itemData(index).toInt()));
    });
    connect(fallbackPicker_, &QComboBox::activated, this, [this](int index) {
        session_.setSummonFallbackShortcut(SummonFallbackShortcut(fallbackPicker_->itemData(index).toInt()));
    });
    connect(permissionButton_, &QPushButton::clicked, &voice_, &VoiceSettingsController::requestPermission);

    // 5. Mode vocal
    QVBoxLayout* mode = SettingsForm::addSection(page, loc("Mode vocal"));
    voiceModePicker_ = new SegmentedPicker;
    for (VoiceMode value : allCases<VoiceMode>())
        voiceModePicker_->addItem(label(value), int(value));
    mode->addWidget(voiceModePicker_);
    voiceModeDescription_ = caption(QString());
    mode->addWidget(voiceModeDescription_);
    connect(voiceModePicker_, &SegmentedPicker::valueChosen, this,
            [this](const QVariant& value) { session_.setVoiceMode(VoiceMode(value.toInt())); });

    // 6. Transcription
    QVBoxLayout* transcription = SettingsForm::addSection(page, loc("Transcription"));
    transcriptionToggle_ = new QCheckBox(loc("Transcription Whisper"));
    transcription->addWidget(transcriptionToggle_);
    transcription->addWidget(caption(VoiceSettingsController::transcriptionHint()));
    connect(transcriptionToggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_)
            session_.setWhisperTranscription(on);
    });

    // 7. Sortie audio (push-to-talk)
    QVBoxLayout* output = SettingsForm::addSection(page, loc("Sortie audio (push-to-talk)"));
    audioOutputPicker_ = new SegmentedPicker;
    for (AudioOutput value : allCases<AudioOutput>())
        audioOutputPicker_->addItem(label(value), int(value));
    output->addWidget(audioOutputPicker_);
    audioOutputDescription_ = caption(QString());
    output->addWidget(audioOutputDescription_);
    connect(audioOutputPicker_, &SegmentedPicker::valueChosen, this,
            [this](const QVariant& value) { session_.setAudioOutput(AudioOutput(value.toInt())); });

    // 8. Voix de la réponse
    QVBoxLayout* voiceSection = SettingsForm::addSection(page, loc("Voix de la réponse"));
    auto* row = new QHBoxLayout;
    auto* voiceLabel = new QLabel(loc("Voix"));
    row->addWidget(voiceLabel);
    voicePicker_ = new QComboBox;
    voiceLabel->setBuddy(voicePicker_);
    row->addWidget(voicePicker_, 1);
    // Page 0 holds the preview button and page 1 a busy bar; refresh() switches to the bar while a
    // preview loads.
    previewFace_ = new QStackedWidget;
    previewButton_ = new QToolButton;
    previewButton_->setAutoRaise(true);
    previewButton_->setIcon(paletteSymbolIcon(QStringLiteral("play.circle.fill"), previewButton_));
    previewButton_->setToolTip(loc("Écouter un échantillon"));
    previewButton_->setAccessibleName(previewButton_->toolTip());
    previewFace_->addWidget(previewButton_);
    previewFace_->addWidget(smallProgress());
    // The fixed size keeps the row from shifting when the page changes.
    previewFace_->setFixedSize(32, 24);
    row->addWidget(previewFace_);
    voiceSection->addLayout(row);
    voiceSection->addWidget(caption(VoiceSettingsController::voiceHint()));
    // Items carry voice identifiers as data, and the chosen one is stored in the session as text.
    connect(voicePicker_, &QComboBox::activated, this,
            [this](int index) { session_.setAudioVoice(voicePicker_->itemData(index).toString()); });
    // The preview plays the voice stored in the session at the moment of the click.
    connect(previewButton_, &QToolButton::clicked, this,
            [this] { detachTask(voice_.previewVoice(session_.audioVoice())); });
}

void GeneralSettingsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The draft is requested once, the first time the page is shown rather than when it is built,
    // so a page that is never opened causes no store read.
    if (!draftRequested_) {
        draftRequested_ = true;
        detachTask(account_.loadTokenDraft());
    }
}

void GeneralSettingsTab::refresh() {
    // Held for the whole body, so any checkbox changed here is ignored by its handler.
    refreshing_ = true;
    // Account
    const bool signedIn = account_.isAuthenticated();
    signedInRow_->setVisible(signedIn);
    signedOutRows_->setVisible(!signedIn);
    emailLabel_->setText(account_.signedInEmail());
    // Set only when different, so a field being typed in keeps its cursor and selection.
    if (pairCodeField_->text() != account_.pairCode())
        pairCodeField_->setText(account_.pairCode());
    // While pairing loads, the field is locked and the busy bar is shown.
    pairCodeField_->setEnabled(!account_.isPairingLoading());
    pairButton_->setEnabled(account_.canClaim());
    pairProgress_->setVisible(account_.isPairingLoading());
    ScreenReader::showMessage(pairErrorLabel_, account_.pairError());
    pairingFooter_->setText(signedIn ? GeneralSettingsController::pairingFooterSignedIn()
                                     : GeneralSettingsController::pairingFooterSignedOut());
    if (tokenField_->text() != account_.tokenDraft())
        tokenField_->setText(account_.tokenDraft());
    // "Enregistré" beside the button is heard as it appears.
    if (account_.savedFlash() && savedLabel_->isHidden() && isVisible())
        ScreenReader::tell(saveButton_, loc("Enregistré"));
    // The announcement above happens only on the change from hidden to shown and only while the
    // page is visible, so repeated refreshes don't repeat it.
    savedLabel_->setVisible(account_.savedFlash());
    // While the keychain answers, its controls wait and say so.
    const bool keychainBusy = account_.isKeychainBusy();
    saveButton_->setEnabled(!keychainBusy);
    clearButton_->setEnabled(!keychainBusy);
    signOutButton_->setEnabled(!keychainBusy);
    highSecurityToggle_->setEnabled(!keychainBusy);
    keychainBusyLabel_->setVisible(keychainBusy);
    ScreenReader::showMessage(tokenErrorLabel_, account_.tokenError());
    // Because of the refreshing_ guard, setting the box here never starts a new security change.
    highSecurityToggle_->setChecked(account_.highSecurityOn());
    ScreenReader::showMessage(securityErrorLabel_, account_.securityError());
    quitRow_->setVisible(account_.quitConfirmationSuppressed());

    // Summon
    doubleCommandToggle_->setChecked(session_.doubleCommandEnabled());
    setComboValue(summonBehaviorPicker_, int(session_.summonBehavior()));
    setComboValue(fallbackPicker_, int(session_.summonFallbackShortcut()));
    summonBehaviorPicker_->setEnabled(voice_.summonPickersEnabled());
    fallbackPicker_->setEnabled(voice_.summonPickersEnabled());
    summonExplanation_->setText(voice_.summonExplanation());
    // Orange when the shortcut needs a permission, which the button shown below lets the user
    // request.
    SettingsForm::setRole(summonExplanation_,
                          voice_.showsPermissionRequest() ? Role::Orange : Role::Secondary);
    permissionButton_->setVisible(voice_.showsPermissionRequest());
    summonStatus_->setText(voice_.summonStatusLine().value_or(QString()));
    summonStatus_->setVisible(voice_.summonStatusLine().has_value());

    // Voice
    voiceModePicker_->setCurrentValue(int(session_.voiceMode()));
    voiceModeDescription_->setText(voice_.voiceModeDescription());
    transcriptionToggle_->setChecked(session_.whisperTranscription());
    audioOutputPicker_->setCurrentValue(int(session_.audioOutput()));
    audioOutputPicker_->setEnabled(voice_.audioOutputEnabled());
    audioOutputDescription_->setText(voice_.audioOutputDescription());
    // Refilled only when its items change, so that an open list stays open.
    const auto items = voice_.voiceItems();
    // One text per item. For example, a first item A with value a, then B with value b after a
    // separator, gives ["A=a", "|B=b"], so any change in labels, values or separators changes the
    // signature.
    QStringList signature;
    for (const auto& item : items)
        signature << (item.separatorBefore ? QStringLiteral("|") : QString()) + item.label +
                         QLatin1Char('=') + item.value;
    if (signature != voiceItemsSignature_) {
        voiceItemsSignature_ = signature;
        // Clearing and refilling resets the selection, which the check below restores.
        voicePicker_->clear();
        for (const auto& item : items) {
            if (item.separatorBefore)
                voicePicker_->insertSeparator(voicePicker_->count());
            voicePicker_->addItem(item.label, item.value);
        }
    }
    // Reselects only when the shown data differs from the session's voice; a voice that no item
    // carries leaves the combo as it is.
    if (voicePicker_->currentData() != QVariant(session_.audioVoice()))
        setComboValue(voicePicker_, session_.audioVoice());
    // Page 1 is the busy bar, and the button is disabled too, so a second preview can't start
    // while one loads.
    previewFace_->setCurrentIndex(voice_.isPreviewLoading() ? 1 : 0);
    previewButton_->setEnabled(!voice_.isPreviewLoading());
    refreshing_ = false;
}
