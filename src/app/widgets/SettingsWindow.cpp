/*
 * Builds the settings window as a set of tabs whose pages are made only when first shown, each
 * from its factory in ShellScreens. The tab shown is kept in DefaultsStore: choosing a tab stores
 * its tag, and a change to the stored value from anywhere selects that tab. kOrder, the labels and
 * the factories must all list the tabs in the same order, since a tab's index picks from each.
 */
#include "app/widgets/SettingsWindow.h"

#include "app/widgets/ShellAccessibility.h"
#include "platform/DefaultsStore.h"
#include "platform/Localization.h"
#include "platform/widgets/SymbolIcon.h"

#include <QFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
constexpr SettingsTab kOrder[] = {SettingsTab::General, SettingsTab::Bridge, SettingsTab::Corvane,
                                  SettingsTab::LocalLlm};
}

SettingsWindow::SettingsWindow(ShellScreens screens, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , screens_(std::move(screens))
    , tabs_(new QTabWidget(this)) {
    setWindowTitle(loc("Réglages d’Ombrix"));
    ShellAccessibility::adoptTabBar(tabs_->tabBar());
    setMinimumSize(kMinimumSize);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    const struct {
        const char* label;
        const char* symbol;
    } items[] = {{"Général", "gearshape"},
                 {"Bridge local", "externaldrive.connected.to.line.below"},
                 {"Corvane", "lock.shield"},
                 {"LLM local", "cpu"}};
    for (const auto& item : items) {
        // A page is a named grouping for a reader: the first control reached on a new
        // page (from the tab list, or Ctrl+Tab inside the old page) is said within it.
        auto* holder = new QFrame;
        // The empty holder is named now so a reader can announce the page before its content is
        // built.
        holder->setAccessibleName(loc(item.label));
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        tabs_->addTab(holder,
                      paletteSymbolIcon(QString::fromLatin1(item.symbol), tabs_, QPalette::WindowText),
                      loc(item.label));
        built_.append(false);
    }
    selectStoredTab();
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index < 0 || index >= 4)
            return;
        // Storing only a differing tag leaves the store untouched when the choice matches it.
        ensureBuilt(index);
        const QString tag = settingsTabTag(kOrder[index]);
        if (DefaultsStore::shared().string(kSettingsInitialTabKey) != tag)
            DefaultsStore::shared().setString(kSettingsInitialTabKey, tag);
    });
    connect(&DefaultsStore::shared(), &DefaultsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kSettingsInitialTabKey))
            selectStoredTab();
    });
}

SettingsTab SettingsWindow::currentTab() const {
    const int index = tabs_->currentIndex();
    return index >= 0 && index < 4 ? kOrder[index] : SettingsTab::General;
}

void SettingsWindow::selectStoredTab() {
    const SettingsTab tab = storedSettingsTab();
    for (int i = 0; i < 4; ++i) {
        if (kOrder[i] == tab) {
            // Building before selecting means the page already has its content when it is shown.
            ensureBuilt(i);
            tabs_->setCurrentIndex(i);
        }
    }
}

void SettingsWindow::ensureBuilt(int index) {
    if (built_[index])
        return;
    // Marked built before the factory check, so a tab without a factory stays an empty page and is
    // not tried again.
    built_[index] = true;
    const ShellScreens::Factory factories[] = {screens_.generalTab, screens_.bridgeTab, screens_.corvaneTab,
                                               screens_.localLlmTab};
    if (!factories[index])
        return;
    tabs_->widget(index)->layout()->addWidget(factories[index]());
}

bool SettingsWindow::present() {
    // Re-reads the stored tab, so the window opens on the last one chosen.
    selectStoredTab();
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    // The result says whether the window actually became active.
    return isActiveWindow();
}
