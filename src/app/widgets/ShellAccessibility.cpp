#include "app/widgets/ShellAccessibility.h"

#include "app/widgets/TrayPopover.h"
#include "platform/widgets/Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

namespace {

constexpr const char* kWatched = "ombrixAccessibleWindow";

QList<QWidget*> shownPopovers() {
    QList<QWidget*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<TrayPopover*>(widget) && widget->isVisible())
            shown.append(widget);
    return shown;
}

// The application's children as Qt counts them (its windows but popups), then
// the popovers shown.
class ApplicationWithPopover : public QAccessibleApplication {
public:
    int childCount() const override {
        return QAccessibleApplication::childCount() + int(shownPopovers().size());
    }
    QAccessibleInterface* child(int index) const override {
        const int windows = QAccessibleApplication::childCount();
        if (index < windows)
            return QAccessibleApplication::child(index);
        return QAccessible::queryAccessibleInterface(shownPopovers().value(index - windows));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const int index = QAccessibleApplication::indexOfChild(child);
        if (index >= 0 || !child)
            return index;
        const qsizetype popover = shownPopovers().indexOf(qobject_cast<QWidget*>(child->object()));
        return popover < 0 ? -1 : QAccessibleApplication::childCount() + int(popover);
    }
};

// A tab of the bar: a page tab, selectable, selected when it is the current one.
class Tab : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    Tab(QTabBar* bar, int index)
        : bar_(bar)
        , index_(index) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    bool isValid() const override { return bar_ && index_ < bar_->count(); }
    QObject* object() const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        state.selectable = true;
        state.selected = bar_->currentIndex() == index_;
        state.focused = state.selected && bar_->hasFocus();
        state.disabled = !bar_->isTabEnabled(index_);
        return state;
    }
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect tab = bar_->tabRect(index_);
        return QRect(bar_->mapToGlobal(tab.topLeft()), tab.size());
    }
    QString text(QAccessible::Text type) const override {
        if (!isValid())
            return {};
        if (type == QAccessible::Name) {
            const QString name = bar_->accessibleTabName(index_);
            return name.isEmpty() ? bar_->tabText(index_).remove(QLatin1Char('&')) : name;
        }
        return type == QAccessible::Description ? bar_->tabToolTip(index_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(bar_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (isValid() && name == pressAction())
            bar_->setCurrentIndex(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    int index() const { return index_; }

private:
    QPointer<QTabBar> bar_;
    int index_;
};

class TabBar : public QAccessibleWidget {
public:
    explicit TabBar(QTabBar* bar)
        : QAccessibleWidget(bar, QAccessible::PageTabList) {}
    ~TabBar() override {
        for (QAccessible::Id id : std::as_const(tabs_))
            QAccessible::deleteAccessibleInterface(id);
    }
    QTabBar* bar() const { return static_cast<QTabBar*>(object()); }
    int childCount() const override { return bar()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= bar()->count())
            return nullptr;
        if (const QAccessible::Id id = tabs_.value(index))
            return QAccessible::accessibleInterface(id);
        auto* tab = new Tab(bar(), index);
        tabs_.insert(index, QAccessible::registerAccessibleInterface(tab));
        return tab;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || child->role() != QAccessible::PageTab || child->parent() != this)
            return -1;
        return static_cast<const Tab*>(child)->index();
    }
    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Name && bar()->currentIndex() >= 0)
            return bar()->tabText(bar()->currentIndex()).remove(QLatin1Char('&'));
        return QAccessibleWidget::text(type);
    }

private:
    mutable QHash<int, QAccessible::Id> tabs_;
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (object == qApp && qApp)
        return new ApplicationWithPopover;
    // The popover and the Settings window are windows for a reader (a plain widget
    // would be a filler, and a box inside it the outermost frame).
    if ((className == QLatin1String("TrayPopover") || className == QLatin1String("SettingsWindow")) &&
        object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    // The chat's provider picker is a button that opens a menu.
    if (className == QLatin1String("ProviderPicker") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::ButtonMenu);
    // The pages of a tab widget: a grouping without a name, which a reader passes
    // over (the page inside it says its name), not an unnamed "layered pane".
    if (className == QLatin1String("QStackedWidget") && object->isWidgetType() &&
        qobject_cast<QTabWidget*>(object->parent()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    if (className == QLatin1String("QTabBar") && object->isWidgetType())
        return new TabBar(static_cast<QTabBar*>(object));
    return nullptr;
}

// A popup takes its focus before it is the active window, when Qt tells no reader:
// once shown (the first time or again), where its focus is is told.
void tellFocus(QWidget* popover) {
    QWidget* focus = popover->focusWidget();
    if (!popover->isVisible() || !focus || focus != QApplication::focusWidget())
        return;
    QAccessibleEvent event(focus, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

class Watcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
            if (event->type() == QEvent::Show) {
                // A new child of the application for the readers' cache.
                QAccessibleEvent added(watched, QAccessible::ObjectCreated);
                QAccessible::updateAccessibility(&added);
            }
            QAccessible::State active;
            active.active = true;
            QAccessibleStateChangeEvent changed(watched, active);
            QAccessible::updateAccessibility(&changed);
            if (event->type() == QEvent::Show)
                QTimer::singleShot(0, this,
                                   [popover = static_cast<QWidget*>(watched)] { tellFocus(popover); });
        }
        return false;
    }
};

} // namespace

void ShellAccessibility::install(QWidget* popover) {
    ScreenReader::installFocusRules();
    QAccessible::installFactory(factory);
    // An interface made for the application before the factory was there is dropped.
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    if (application && !dynamic_cast<ApplicationWithPopover*>(application)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(application));
        QAccessible::queryAccessibleInterface(qApp);
    }
    if (popover && !popover->property(kWatched).toBool()) {
        popover->setProperty(kWatched, true);
        popover->installEventFilter(new Watcher(popover));
    }
}

void ShellAccessibility::adoptTabBar(QTabBar* tabs) {
    install(nullptr);
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(tabs);
    if (made && !dynamic_cast<TabBar*>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}
