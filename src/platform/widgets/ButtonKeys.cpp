/*
 * Makes Return or keypad Enter click the focused push or tool button through one application-wide
 * event filter, which consumes the key. Anything else passes on: other modifiers, auto-repeat, a
 * dialog's window, a button with a menu, and checkable or disabled buttons.
 */
#include "platform/widgets/ButtonKeys.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace {

class ReturnPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Masking out the keypad modifier lets keypad Enter count while Shift+Return or
        // Ctrl+Return pass through.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat() ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        // The filter also sees the key as it propagates to parents, so only the focus widget acts.
        if (widget != QApplication::focusWidget() || qobject_cast<QDialog*>(widget->window()))
            return false;
        QAbstractButton* button = nullptr;
        if (auto* push = qobject_cast<QPushButton*>(widget); push && !push->menu())
            button = push;
        else if (auto* tool = qobject_cast<QToolButton*>(widget); tool && !tool->menu())
            button = tool;
        if (!button || button->isCheckable() || !button->isEnabled())
            return false;
        // Returning true consumes the key, so the button never also handles it.
        button->click();
        return true;
    }
};

} // namespace

void pressButtonsWithReturn() {
    // The guarded pointer lets repeated calls keep one filter, and reinstalls one if the filter
    // object was deleted.
    static QPointer<ReturnPresses> installed;
    if (installed)
        return;
    installed = new ReturnPresses(qApp);
    qApp->installEventFilter(installed);
}
