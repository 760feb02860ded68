/*
 * Builds the bridge settings page: an enable toggle with a hint, a connection block, and a list of
 * shared folders with add and remove controls. The connection block shows the status, the task
 * count, the time since the last activity and the last error. Every value comes from a
 * BridgeSettingsController. Its changed signal repaints the page through refresh(), while
 * foldersChanged recreates the folder rows from scratch. A one-second timer keeps the elapsed-time
 * text current. Adding folders opens Qt's own directory dialog with its views switched to
 * multi-selection, and the chosen paths go to the controller as a detached task.
 */
#include "settings/widgets/BridgeSettingsTab.h"

#include "bridge/BookmarkStore.h"
#include "platform/Localization.h"
#include "platform/Tasks.h"
#include "platform/widgets/Accessibility.h"
#include "platform/widgets/PlainText.h"
#include "platform/widgets/SymbolIcon.h"
#include "session/AppSession.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QListView>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>

using SettingsForm::caption;
using SettingsForm::Role;

namespace {

// Maps each status tint to the form's colour role; a value outside the enum falls back to gray.
QColor tintColor(StatusTint tint) {
    switch (tint) {
    case StatusTint::Orange:
        return SettingsForm::colorOf(Role::Orange);
    case StatusTint::Red:
        return SettingsForm::colorOf(Role::Red);
    case StatusTint::Gray:
        return SettingsForm::colorOf(Role::Gray);
    case StatusTint::Green:
        return SettingsForm::colorOf(Role::Green);
    }
    return SettingsForm::colorOf(Role::Gray);
}

// A caption row: a secondary label on the left, a value in equal-width digits on
// the right.
QWidget* valueRow(const QString& title, QLabel** value) {
    // The value label is handed back through the out-parameter so the caller can update its text,
    // while the returned row lets it hide the whole line.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(caption(title));
    layout->addStretch(1);
    *value = caption(QString(), Role::Primary);
    (*value)->setWordWrap(false);
    // The desktop's sans fonts (DejaVu, Noto, Cantarell) draw digits of equal width.
    layout->addWidget(*value);
    return row;
}

// The other platform's 12-point texts sit just under its 13-point body text: here,
// the body size in medium weight.
QFont mediumFont(const QFont& base) {
    // Only the weight changes; the size and family stay those of the base font.
    QFont font = base;
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

// The dot shows the tint as a pixmap; the label is forced to plain text so that status strings are
// never read as markup.
BridgeStatusRowWidget::BridgeStatusRowWidget(QWidget* parent)
    : QWidget(parent)
    , dot_(new QLabel(this))
    , label_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(dot_, 0, Qt::AlignVCenter);
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(mediumFont(label_->font()));
    layout->addWidget(label_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
}

// Records the tint in tint_ besides painting the dot and setting the label.
void BridgeStatusRowWidget::show(const BridgeStatusRow& row) {
    tint_ = row.tint;
    dot_->setPixmap(SettingsForm::dot(tintColor(row.tint)));
    label_->setText(row.label);
}

BridgeSettingsTab::BridgeSettingsTab(AppSession& session, BookmarkStore& bookmarks, BridgeService& bridge,
                                     QWidget* parent)
    : QWidget(parent)
    , controller_(session, bookmarks, bridge) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* page = nullptr;
    outer->addWidget(SettingsForm::makePage(this, &page));

    // 1. Bridge local
    QVBoxLayout* bridgeSection = SettingsForm::addSection(page, loc("Bridge local"));
    toggle_ = new QCheckBox(loc("Activer le pont local"));
    bridgeSection->addWidget(toggle_);
    hint_ = caption(QString());
    bridgeSection->addWidget(hint_);
    // refreshing_ is set while refresh() calls setChecked, so that programmatic change is not sent
    // back to the controller as a user choice.
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_)
            controller_.setBridgeEnabled(on);
    });

    // 2. Connexion
    QVBoxLayout* connection = SettingsForm::addSection(page, loc("Connexion"));
    statusRow_ = new BridgeStatusRowWidget;
    connection->addWidget(statusRow_);
    tasksRow_ = valueRow(loc("Tâches exécutées"), &tasksValue_);
    connection->addWidget(tasksRow_);
    lastActivityRow_ = valueRow(loc("Dernière activité"), &lastActivityValue_);
    connection->addWidget(lastActivityRow_);
    lastError_ = caption(QString(), Role::Red);
    connection->addWidget(lastError_);

    // 3. Dossiers partagés
    QVBoxLayout* folders =
        SettingsForm::addSection(page, loc("Dossiers partagés"), BridgeSettingsController::footer());
    empty_ = caption(BridgeSettingsController::emptyText());
    folders->addWidget(empty_);
    foldersLayout_ = new QVBoxLayout;
    foldersLayout_->setSpacing(0);
    folders->addLayout(foldersLayout_);
    addButton_ = new QPushButton(loc("Ajouter un dossier…"));
    addButton_->setIcon(paletteSymbolIcon(QStringLiteral("plus"), addButton_));
    addButton_->setFlat(true);
    addButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    folders->addWidget(addButton_);
    addError_ = caption(QString(), Role::Red);
    folders->addWidget(addError_);
    connect(addButton_, &QPushButton::clicked, this, &BridgeSettingsTab::pickFolder);

    page->addStretch(1);
    // changed repaints every value, foldersChanged only the folder rows, so ordinary updates don't
    // recreate those widgets.
    connect(&controller_, &BridgeSettingsController::changed, this, &BridgeSettingsTab::refresh);
    connect(&controller_, &BridgeSettingsController::foldersChanged, this,
            &BridgeSettingsTab::rebuildFolders);
    // The elapsed time keeps counting while shown.
    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, this, &BridgeSettingsTab::refreshElapsed);
    ticker_.start();
    // Folder rows first, then values, so the page matches the controller from the start.
    rebuildFolders();
    refresh();
}

void BridgeSettingsTab::refresh() {
    // Several setters below emit signals; the flag marks them as coming from here, not from the
    // user.
    refreshing_ = true;
    toggle_->setChecked(controller_.bridgeEnabled());
    toggle_->setEnabled(controller_.toggleEnabled());
    hint_->setText(controller_.hint());
    statusRow_->show(controller_.statusRow());
    const auto tasks = controller_.tasksServedText();
    // The task row is hidden when the controller has no count to show.
    tasksRow_->setVisible(tasks.has_value());
    tasksValue_->setText(tasks.value_or(QString()));
    refreshElapsed();
    const auto error = controller_.lastErrorMessage();
    lastError_->setVisible(error.has_value());
    lastError_->setText(error.value_or(QString()));
    ScreenReader::showMessage(addError_, controller_.addError());
    refreshing_ = false;
}

void BridgeSettingsTab::refreshElapsed() {
    // The row is hidden until a task has run; its old text stays but is not visible. On each tick
    // the elapsed time is measured against the current UTC clock.
    const auto last = controller_.lastTaskAt();
    lastActivityRow_->setVisible(last.has_value());
    if (last)
        lastActivityValue_->setText(
            BridgeSettingsController::elapsedText(*last, QDateTime::currentDateTimeUtc()));
}

void BridgeSettingsTab::rebuildFolders() {
    // Deleting each row widget also takes it out of foldersLayout_ and deletes its children and
    // their connections.
    for (QWidget* row : folderRows_)
        delete row;
    folderRows_.clear();
    const auto rows = controller_.folders();
    empty_->setVisible(rows.isEmpty());
    for (const auto& folder : rows) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        auto* icon = new QLabel;
        SettingsForm::setSymbol(icon, QStringLiteral("folder"), 16, Role::Secondary);
        layout->addWidget(icon);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* name = new QLabel(folder.name);
        name->setTextFormat(Qt::PlainText);
        name->setFont(mediumFont(name->font()));
        column->addWidget(name);
        auto* path = caption(QString(), Role::Tertiary);
        path->setWordWrap(false);
        // Long paths are shortened in the middle to fit 360 pixels, keeping their start and end;
        // the tooltip shows the whole path.
        path->setText(path->fontMetrics().elidedText(folder.path, Qt::ElideMiddle, 360));
        path->setToolTip(plainToolTip(folder.path));
        path->setObjectName(QStringLiteral("path"));
        column->addWidget(path);
        layout->addLayout(column, 1);
        auto* remove = new QToolButton;
        remove->setAutoRaise(true);
        SettingsForm::setRole(remove, Role::Red, QPalette::ButtonText);
        remove->setIcon(paletteSymbolIcon(QStringLiteral("minus.circle.fill"), remove));
        remove->setToolTip(loc("Retirer"));
        // The folder name is added so that assistive tools can tell each remove button apart.
        remove->setAccessibleName(remove->toolTip() + QStringLiteral(" ") + folder.name);
        layout->addWidget(remove);
        // The folder is captured by id, not by row index, so the click removes this folder even if
        // the list changed in the meantime.
        const QUuid id = folder.id;
        connect(remove, &QToolButton::clicked, this, [this, id] { controller_.removeFolder(id); });
        foldersLayout_->addWidget(row);
        folderRows_.append(row);
    }
}

QFileDialog* BridgeSettingsTab::pickFolder() {
    // The controller is told first, before the dialog appears, and an earlier chooser still held
    // in chooser_ is scheduled for deletion.
    controller_.beginAddingFolders();
    if (chooser_)
        chooser_->deleteLater();
    auto* dialog = new QFileDialog(this, loc("Sélectionne les dossiers que le bridge peut parcourir"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt's own dialog is needed because the selection change below reaches into its child views,
    // which a native dialog does not have.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setLabelText(QFileDialog::Accept, loc("Ajouter"));
    dialog->setDirectory(QDir::homePath());
    // Qt's dialog chooses one folder in this mode; its views can select several.
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
        if (qobject_cast<QListView*>(view) || qobject_cast<QTreeView*>(view))
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    connect(dialog, &QFileDialog::accepted, this,
            [this, dialog] { detachTask(controller_.addFolders(dialog->selectedFiles())); });
    chooser_ = dialog;
    // open() shows the dialog window-modal and returns at once; the result arrives through
    // accepted.
    dialog->open();
    return dialog;
}
