/*
 * Shows the chosen model as a small rounded pill and offers the models in a menu that opens above
 * it, by mouse or keyboard. ProviderPickerModel supplies the pill's symbol and label and the menu
 * entries, and carries out a choice. The menu is rebuilt from scratch whenever the catalogue
 * changes and each time it opens. The set of downloaded local models is read off the GUI thread;
 * when it arrives different, the menu is rebuilt again, even while it is open.
 */
#include "app/widgets/ProviderPicker.h"

#include "platform/Tasks.h"

#include "app/CloudCatalog.h"
#include "app/widgets/MessageBubble.h"
#include "app/widgets/ShellAccessibility.h"
#include "localllm/LocalLLMCatalog.h"
#include "platform/widgets/Accessibility.h"
#include "platform/widgets/MenuButtons.h"
#include "platform/widgets/PlainText.h"
#include "platform/widgets/SymbolIcon.h"
#include "session/AppSession.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWidgetAction>
#include <QtConcurrent>

ProviderPicker::ProviderPicker(AppSession& session, CloudCatalog& catalog, QWidget* parent)
    : QFrame(parent)
    , session_(session)
    , catalog_(catalog)
    , model_(session, catalog) {
    setObjectName(QStringLiteral("pill"));
    setCursor(Qt::PointingHandCursor);
    // A menu button for the keyboard and screen readers too: Space or Return opens it.
    setFocusPolicy(Qt::StrongFocus);
    // Installing the shell's factory gives this widget its menu-button role for readers.
    ShellAccessibility::install(nullptr);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The fill is the text colour at 8% opacity, written with three decimals (0.080), so it
    // follows a light or dark palette.
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.08f);
    setStyleSheet(QStringLiteral("#pill { background: rgba(%1, %2, %3, %4); border-radius: 8px; }")
                      .arg(fill.red())
                      .arg(fill.green())
                      .arg(fill.blue())
                      .arg(fill.alphaF(), 0, 'f', 3));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 5, 8, 5);
    row->setSpacing(4);
    symbol_ = new QLabel(this);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText); // a model's name is never markup
    QFont font = text_->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    text_->setFont(font);
    const QColor secondary = palette().color(QPalette::WindowText).lighter(140);
    QPalette textColours = text_->palette();
    textColours.setColor(QPalette::WindowText, secondary);
    text_->setPalette(textColours);
    chevron_ = new QLabel(this);
    setLabelSymbol(chevron_, QStringLiteral("chevron.up.chevron.down"), 8, secondarySymbolColor);
    row->addWidget(symbol_);
    row->addWidget(text_);
    row->addWidget(chevron_);

    menu_ = new QMenu(this);
    chooseEntriesWithSpace(menu_);
    // The menu shows the downloaded set known so far at once, then asks for a fresh one; a
    // different result rebuilds it in place.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        rebuildMenu();
        reloadDownloadedModels();
    });
    // A catalogue change can alter both the chosen model's label and the list of choices.
    connect(&catalog_, &CloudCatalog::providersChanged, this, [this] {
        updatePill();
        rebuildMenu();
    });
    connect(&session_, &AppSession::providerChanged, this, &ProviderPicker::updatePill);
    connect(&session_, &AppSession::selectedCloudModelChanged, this, &ProviderPicker::updatePill);
    connect(&session_, &AppSession::selectedLocalModelChanged, this, &ProviderPicker::updatePill);
    updatePill();
    rebuildMenu();
}

QString ProviderPicker::pillText() const {
    return label_;
}

QMenu* ProviderPicker::menu() {
    rebuildMenu();
    return menu_;
}

void ProviderPicker::updatePill() {
    setLabelSymbol(symbol_, model_.pillSymbol(), 10,
                   [](const QPalette& palette) { return palette.color(QPalette::WindowText).lighter(140); });
    // A long name (the catalogue's, a cache folder's) must not push the input bar away.
    label_ = model_.pillLabel();
    // Elides at kMaxLabelWidth (160 px). The tooltip appears only when text was cut, while readers
    // always get the whole label.
    const QString shown = text_->fontMetrics().elidedText(label_, Qt::ElideRight, kMaxLabelWidth);
    text_->setText(shown);
    setToolTip(shown == label_ ? QString() : plainToolTip(label_));
    setAccessibleName(label_);
    adjustSize();
}

void ProviderPicker::rebuildMenu() {
    // clear() drops the previous actions with their connections, so a rebuild never leaves
    // duplicate triggers.
    menu_->clear();
    for (const PickerEntry& entry : model_.menuEntries(downloaded_)) {
        switch (entry.kind) {
        case PickerEntry::Kind::Section:
            menu_->addSection(plainMenuText(entry.title));
            continue;
        case PickerEntry::Kind::Divider:
            menu_->addSeparator();
            continue;
        default:
            break;
        }
        QString text = plainMenuText(entry.title);
        if (!entry.subtitle.isEmpty())
            text += QLatin1Char('\t') + plainMenuText(entry.subtitle);
        QAction* action =
            menu_->addAction(paletteSymbolIcon(entry.symbol, menu_, QPalette::WindowText), text);
        // The entry is copied into the lambda, so it still holds after the list it came from is
        // gone.
        connect(action, &QAction::triggered, this, [this, entry] { model_.choose(entry); });
    }
}

void ProviderPicker::reloadDownloadedModels() {
    // The model cache is read off the GUI thread; the menu follows when it changed.
    auto* watcher = new QFutureWatcher<QSet<QString>>(this);
    connect(watcher, &QFutureWatcher<QSet<QString>>::finished, this, [this, watcher] {
        const QSet<QString> ids = watcher->result();
        watcher->deleteLater();
        // An unchanged set skips the rebuild, so an open menu is not cleared under the pointer for
        // nothing.
        if (ids == downloaded_)
            return;
        downloaded_ = ids;
        rebuildMenu();
    });
    watcher->setFuture(QtConcurrent::run([] { return LocalLLMCatalog::downloadedIds(); }));
}

void ProviderPicker::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    reloadDownloadedModels();
    // The catalogue refresh runs detached; its providersChanged signal updates the pill and menu
    // when it lands.
    detachTask(catalog_.refreshIfStale());
}

void ProviderPicker::mouseReleaseEvent(QMouseEvent* event) {
    // A release outside the pill, as after dragging off it, or with another button, does not open
    // the menu.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) {
        QFrame::mouseReleaseEvent(event);
        return;
    }
    openMenu(false);
}

void ProviderPicker::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down: // as the other menu buttons
        openMenu(true);
        return;
    default:
        QFrame::keyPressEvent(event);
    }
}

void ProviderPicker::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (hasFocus()) {
        QPainter painter(this);
        // The ring's radius of 8 matches the stylesheet's rounded corners.
        paintFocusRing(painter, QRectF(rect()), palette(), 8);
    }
}

void ProviderPicker::openMenu(bool fromKeyboard) {
    // The menu's bottom edge meets the pill's top, so it opens upward from the input bar.
    menu_->popup(mapToGlobal(QPoint(0, 0)) - QPoint(0, menu_->sizeHint().height()));
    // Opened from the keyboard, the first choice is under the arrows at once.
    if (fromKeyboard) {
        for (QAction* action : menu_->actions()) {
            // Sections and dividers are separator actions, so the first choosable model gets the
            // highlight.
            if (action->isEnabled() && !action->isSeparator()) {
                menu_->setActiveAction(action);
                break;
            }
        }
    }
}
