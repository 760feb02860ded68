#include "app/widgets/ShellAccessibility.h"

#include "app/widgets/TrayPopover.h"
#include "platform/widgets/Accessibility.h"
#include "platform/widgets/AccessiblePart.h"
#include "platform/widgets/ButtonKeys.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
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
class Tab : public AccessiblePart {
public:
    Tab(QTabBar* bar, int index)
        : AccessiblePart(bar, index) {}
    QTabBar* bar() const { return static_cast<QTabBar*>(owner_.data()); }
    bool isValid() const override { return bar() && index_ < bar()->count(); }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State partState() const override {
        QAccessible::State state;
        state.focusable = true;
        state.selectable = true;
        state.selected = bar()->currentIndex() == index_;
        state.focused = state.selected && bar()->hasFocus();
        state.disabled = !bar()->isTabEnabled(index_);
        return state;
    }
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect tab = bar()->tabRect(index_);
        return QRect(bar()->mapToGlobal(tab.topLeft()), tab.size());
    }
    QString text(QAccessible::Text type) const override {
        if (!isValid())
            return {};
        if (type == QAccessible::Name) {
            const QString name = bar()->accessibleTabName(index_);
            return name.isEmpty() ? bar()->tabText(index_).remove(QLatin1Char('&')) : name;
        }
        return type == QAccessible::Description ? bar()->tabToolTip(index_) : QString();
    }

protected:
    void press() override { bar()->setCurrentIndex(index_); }
};

class TabBar : public QAccessibleWidget {
public:
    explicit TabBar(QTabBar* bar)
        : QAccessibleWidget(bar, QAccessible::PageTabList) {}
    QTabBar* bar() const { return static_cast<QTabBar*>(object()); }
    int childCount() const override { return bar()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= bar()->count())
            return nullptr;
        return tabs_.part(index, [this, index] { return new Tab(bar(), index); });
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
    AccessibleParts tabs_;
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

// The popover's showing is told as a window's activation. A popup takes its focus
// before it is the active window, when Qt tells no reader, and a reader drops a
// focus in a window that is not active: once the popover is shown (the first time
// or again), where its focus is is told as soon as it is active with its focus.
class Watcher : public QObject {
public:
    explicit Watcher(QWidget* popover)
        : QObject(popover)
        , popover_(popover) {
        connect(qApp, &QApplication::focusChanged, this, [this] { tellFocusWhenReady(); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show || type == QEvent::Hide) {
            if (type == QEvent::Show) {
                // A new child of the application for the readers' cache.
                QAccessibleEvent added(watched, QAccessible::ObjectCreated);
                QAccessible::updateAccessibility(&added);
            }
            QAccessible::State active;
            active.active = true;
            QAccessibleStateChangeEvent changed(watched, active);
            QAccessible::updateAccessibility(&changed);
            focusOwed_ = type == QEvent::Show;
            if (focusOwed_)
                QTimer::singleShot(0, this, [this] { tellFocusWhenReady(); });
        } else if (type == QEvent::WindowActivate) {
            QTimer::singleShot(0, this, [this] { tellFocusWhenReady(); });
        }
        return false;
    }

private:
    void tellFocusWhenReady() {
        QWidget* focus = QApplication::focusWidget();
        if (!focusOwed_ || !popover_->isVisible() || !popover_->isActiveWindow() || !focus ||
            focus->window() != popover_)
            return;
        focusOwed_ = false;
        ScreenReader::tellFocusOf(popover_);
    }

    QWidget* popover_;
    bool focusOwed_ = false;
};

} // namespace

void ShellAccessibility::install(QWidget* popover) {
    ScreenReader::installFocusRules();
    pressButtonsWithReturn();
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
