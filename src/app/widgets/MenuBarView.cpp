/*
 * Builds the popover's content: a header row with the title and a bridge status dot, a two-segment
 * mode switch, and the new-discussion, recent-discussions, settings and quit buttons, then a
 * divider, and under them one screen chosen from the session's mode and voice mode. The screens
 * come from the ShellScreens factories, and showScreenForMode swaps them, destroying the old one
 * later. refreshHeader follows the session's mode and the bridge's status, and refreshRecents
 * rebuilds the recents menu each time its model changes; each show of the view asks that model to
 * load again. The buttons act through the shared session, the app commands and the onQuit
 * callback.
 */
#include "app/widgets/MenuBarView.h"

#include "platform/Tasks.h"

#include "app/AppCommands.h"
#include "app/ChatViewModel.h"
#include "app/PopoverHeader.h"
#include "platform/Characters.h"
#include "platform/Localization.h"
#include "platform/widgets/Accessibility.h"
#include "platform/widgets/MenuButtons.h"
#include "platform/widgets/PlainText.h"
#include "platform/widgets/SymbolIcon.h"
#include "session/AppSession.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Makes a flat button with a 16-pixel icon whose tooltip and accessible name are both `help`;
// callers that pass an empty help set the accessible name themselves afterwards.
QToolButton* iconButton(const QString& symbol, const QString& help) {
    auto* button = new QToolButton;
    button->setIcon(paletteSymbolIcon(symbol, button));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setToolTip(help);
    button->setAccessibleName(help); // what a screen reader says of an icon
    return button;
}

// A message of the backend can be a whole error page: only its beginning is
// shown, as written.
QString boundedToolTip(const QString& text) {
    // For example, a 1000-character error page shows its first 400 characters followed by an
    // ellipsis; a text that Characters::left returns whole is shown without one.
    constexpr qsizetype kMaxChars = 400;
    const QString shown = Characters::left(text, kMaxChars);
    return plainToolTip(shown.size() < text.size() ? shown + QStringLiteral("…") : shown);
}

// Maps the colour names given by PopoverHeader::bridgeDot to fixed colours; any other name, an
// empty one included, gives grey.
QColor dotColour(const QString& role) {
    if (role == QLatin1String("blue"))
        return QColor(0x0a, 0x84, 0xff);
    if (role == QLatin1String("red"))
        return QColor(0xd7, 0x26, 0x1e);
    if (role == QLatin1String("green"))
        return QColor(0x2e, 0xa0, 0x43);
    return QColor(0x8b, 0x8b, 0x8b);
}

} // namespace

// recents_ is a child of this view, so it lives exactly as long as the view does.
MenuBarView::MenuBarView(ShellScreens screens, QWidget* parent)
    : QWidget(parent)
    , screens_(std::move(screens))
    , recents_(new RecentsMenuModel(this)) {
    // body_ stacks the header, the divider and the current mode screen, which is added last with a
    // stretch of 1 so it takes all the remaining height.
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(0);

    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Ombrix"));
    QFont font = title->font();
    // The title is 15% larger than the default font.
    font.setPointSizeF(font.pointSizeF() * 1.15);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    dot_ = new QLabel;
    // Six pixels square, with the 3-pixel radius set in refreshHeader, so the dot is drawn as a
    // circle.
    dot_->setFixedSize(6, 6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(title);
    titleRow->addWidget(dot_);
    row->addLayout(titleRow);
    row->addStretch();

    // Mode switch: microphone first, chat second.
    auto* switcher = new QFrame;
    switcher->setObjectName(QStringLiteral("modeSwitch"));
    // The #modeSwitch selector keeps the grey backdrop on the frame alone; the checked segment
    // takes the palette's base colour, so it reads as the selected one.
    switcher->setStyleSheet(
        QStringLiteral("#modeSwitch { background: rgba(128,128,128,40); border-radius: 8px; }"
                       "QToolButton { border: none; border-radius: 6px; padding: 2px 6px; }"
                       "QToolButton:checked { background: palette(base); }"
                       "QToolButton:focus { border: 2px solid palette(highlight); }"));
    auto* switchRow = new QHBoxLayout(switcher);
    switchRow->setContentsMargins(2, 2, 2, 2);
    switchRow->setSpacing(2);
    // The segments get no tooltip, only the accessible names set just below.
    microphone_ = iconButton(QStringLiteral("mic.fill"), QString());
    chat_ = iconButton(QStringLiteral("text.bubble.fill"), QString());
    microphone_->setAccessibleName(loc("Micro"));
    chat_->setAccessibleName(loc("Chat"));
    // The two segments are not put in an exclusive group: which one is checked comes from
    // refreshHeader, which reads the session's mode on each modeChanged.
    for (QToolButton* segment : {microphone_, chat_}) {
        segment->setCheckable(true);
        segment->setAutoRaise(false);
        segment->setFixedSize(28, 22);
        switchRow->addWidget(segment);
    }
    // A click only asks the shared session for the new mode; the header and the screen then follow
    // through the modeChanged connection made below.
    connect(microphone_, &QToolButton::clicked, this, [] { AppSession::shared().setMode(Mode::Microphone); });
    connect(chat_, &QToolButton::clicked, this, [] { AppSession::shared().setMode(Mode::Chat); });
    row->addWidget(switcher);

    // The button is enabled only in the modes PopoverHeader allows, and the click checks that
    // again before it acts.
    newDiscussion_ = iconButton(QStringLiteral("square.and.pencil"), loc("Nouvelle discussion (⌘N)"));
    connect(newDiscussion_, &QToolButton::clicked, this, [] {
        // The chat screen's own road: a reply still pending is abandoned too.
        if (PopoverHeader::newDiscussionEnabled(AppSession::shared().mode()))
            ChatViewModel::newConversation(AppSession::shared());
    });
    // Its Control+N belongs to the chat screen, the only screen where it acts: a
    // second shortcut on the same key would make Qt fire neither.
    row->addWidget(newDiscussion_);

    // The menu opens on press, and its drop-down arrow is hidden so the button looks like the
    // other icons.
    recentsButton_ = iconButton(QStringLiteral("clock.arrow.circlepath"), loc("Discussions récentes"));
    recentsButton_->setPopupMode(QToolButton::InstantPopup);
    recentsButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    recentsButton_->setMenu(new QMenu(recentsButton_));
    // Opened from the keyboard on its first line, which a reader says; a line that
    // only tells something ("Aucune discussion récente") is reached and said too.
    openMenuWithEntryChosen(recentsButton_);
    letDisabledEntriesBeReached(recentsButton_->menu());
    row->addWidget(recentsButton_);

    auto* settings = iconButton(QStringLiteral("gearshape"), loc("Réglages"));
    connect(settings, &QToolButton::clicked, this,
            [] { AppCommands::openSettingsWindow(SettingsTab::General); });
    // Control+Comma clicks the button, so the shortcut and a click take the same path.
    auto* settingsShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    connect(settingsShortcut, &QShortcut::activated, settings, &QToolButton::click);
    row->addWidget(settings);

    auto* quit = iconButton(QStringLiteral("power"), loc("Quitter Ombrix"));
    // While onQuit is unset, the button and Control+Q do nothing.
    connect(quit, &QToolButton::clicked, this, [this] {
        if (onQuit)
            onQuit();
    });
    // Control+Q also goes through the button's click.
    auto* quitShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Q")), this);
    connect(quitShortcut, &QShortcut::activated, quit, &QToolButton::click);
    row->addWidget(quit);
    // The icon buttons' own focus is faint: a ring of the palette's highlight.
    header->setStyleSheet(focusRingStyle(QStringLiteral("QToolButton")));
    body_->addWidget(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,100);"));
    body_->addWidget(divider);

    // A mode change refreshes both the header and the screen, a voice-mode change only the screen,
    // and a bridge status change only the header; the three calls at the end put the view in step
    // before any signal arrives.
    AppSession& session = AppSession::shared();
    connect(&session, &AppSession::modeChanged, this, [this] {
        refreshHeader();
        showScreenForMode();
    });
    connect(&session, &AppSession::voiceModeChanged, this, &MenuBarView::showScreenForMode);
    connect(&BridgeService::shared(), &BridgeService::statusChanged, this, &MenuBarView::refreshHeader);
    connect(recents_, &RecentsMenuModel::changed, this, &MenuBarView::refreshRecents);
    refreshHeader();
    refreshRecents();
    showScreenForMode();
}

// The dot's opacity becomes the colour's alpha, written as #AARRGGBB so the style sheet keeps it;
// the accessible name is cut at 400 characters without an ellipsis.
void MenuBarView::refreshHeader() {
    const auto dot = PopoverHeader::bridgeDot(BridgeService::shared().status());
    QColor colour = dotColour(dot.colour);
    colour.setAlphaF(static_cast<float>(dot.opacity));
    dot_->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 3px;").arg(colour.name(QColor::HexArgb)));
    dot_->setToolTip(boundedToolTip(dot.help));
    dot_->setAccessibleName(Characters::left(dot.help, 400));
    const Mode mode = AppSession::shared().mode();
    microphone_->setChecked(mode == Mode::Microphone);
    chat_->setChecked(mode == Mode::Chat);
    const bool enabled = PopoverHeader::newDiscussionEnabled(mode);
    newDiscussion_->setEnabled(enabled);
}

// The menu is cleared and built again from the model's entries on each change. A placeholder line
// is added disabled, and each opening entry captures its entry by value, so it still opens the
// right discussion after the model has changed.
void MenuBarView::refreshRecents() {
    QMenu* menu = recentsButton_->menu();
    menu->clear();
    for (const auto& entry : recents_->entries()) {
        switch (entry.kind) {
        case RecentsMenuModel::Entry::Kind::Placeholder:
            menu->addAction(plainMenuText(entry.label))->setEnabled(false);
            break;
        case RecentsMenuModel::Entry::Kind::Separator:
            menu->addSeparator();
            break;
        case RecentsMenuModel::Entry::Kind::Discussion:
        case RecentsMenuModel::Entry::Kind::OpenAll:
            menu->addAction(plainMenuText(entry.label), this, [this, entry] { recents_->open(entry); });
            break;
        }
    }
}

// Key 0 is the chat screen, 1 the realtime voice screen, and 2 any other voice mode, served by the
// push-to-talk factory. The same key with a screen already in place returns at once, so repeated
// signals rebuild nothing.
void MenuBarView::showScreenForMode() {
    const AppSession& session = AppSession::shared();
    const int key = session.mode() == Mode::Chat ? 0 : session.voiceMode() == VoiceMode::Realtime ? 1 : 2;
    if (key == contentKey_ && content_)
        return;
    contentKey_ = key;
    // The old screen is hidden at once but destroyed only when control is back in the event loop,
    // so a screen that caused the change from one of its own handlers is not deleted while it is
    // still running.
    if (content_) {
        content_->hide();
        content_->deleteLater();
        content_ = nullptr;
    }
    const ShellScreens::Factory& factory = key == 0   ? screens_.chat
                                           : key == 1 ? screens_.realtime
                                                      : screens_.pushToTalk;
    // A factory left empty gets a blank widget, so content_ is never null after this point.
    content_ = factory ? factory() : new QWidget;
    body_->addWidget(content_, 1);
}

// Each show starts a fresh load of the recents without waiting for it; the menu is redrawn when
// the model emits changed.
void MenuBarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    detachTask(recents_->load());
}
