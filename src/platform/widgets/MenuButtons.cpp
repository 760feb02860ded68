#include "platform/widgets/MenuButtons.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QToolButton>

namespace {

bool reachable(const QMenu* menu, const QAction* action) {
    if (!action || action->isSeparator() || !action->isVisible())
        return false;
    return action->isEnabled() ||
           menu->style()->styleHint(QStyle::SH_Menu_AllowActiveAndDisabled, nullptr, menu);
}

class MenuKeys : public QObject {
public:
    MenuKeys(QToolButton* button, std::function<QAction*(QMenu*)> current)
        : QObject(button)
        , current_(std::move(current)) {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        const bool opens =
            modifiers == Qt::NoModifier && (key->key() == Qt::Key_Space || key->key() == Qt::Key_Return ||
                                            key->key() == Qt::Key_Enter || key->key() == Qt::Key_Down);
        auto* button = static_cast<QToolButton*>(watched);
        if (!opens || key->isAutoRepeat() || !button->menu() || !button->isEnabled())
            return false;
        open(button);
        return true;
    }

private:
    // Where the button's own popup puts it: under the button, or above it where the
    // screen has no room below. Shown without a loop of its own (the program goes on
    // as with any popup), the button pressed while it is open.
    void open(QToolButton* button) {
        QMenu* menu = button->menu();
        const QRect area = button->screen()->availableGeometry();
        QPoint at = button->mapToGlobal(QPoint(0, button->height()));
        const QSize size = menu->sizeHint();
        if (at.y() + size.height() > area.bottom() + 1)
            at.setY(button->mapToGlobal(QPoint(0, 0)).y() - size.height());
        if (button->layoutDirection() == Qt::RightToLeft)
            at.setX(at.x() + button->width() - size.width());
        button->setDown(true);
        QObject::connect(
            menu, &QMenu::aboutToHide, button, [button] { button->setDown(false); },
            Qt::SingleShotConnection);
        menu->popup(at);
        // The menu filled itself as it was about to show: its entry is chosen now.
        QAction* chosen = current_ ? current_(menu) : nullptr;
        if (!reachable(menu, chosen)) {
            chosen = nullptr;
            for (QAction* action : menu->actions())
                if (reachable(menu, action)) {
                    chosen = action;
                    break;
                }
        }
        if (chosen)
            menu->setActiveAction(chosen);
    }

    std::function<QAction*(QMenu*)> current_;
};

// The application's style for the menus of the keyboard: Space chooses the entry
// under the arrows, as Return does (the application's style takes Space for a
// letter to look for); where asked, disabled entries are reachable (its menus draw
// a disabled entry the same whether it is under the arrows or not). A style sheet
// the menu inherits still applies over it. Shared by the menus.
class KeyboardMenuStyle : public QProxyStyle {
public:
    explicit KeyboardMenuStyle(bool disabledReachable)
        : QProxyStyle(QStyleFactory::create(QApplication::style()->name()))
        , disabledReachable_(disabledReachable) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_Menu_SpaceActivatesItem ||
            (hint == SH_Menu_AllowActiveAndDisabled && disabledReachable_))
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }

private:
    bool disabledReachable_;
};

constexpr const char* kDisabledReachable = "ombrixDisabledEntriesReached";

void setKeyboardStyle(QMenu* menu, bool disabledReachable) {
    static QPointer<KeyboardMenuStyle> styles[2];
    QPointer<KeyboardMenuStyle>& style = styles[disabledReachable ? 1 : 0];
    if (!style) {
        style = new KeyboardMenuStyle(disabledReachable);
        style->setParent(qApp);
    }
    menu->setStyle(style);
}

} // namespace

void openMenuWithEntryChosen(QToolButton* button, std::function<QAction*(QMenu*)> current) {
    new MenuKeys(button, std::move(current));
    if (button->menu())
        chooseEntriesWithSpace(button->menu());
}

void chooseEntriesWithSpace(QMenu* menu) {
    if (!menu->property(kDisabledReachable).toBool())
        setKeyboardStyle(menu, false);
}

void letDisabledEntriesBeReached(QMenu* menu) {
    menu->setProperty(kDisabledReachable, true);
    setKeyboardStyle(menu, true);
}
