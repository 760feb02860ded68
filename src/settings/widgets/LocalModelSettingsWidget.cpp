/*
 * Runs the settings page for a local LLM server: a scrolling form whose sections cover turning it
 * on, server status, endpoint, default model, model catalogue, installation and a test inference.
 * build() creates the controls once; refresh() then redraws them from the controller and the
 * shared AppSession. It runs on the controller's changed signal, on the session's endpoint, model
 * and enabled signals, and once from the constructor. Edits flow the other way: fields write
 * straight into AppSession, and buttons start controller tasks through detachTask. ProgressLogView
 * shows the tail of the controller's progress log by appending only new lines, and two such views
 * follow the same log. Catalogue and component rows are rebuilt only when a signature of what they
 * show changes, and tellOutcomes compares saved flags with the current state so each finished
 * operation is announced once.
 */
#include "settings/widgets/LocalModelSettingsWidget.h"

#include "platform/Tasks.h"
#include "platform/widgets/Accessibility.h"

#include "platform/Localization.h"
#include "platform/widgets/ElidedLabel.h"
#include "platform/widgets/MenuButtons.h"
#include "platform/widgets/PlainText.h"
#include "platform/widgets/SymbolIcon.h"
#include "session/AppSession.h"
#include "settings/LocalModelPicker.h"
#include "settings/LocalModelSettings.h"
#include "settings/widgets/SettingsForm.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Builds a small, wrapped, plain-text label at 85% of the default size, so a 13 pt font becomes
// 11.05 pt. The role is stored as the dynamic property "role". Role "error" gets a red text
// colour; any other role gets the palette's placeholder colour.
QLabel* caption(const QString& text, const char* role = "secondary") {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText); // health, hints and errors can carry the server's words
    label->setWordWrap(true);
    label->setProperty("role", role);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    QPalette palette = label->palette();
    if (qstrcmp(role, "error") == 0)
        palette.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
    else
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

// A range of 0 to 0 makes QProgressBar show a busy indicator instead of a percentage. That is why
// it needs no text.
QProgressBar* spinner() {
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(36, 8);
    return bar;
}

// A titled section of the form: header, content, optional footer.
QVBoxLayout* section(QVBoxLayout* page, const QString& title, QLabel* footer = nullptr) {
    auto* header = new QLabel(title);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    page->addWidget(header);
    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    auto* body = new QVBoxLayout(frame);
    body->setSpacing(6);
    page->addWidget(frame);
    if (footer)
        page->addWidget(footer);
    page->addSpacing(10);
    return body;
}

// Ok gives green, Down gives red, and every other kind gives grey. The 4 px radius turns the 8×8
// status label into a circle.
QString dotStyle(LocalModelSettingsController::HealthStatus::Kind kind) {
    using Kind = LocalModelSettingsController::HealthStatus::Kind;
    const char* colour = kind == Kind::Ok ? "#2ea043" : kind == Kind::Down ? "#d7261e" : "#8b8b8b";
    return QStringLiteral("background: %1; border-radius: 4px;").arg(colour);
}

} // namespace

// keepLines_ is the most lines the view ever holds; follow() trims to it.
ProgressLogView::ProgressLogView(int keepLines, int maxHeight, QWidget* parent)
    : QPlainTextEdit(parent)
    , keepLines_(keepLines) {
    setReadOnly(true); // commands' output, plain text, selectable
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The view keeps no copy of what it dropped, and trims itself (the document's
    // block limit would lay out the block it removes).
    document()->setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Wrapped anywhere, as a terminal does: progress output may run for thousands of
    // characters without a space, which costs a search for a word boundary per line
    // in the other modes.
    setWordWrapMode(QTextOption::WrapAnywhere);
    // The style hint lets font matching fall back to any fixed-pitch family when no family named
    // "monospace" exists.
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(8);
    setFont(font);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(0,0,0,38); border: none; "
                                 "border-radius: 4px; padding: 6px; }"));
    // Always as high as its limit: a view that grew with its lines would lay the
    // whole tab out again for a burst.
    setFixedHeight(maxHeight);
}

// Every line the view inserts passes through here. The kMaxShownChars limit therefore applies both
// to full redraws and to incremental appends.
QString ProgressLogView::shown(const QString& line) {
    return ProgressLog::lastCharacters(line, kMaxShownChars);
}

// epoch_, appended_ and shown_ record the log's epoch, its total appended count at the last call,
// and how many lines the document holds. Example with keepLines_ 50, a log of 200 lines and
// appended going from 1000 to 1003: wanted 50, fresh 3. The three lines are appended (shown_
// becomes 53), then the first three are dropped (shown_ returns to 50). A jump of 80 gives fresh
// 80 > 50, so the view is redrawn from the last 50 lines.
void ProgressLogView::follow(const ProgressLog& log) {
    const QStringList& lines = log.lines();
    const qsizetype wanted = qMin<qsizetype>(lines.size(), keepLines_);
    // The difference is unsigned and capped at lines.size()+1. A log that moved on by more lines
    // than it holds therefore yields fresh > wanted even when wanted equals lines.size(). The cap
    // also keeps the cast in range.
    const qsizetype fresh =
        static_cast<qsizetype>(qMin<quint64>(log.appended() - appended_, lines.size() + 1));
    if (log.epoch() != epoch_ || log.appended() < appended_ || fresh > wanted || shown_ + fresh < wanted) {
        // Emptied, or moved on by more than this view shows: drawn again from its lines.
        clear();
        // Reset before appending so the first line gets no leading line feed, since appendLines
        // adds one only when shown_ > 0.
        shown_ = 0;
        appendLines(lines.mid(lines.size() - wanted));
        shown_ = wanted;
    } else if (fresh > 0) {
        appendLines(lines.mid(lines.size() - fresh));
        shown_ += fresh;
    }
    if (shown_ > wanted) {
        // The log dropped lines (its line or size limit).
        dropFirstLines(static_cast<int>(shown_ - wanted));
        shown_ = wanted;
    }
    epoch_ = log.epoch();
    appended_ = log.appended();
    // Scrolled to the bottom after every follow, so the newest line stays in view.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Puts a line feed between lines, and also before the first line when the document already holds
// lines. The whole burst is then inserted with a single cursor edit.
void ProgressLogView::appendLines(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    // One insertion for the whole burst.
    QString text;
    for (const QString& line : lines) {
        if (!text.isEmpty() || shown_ > 0)
            text += QLatin1Char('\n');
        text += shown(line);
    }
    QTextCursor end(document());
    end.beginEditBlock(); // where setting the position lays nothing out
    // characterCount()-1 is the position just before the document's closing paragraph separator,
    // which is the end of the visible text.
    end.setPosition(document()->characterCount() - 1);
    end.insertText(text);
    end.endEditBlock();
}

void ProgressLogView::dropFirstLines(int count) {
    // Positions are set inside an edit block, where the cursor lays nothing out.
    QTextCursor top(document());
    top.beginEditBlock();
    const QTextBlock keep = document()->findBlockByNumber(count);
    top.setPosition(keep.isValid() ? keep.position() : document()->characterCount() - 1,
                    QTextCursor::KeepAnchor);
    top.removeSelectedText();
    top.endEditBlock();
}

LocalModelSettingsWidget::LocalModelSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , controller_(new LocalModelSettingsController(this)) {
    build();
    connect(controller_, &LocalModelSettingsController::changed, this, &LocalModelSettingsWidget::refresh);
    // A burst of log lines is drawn once, when the event loop is back.
    connect(controller_, &LocalModelSettingsController::logAppended, this, [this] {
        // std::exchange returns the old flag. Only the first logAppended of a burst queues the
        // zero-delay timer, so 200 signals within one event-loop turn cause a single followLogs.
        if (std::exchange(logFollowQueued_, true))
            return;
        QTimer::singleShot(0, this, [this] {
            logFollowQueued_ = false;
            followLogs();
        });
    });
    AppSession& session = AppSession::shared();
    connect(&session, &AppSession::localLLMEndpointChanged, this, [this] {
        // A new endpoint is health-checked only while the page is visible; shown_ is kept by
        // showEvent and hideEvent.
        if (shown_)
            detachTask(controller_->checkHealth());
        refresh();
    });
    connect(&session, &AppSession::localLLMModelChanged, this, &LocalModelSettingsWidget::refresh);
    connect(&session, &AppSession::localLLMEnabledChanged, this, &LocalModelSettingsWidget::refresh);
    refresh();
}

LocalModelSettingsWidget::~LocalModelSettingsWidget() = default;

void LocalModelSettingsWidget::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes from the tab list to the page's first control (the area scrolls to
    // the control with the focus), never to the unnamed area itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(20, 20, 20, 20);
    scroll->setWidget(content);
    AppSession& session = AppSession::shared();

    // LLM local
    auto* general = section(page, loc("LLM local"));
    // Each toggle writes to the session. refresh() blocks this signal while it sets the box, so
    // the session's own value is never written back.
    enabled_ = new QCheckBox(loc("Activer le LLM local"));
    connect(enabled_, &QCheckBox::toggled, this,
            [](bool on) { AppSession::shared().setLocalLLMEnabled(on); });
    general->addWidget(enabled_);
    general->addWidget(
        caption(loc("Quand actif, le Mac traite les requêtes `llm_infer` envoyées par le backend et "
                    "renvoie la réponse du serveur local. Les conversations ne quittent pas ton Mac.")));

    // Statut
    auto* status = section(page, loc("Statut"));
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusDot_ = new QLabel;
    statusDot_->setFixedSize(8, 8);
    statusLabel_ = new QLabel;
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setWordWrap(true); // the server's own words may be long
    QFont medium = statusLabel_->font();
    medium.setWeight(QFont::Medium);
    statusLabel_->setFont(medium);
    statusSpinner_ = spinner();
    restart_ = new QPushButton(loc("Redémarrer"));
    // Buttons only start controller tasks. What the page then shows comes from the controller's
    // state as read in refresh().
    connect(restart_, &QPushButton::clicked, this, [this] { detachTask(controller_->restartServer()); });
    auto* retest = new QToolButton;
    retest->setIcon(paletteSymbolIcon(QStringLiteral("arrow.clockwise"), retest));
    retest->setAutoRaise(true);
    retest->setToolTip(loc("Re-tester"));
    retest->setAccessibleName(retest->toolTip());
    connect(retest, &QToolButton::clicked, this, [this] { detachTask(controller_->checkHealth()); });
    statusRow->addWidget(statusDot_);
    statusRow->addWidget(statusLabel_, 1);
    statusRow->addWidget(statusSpinner_);
    statusRow->addWidget(restart_);
    statusRow->addWidget(retest);
    status->addLayout(statusRow);
    restartBanner_ = caption(loc("Redémarrage en cours… le premier chargement du modèle prend 15-30s."));
    status->addWidget(restartBanner_);
    loadedModels_ = caption(QString());
    loadedModels_->setTextFormat(Qt::PlainText);
    status->addWidget(loadedModels_);

    // Endpoint
    auto* endpoint = section(page, loc("Endpoint"));
    endpoint_ = new QLineEdit;
    endpoint_->setPlaceholderText(QStringLiteral("http://127.0.0.1:8080/v1"));
    endpoint_->setAccessibleName(loc("Endpoint"));
    endpoint_->setText(session.localLLMEndpoint());
    // textEdited fires only for user edits, never for setText. refresh() can therefore set the
    // field without writing back into the session.
    connect(endpoint_, &QLineEdit::textEdited, this,
            [](const QString& text) { AppSession::shared().setLocalLLMEndpoint(text); });
    endpoint->addWidget(endpoint_);
    endpoint->addWidget(caption(loc("URL de base compatible OpenAI (sans `/chat/completions`).")));

    // Modèle par défaut
    ramFooter_ = caption(QString());
    auto* defaultModel = section(page, loc("Modèle par défaut"), ramFooter_);
    picker_ = new QToolButton;
    picker_->setPopupMode(QToolButton::InstantPopup);
    picker_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    picker_->setMenu(new QMenu(picker_));
    // The menu is refilled each time it opens, so row labels reflect the current downloads and the
    // machine's RAM. Each catalogue entry stores its model id as data for the keyboard chooser
    // below.
    connect(picker_->menu(), &QMenu::aboutToShow, this, [this] {
        QMenu* menu = picker_->menu();
        menu->clear();
        const auto models = controller_->catalogModels();
        for (const LocalLLMModel& model : models) {
            QAction* entry =
                menu->addAction(plainMenuText(ModelCatalogPicker::rowLabel(
                                    model, controller_->downloadedModelIds(), controller_->machineRamGB())),
                                this, [id = model.id] { AppSession::shared().setLocalLLMModel(id); });
            entry->setData(model.id);
        }
        menu->addSeparator();
        // The entry stores no data, so no model id ever matches it. Choosing it sets the model to
        // what customEntrySelection derives from the current selection and the catalogue.
        menu->addAction(loc("Autre (ID Hugging Face personnalisé)…"), this, [this] {
            AppSession& s = AppSession::shared();
            s.setLocalLLMModel(
                ModelCatalogPicker::customEntrySelection(s.localLLMModel(), controller_->catalogModels()));
        });
    });
    // Opened from the keyboard on the model chosen (the custom entry for an id of
    // one's own), which a reader says.
    openMenuWithEntryChosen(picker_, [](QMenu* menu) -> QAction* {
        const QString selection = AppSession::shared().localLLMModel();
        // Ends as the last action that is not a separator, which is the custom entry added after
        // the separator. A selection that matches no catalogue id therefore lands on it. An empty
        // selection chooses nothing.
        QAction* last = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator())
                continue;
            if (!selection.isEmpty() && action->data().toString() == selection)
                return action;
            last = action;
        }
        return selection.isEmpty() ? nullptr : last;
    });
    defaultModel->addWidget(picker_);
    customModel_ = new QLineEdit;
    customModel_->setPlaceholderText(QStringLiteral("org/model-MLX-4bit"));
    // Named after the menu entry that shows it.
    customModel_->setAccessibleName(loc("ID Hugging Face personnalisé"));
    // The free-form id goes straight to the session as typed. refresh() shows the field only when
    // the controller reports a custom model.
    connect(customModel_, &QLineEdit::textEdited, this,
            [](const QString& text) { AppSession::shared().setLocalLLMModel(text); });
    defaultModel->addWidget(customModel_);
    auto* applyRow = new QHBoxLayout;
    apply_ = new QPushButton(loc("Appliquer et redémarrer"));
    connect(apply_, &QPushButton::clicked, this, [this] { detachTask(controller_->applyModel()); });
    applySpinner_ = spinner();
    applyRow->addWidget(apply_);
    applyRow->addWidget(applySpinner_);
    applyRow->addStretch();
    defaultModel->addLayout(applyRow);
    modelHint_ = caption(QString());
    defaultModel->addWidget(modelHint_);

    // Catalogue de modèles
    auto* catalogue = section(
        page, loc("Catalogue de modèles"),
        caption(loc("Les modèles sont stockés dans ~/.cache/huggingface/hub. Le serveur charge à la volée "
                    "le modèle que l'app demande — aucun redémarrage à faire en changeant.")));
    catalogueRows_ = new QVBoxLayout;
    catalogueRows_->setSpacing(4);
    catalogue->addLayout(catalogueRows_);
    // Both log views follow the same progress log but keep different line counts and heights: the
    // download tail is 100 px high, the operation log 140 px.
    downloadLog_ = new ProgressLogView(LocalModelSettingsController::kDownloadLogTailLines, 100);
    catalogue->addWidget(downloadLog_);
    catalogueError_ = caption(QString(), "error");
    catalogueError_->setTextFormat(Qt::PlainText);
    catalogueError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    catalogue->addWidget(catalogueError_);

    // Installation
    auto* installation = section(
        page, loc("Installation"),
        caption(loc("Prérequis : Homebrew (https://brew.sh). Le reste (uv, mlx-lm, LaunchAgent) est géré "
                    "par ce bouton.")));
    componentRows_ = new QVBoxLayout;
    installation->addLayout(componentRows_);
    auto* installRow = new QHBoxLayout;
    install_ = new QPushButton;
    connect(install_, &QPushButton::clicked, this, [this] { detachTask(controller_->runInstall()); });
    installSpinner_ = spinner();
    auto* redetect = new QToolButton;
    redetect->setIcon(paletteSymbolIcon(QStringLiteral("arrow.clockwise"), redetect));
    redetect->setAutoRaise(true);
    redetect->setToolTip(loc("Re-détecter"));
    redetect->setAccessibleName(redetect->toolTip());
    connect(redetect, &QToolButton::clicked, this, [this] { detachTask(controller_->redetect()); });
    installRow->addWidget(install_);
    installRow->addWidget(installSpinner_);
    installRow->addStretch();
    installRow->addWidget(redetect);
    installation->addLayout(installRow);
    installError_ = caption(QString(), "error");
    installError_->setTextFormat(Qt::PlainText);
    installError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    installation->addWidget(installError_);
    installLog_ = new ProgressLogView(LocalModelSettingsController::kOperationLogLines, 140);
    installation->addWidget(installLog_);

    // Diagnostic
    auto* diagnostic = section(page, loc("Diagnostic"));
    auto* testRow = new QHBoxLayout;
    test_ = new QPushButton(loc("Tester l'inférence"));
    connect(test_, &QPushButton::clicked, this, [this] { detachTask(controller_->runTest()); });
    testSpinner_ = spinner();
    auto* logs = new QToolButton;
    logs->setText(loc("Ouvrir les logs"));
    logs->setAutoRaise(true);
    connect(logs, &QToolButton::clicked, this, [this] { detachTask(controller_->openLogs()); });
    testRow->addWidget(test_);
    testRow->addWidget(testSpinner_);
    testRow->addStretch();
    testRow->addWidget(logs);
    diagnostic->addLayout(testRow);
    testOutput_ = caption(QString());
    testOutput_->setTextFormat(Qt::PlainText);
    testOutput_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    diagnostic->addWidget(testOutput_);
    testError_ = caption(QString(), "error");
    testError_->setTextFormat(Qt::PlainText);
    testError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    diagnostic->addWidget(testError_);
    page->addStretch();
}

void LocalModelSettingsWidget::refresh() {
    const LocalModelSettingsController& c = *controller_;
    const AppSession& session = AppSession::shared();
    // Blocks toggled while the box is synced. Without it, the programmatic setChecked would call
    // setLocalLLMEnabled again with the session's own value.
    const QSignalBlocker blockEnabled(enabled_);
    enabled_->setChecked(session.localLLMEnabled());

    statusDot_->setStyleSheet(dotStyle(c.healthStatus().kind()));
    statusLabel_->setText(c.healthLabel());
    statusSpinner_->setVisible(c.spinnerInStatusRow());
    restart_->setEnabled(c.canRestart());
    restartBanner_->setVisible(c.isRestarting());
    loadedModels_->setVisible(!c.availableModels().isEmpty());
    loadedModels_->setText(loc("Modèles chargés") + "\n" + c.availableModels().join('\n'));

    // Set only on a difference, because setText moves the cursor to the end and clears undo.
    // Typing writes the session, which emits localLLMEndpointChanged and calls refresh, and the
    // equal text then leaves the field alone.
    if (endpoint_->text() != session.localLLMEndpoint())
        endpoint_->setText(session.localLLMEndpoint());

    const QString selection = session.localLLMModel();
    picker_->setText(plainMenuText(
        ModelCatalogPicker::currentModelTitle(selection, c.catalogModels()) + "\n" +
        ModelCatalogPicker::currentModelSubtitle(selection, c.catalogModels(), c.downloadedModelIds())));
    customModel_->setVisible(c.isCustomModel());
    if (customModel_->text() != selection)
        customModel_->setText(selection);
    apply_->setEnabled(c.canApply());
    applySpinner_->setVisible(c.isApplying());
    modelHint_->setText(c.modelHint());
    ramFooter_->setText(c.ramFooter());

    // Cheap when nothing changed, since a matching signature returns early. refresh() runs on
    // every controller change.
    rebuildCatalogue();
    downloadLog_->setVisible(c.showsDownloadLog());
    const auto errorLine = c.catalogErrorLine();
    ScreenReader::showMessage(catalogueError_, errorLine);

    rebuildComponents();
    install_->setText(c.installButtonTitle());
    install_->setEnabled(c.canInstall());
    installSpinner_->setVisible(c.isInstalling());
    ScreenReader::showMessage(installError_, c.installError());
    installLog_->setVisible(!c.progressLog().isEmpty());
    followLogs();

    test_->setEnabled(c.canTest());
    testSpinner_->setVisible(c.isTesting());
    testOutput_->setVisible(c.testOutput().has_value());
    // The full texts are kept here. fitDiagnosticTexts cuts them to the line limits, and
    // tellOutcomes compares them to decide what to announce.
    testOutputText_ = c.testOutput().value_or(QString());
    testError_->setVisible(c.testError().has_value());
    testErrorText_ = c.testError().value_or(QString());
    fitDiagnosticTexts();
    tellOutcomes();

    // dialogOpen_ keeps repeated refreshes from stacking a second dialog while one is open.
    if (c.pendingDeleteModel() && !dialogOpen_)
        presentDeleteDialog();
}

// Each was* field holds the state seen at the end of the previous call. An operation is therefore
// announced only on the call where it moves from running to finished.
void LocalModelSettingsWidget::tellOutcomes() {
    const LocalModelSettingsController& c = *controller_;
    // The test inference's answer or error, once each, as the screen shows it.
    const QString test = testOutputText_ + QLatin1Char('\n') + testErrorText_;
    if (test != toldTest_) {
        toldTest_ = test;
        if (!testOutputText_.isEmpty())
            ScreenReader::tell(test_, testOutput_->text());
        if (!testErrorText_.isEmpty())
            ScreenReader::tell(test_, testError_->text());
    }
    // An operation that ended well: the last line of its log, or the model's row
    // marked downloaded. One that failed is told by its error.
    const bool failed = c.installError().has_value();
    // Empty when there is no log, so an operation that produced no lines is announced with an
    // empty message.
    const QString lastLine = c.progressLog().isEmpty() ? QString() : c.progressLog().lines().constLast();
    if (wasInstalling_ && !c.isInstalling() && !failed)
        ScreenReader::tell(install_, lastLine);
    if (wasDeleting_ && !c.deletingId() && !failed)
        ScreenReader::tell(install_, lastLine);
    // The download is told only if it stopped and its id now appears among the downloaded ids. The
    // name is the catalogue display name when the id is listed, otherwise the id itself.
    if (wasDownloading_ && !c.downloadingId() && !failed &&
        c.downloadedModelIds().contains(*wasDownloading_)) {
        QString name = *wasDownloading_;
        for (const LocalLLMModel& model : c.catalogModels())
            if (model.id == name)
                name = model.displayName;
        ScreenReader::tell(install_, name + loc(" · téléchargé"));
    }
    wasInstalling_ = c.isInstalling();
    wasDeleting_ = c.deletingId().has_value();
    wasDownloading_ = c.downloadingId();
}

// Each view keeps its own epoch and count, so each catches up on the shared log on its own terms.
void LocalModelSettingsWidget::followLogs() {
    downloadLog_->follow(controller_->progressLog());
    installLog_->follow(controller_->progressLog());
}

// The signature covers the actions-enabled flag, the RAM and each model's id, control kind and
// name. A download moving a row from DownloadButton to Downloading changes it, but a new log line
// does not.
void LocalModelSettingsWidget::rebuildCatalogue() {
    const LocalModelSettingsController& c = *controller_;
    // Rows are rebuilt only when what they show changes, not for every log line.
    QString signature = QString::number(c.rowActionsEnabled()) + QString::number(c.machineRamGB());
    for (const LocalLLMModel& model : c.catalogModels())
        signature += model.id + QString::number(static_cast<int>(c.rowControl(model))) + model.displayName;
    if (signature == catalogueSignature_)
        return;
    catalogueSignature_ = signature;
    // takeAt removes every item, and delete frees only the layout item. The row widget goes
    // through deleteLater.
    while (QLayoutItem* item = catalogueRows_->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide(); // gone at once, deleted once the event loop is back
            item->widget()->deleteLater();
        }
        delete item;
    }
    for (const LocalLLMModel& model : c.catalogModels()) {
        auto* row = new QWidget;
        row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        layout->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        auto* name = new QLabel(model.displayName);
        name->setTextFormat(Qt::PlainText);
        QFont medium = name->font();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        titleRow->addWidget(name);
        if (ModelCatalogPicker::exceedsRam(model, c.machineRamGB())) {
            auto* warning = new QLabel(loc("⚠︎ RAM"));
            warning->setStyleSheet(QStringLiteral("color: #e8890c;"));
            titleRow->addWidget(warning);
        }
        titleRow->addStretch();
        texts->addLayout(titleRow);
        auto* facts = caption(ModelCatalogPicker::factsLine(model));
        facts->setFont(QFont(QStringLiteral("monospace"), 8));
        texts->addWidget(facts);
        layout->addLayout(texts);
        layout->addStretch();
        // Downloaded rows get a check and a trash button, Downloading and Deleting rows a busy
        // indicator, and the rest a Télécharger button.
        switch (c.rowControl(model)) {
        case LocalModelSettingsController::RowControl::Downloaded: {
            auto* check = new QLabel;
            SettingsForm::setSymbol(check, QStringLiteral("checkmark.circle.fill"), 16,
                                    SettingsForm::Role::Green);
            auto* trash = new QToolButton;
            SettingsForm::setRole(trash, SettingsForm::Role::Red, QPalette::ButtonText);
            trash->setIcon(paletteSymbolIcon(QStringLiteral("trash"), trash));
            trash->setAutoRaise(true);
            trash->setToolTip(loc("Supprimer les poids du cache"));
            trash->setAccessibleName(trash->toolTip() + QStringLiteral(" ") + model.displayName);
            trash->setEnabled(c.rowActionsEnabled());
            // The model is captured by value, so the handler keeps its own copy whatever the
            // catalogue becomes.
            connect(trash, &QToolButton::clicked, this, [this, model] { controller_->requestDelete(model); });
            layout->addWidget(check);
            layout->addWidget(trash);
            break;
        }
        case LocalModelSettingsController::RowControl::Downloading:
        case LocalModelSettingsController::RowControl::Deleting:
            layout->addWidget(spinner());
            break;
        case LocalModelSettingsController::RowControl::DownloadButton: {
            auto* button = new QPushButton(loc("Télécharger"));
            // Fourteen buttons of the same text: each says its model to screen readers.
            button->setAccessibleName(button->text() + QStringLiteral(" ") + model.displayName);
            button->setEnabled(c.rowActionsEnabled());
            connect(button, &QPushButton::clicked, this,
                    [this, model] { detachTask(controller_->download(model)); });
            layout->addWidget(button);
            break;
        }
        }
        catalogueRows_->addWidget(row);
    }
}

// Rebuilds only when a component's id, label, installed flag or detail changes. Because of the
// isEmpty test, an empty list never takes the early return.
void LocalModelSettingsWidget::rebuildComponents() {
    const auto components = controller_->installStatus().components;
    QString signature;
    for (const auto& component : components)
        signature += component.id + component.label + QString::number(component.installed) +
                     component.detail.value_or(QString());
    if (signature == componentsSignature_ && !signature.isEmpty())
        return;
    componentsSignature_ = signature;
    while (QLayoutItem* item = componentRows_->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide(); // gone at once, deleted once the event loop is back
            item->widget()->deleteLater();
        }
        delete item;
    }
    for (const auto& component : components) {
        auto* row = new QWidget;
        row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* icon = new QLabel;
        if (component.installed)
            SettingsForm::setSymbol(icon, QStringLiteral("checkmark.circle.fill"), 16,
                                    SettingsForm::Role::Green);
        else
            SettingsForm::setSymbol(icon, QStringLiteral("xmark.circle.fill"), 16, SettingsForm::Role::Red);
        auto* label = new QLabel(component.label);
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(icon);
        layout->addWidget(label);
        layout->addStretch();
        if (component.detail) {
            // Given stretch 1, so the detail takes the space left in the row, as ElidedLabel's
            // name suggests.
            auto* detail = new ElidedLabel(*component.detail);
            SettingsForm::setRole(detail, SettingsForm::Role::Tertiary);
            detail->setFont(QFont(QStringLiteral("monospace"), 8));
            layout->addWidget(detail, 1);
        }
        componentRows_->addWidget(row);
    }
}

// open() shows the box window-modal without blocking, and WA_DeleteOnClose frees it once closed.
// The outcome arrives through finished.
void LocalModelSettingsWidget::presentDeleteDialog() {
    dialogOpen_ = true;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(controller_->deleteDialogTitle());
    box->setTextFormat(Qt::PlainText);
    box->setText(controller_->deleteDialogTitle());
    box->setInformativeText(
        loc("Les poids seront retirés du cache Hugging Face. Tu pourras re-télécharger à tout "
            "moment, mais compte 2-20 min selon la taille."));
    QPushButton* remove = box->addButton(controller_->deleteButtonTitle(), QMessageBox::DestructiveRole);
    // The dialog opens on "Annuler": a Space or a Return pressed by habit keeps the
    // weights, which take minutes to download again.
    QPushButton* cancel = box->addButton(loc("Annuler"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Only a click on remove confirms. Escape, closing the window and Annuler all land on
    // cancelDelete.
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        dialogOpen_ = false;
        if (box->clickedButton() == remove)
            detachTask(controller_->confirmDelete());
        else
            controller_->cancelDelete();
    });
    box->open();
}

// Returns the text unchanged when it fits in maxLines wrapped lines. Otherwise it returns the
// first maxLines lines with the last one ending in an ellipsis. Layout stops as soon as maxLines+1
// lines exist. Example: maxLines 3 and a text that wraps into 5 lines gives 4 collected lines, 3
// kept, and the third trimmed, given "…" and elided to the width. An empty text or a width of zero
// or less returns as is.
QString limitToLines(const QString& text, const QFont& font, int width, int maxLines) {
    if (text.isEmpty() || width <= 0)
        return text;
    const QFontMetrics metrics(font);
    QStringList lines;
    // Line feeds of the text end lines too; each paragraph wraps at the width.
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        // An empty paragraph, such as two line feeds in a row, still takes one line of the limit.
        if (paragraph.isEmpty()) {
            lines.append(QString());
            if (lines.size() > maxLines)
                break;
            continue;
        }
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // Fixing the width ends the line. textStart and textLength then give the slice of the
            // paragraph that fits.
            line.setLineWidth(width);
            lines.append(paragraph.mid(line.textStart(), line.textLength()));
            if (lines.size() > maxLines)
                break;
        }
        layout.endLayout();
        if (lines.size() > maxLines)
            break;
    }
    if (lines.size() <= maxLines)
        return text;
    lines = lines.mid(0, maxLines);
    // The last line kept ends with an ellipsis, within the width.
    QString& last = lines.last();
    last = metrics.elidedText(last.trimmed() + QStringLiteral("…"), Qt::ElideRight, width);
    // Makes sure the cut is always marked, whatever elidedText returns for this width.
    if (!last.endsWith(QStringLiteral("…")))
        last += QStringLiteral("…");
    return lines.join(QLatin1Char('\n'));
}

// Before the first layout a label's contents width can be 0; the page width minus 60 stands in
// until then. This runs from refresh and on every resize, because the wrapping depends on the
// width.
void LocalModelSettingsWidget::fitDiagnosticTexts() {
    const int outputWidth = testOutput_->contentsRect().width();
    const int errorWidth = testError_->contentsRect().width();
    testOutput_->setText(limitToLines(testOutputText_, testOutput_->font(),
                                      outputWidth > 0 ? outputWidth : width() - 60, kTestOutputLines));
    testError_->setText(limitToLines(testErrorText_, testError_->font(),
                                     errorWidth > 0 ? errorWidth : width() - 60, kTestErrorLines));
}

void LocalModelSettingsWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitDiagnosticTexts();
}

// shown_ gates the health check that follows an endpoint change. onShown starts the controller's
// work for a visible page.
void LocalModelSettingsWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    shown_ = true;
    detachTask(controller_->onShown());
}

// Clears shown_ before telling the controller, so an endpoint change while hidden starts no health
// check.
void LocalModelSettingsWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    shown_ = false;
    controller_->onHidden();
}
