// What keeps every window readable as a reader follows the focus: the interfaces
// that shape the windows' tree, the order of the events that reach the platform's
// bridge, the rules that watch the focus, and the focus ring sighted users see.
#include "platform/widgets/Accessibility.h"
#include "platform/widgets/AccessiblePart.h"
#include "platform/widgets/ControlInterfaces.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace {

// A plain frame, or a class of ours drawn on one without an interface of its own,
// is a grouping (Qt's own would be a frame: a window for a reader).
QAccessibleInterface* boxFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QFrame") && object && object->isWidgetType() &&
        !static_cast<QWidget*>(object)->isWindow())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    return nullptr;
}

// The events that reach the platform's bridge, in an order a reader follows: a
// field's caret and selection moves that Qt raises as the field takes the focus,
// before it raises the focus itself, are held until that focus event has gone out.
// (A reader that meets the caret of a field it does not follow takes its focus there
// silently, and then drops the focus event as one it already has.) The events of
// the controls whose interfaces are ours go their own way first
// (ScreenReader::sendControlEvent).
class EventOrder {
public:
    static void install() { previous_ = QAccessible::installUpdateHandler(&EventOrder::update); }

private:
    struct Held {
        QPointer<QObject> object;
        QAccessible::Event type;
        int first;
        int second;
    };

    static void update(QAccessibleEvent* event) {
        QObject* object = event->object();
        const QAccessible::Event type = event->type();
        if (ScreenReader::sendControlEvent(event, &forward))
            return;
        if (type == QAccessible::Focus) {
            QAccessibleInterface* iface = event->child() < 0 ? event->accessibleInterface() : nullptr;
            QAccessibleInterface* child =
                dynamic_cast<AccessibleWithFocusedChild*>(iface) ? iface->focusChild() : nullptr;
            const int index = child && child != iface ? iface->indexOfChild(child) : -1;
            if (index >= 0) {
                QAccessibleEvent onChild(object, QAccessible::Focus);
                onChild.setChild(index);
                forward(&onChild);
            } else {
                forward(event);
            }
            told_ = object;
            flush(object);
            return;
        }
        // A name or description given to a widget never shown yet (a screen being built)
        // is nobody's news: a reader asks them when it meets the widget.
        if ((type == QAccessible::NameChanged || type == QAccessible::DescriptionChanged) && object &&
            object->isWidgetType() && !static_cast<QWidget*>(object)->testAttribute(Qt::WA_WState_Created))
            return;
        const bool caret = type == QAccessible::TextCaretMoved || type == QAccessible::TextSelectionChanged;
        if (caret && object && object->isWidgetType() && object != told_ &&
            object == QApplication::focusWidget()) {
            if (type == QAccessible::TextCaretMoved)
                held_.append(
                    {object, type, static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition(), 0});
            else
                held_.append({object, type,
                              static_cast<QAccessibleTextSelectionEvent*>(event)->selectionStart(),
                              static_cast<QAccessibleTextSelectionEvent*>(event)->selectionEnd()});
            // A focus event that never comes does not keep them forever.
            if (held_.size() == 1)
                QTimer::singleShot(0, qApp, [] { flush(nullptr); });
            return;
        }
        forward(event);
    }

    // To the handler installed before (the platform's bridge when none).
    static void forward(QAccessibleEvent* event) {
        if (previous_) {
            previous_(event);
            return;
        }
        // Through Qt again, which would apply a table's change to its interface a second
        // time; Qt's bridge sends a reader nothing for it (the rows' own events do).
        if (event->type() == QAccessible::TableModelChanged)
            return;
        const QAccessible::UpdateHandler current = QAccessible::installUpdateHandler(nullptr);
        QAccessible::updateAccessibility(event);
        QAccessible::installUpdateHandler(current);
    }

    // The held events of `object` (all of them when null), in the order they came.
    static void flush(QObject* object) {
        const QList<Held> held = std::exchange(held_, {});
        for (const Held& h : held) {
            if (object && h.object != object) {
                held_.append(h);
                continue;
            }
            if (!h.object)
                continue;
            if (h.type == QAccessible::TextCaretMoved) {
                QAccessibleTextCursorEvent event(h.object, h.first);
                forward(&event);
            } else {
                QAccessibleTextSelectionEvent event(h.object, h.first, h.second);
                forward(&event);
            }
        }
    }

    static inline QAccessible::UpdateHandler previous_ = nullptr;
    static inline QPointer<QObject> told_;
    static inline QList<Held> held_;
};

// The rules of installFocusRules(), watching every object's events.
class FocusRules : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::FocusOut:
        case QEvent::KeyPress:
        case QEvent::WindowActivate:
        case QEvent::EnabledChange:
            break;
        default:
            return false;
        }
        if (!watched->isWidgetType() || !QAccessible::isActive())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::FocusOut:
            if (busy_ && widget == landed_)
                forget(); // the user moved on
            // Disabled while it had the focus, Qt moves the focus on as Tab does, then
            // tells the control it is disabled (EnabledChange, within the same call).
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::TabFocusReason) {
                justLeft_ = widget;
                QTimer::singleShot(0, this, [this] { justLeft_ = nullptr; });
            }
            break;
        case QEvent::KeyPress:
            if (busy_ && widget == landed_)
                forget(); // the user works where the focus landed
            break;
        case QEvent::WindowActivate:
            if (widget->isWindow())
                ScreenReader::tellFocusOf(widget);
            break;
        case QEvent::EnabledChange:
            if (!widget->isEnabled() && widget == justLeft_) {
                busy_ = widget;
                landed_ = QApplication::focusWidget();
            } else if (widget->isEnabled() && busy_ == widget) {
                giveBack(widget);
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    void forget() {
        busy_ = nullptr;
        landed_ = nullptr;
    }
    // Enabled again: the focus comes back when it is still where Qt moved it.
    void giveBack(QWidget* widget) {
        QWidget* landed = landed_;
        forget();
        if (landed && QApplication::focusWidget() == landed && widget->window() == landed->window() &&
            widget->isVisible() && widget->focusPolicy() != Qt::NoFocus)
            widget->setFocus(Qt::OtherFocusReason);
    }

    QPointer<QWidget> justLeft_;
    QPointer<QWidget> busy_;
    QPointer<QWidget> landed_;
};

} // namespace

void ScreenReader::tellFocusOf(QWidget* window) {
    QWidget* focus = window ? window->focusWidget() : nullptr;
    if (!focus || !window->isVisible() || focus != QApplication::focusWidget() || !QAccessible::isActive())
        return;
    QAccessibleEvent event(focus, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

void ScreenReader::installFocusRules() {
    static const bool installed = [] {
        QAccessible::installFactory(boxFactory);
        installControlInterfaces();
        EventOrder::install();
        qApp->installEventFilter(new FocusRules(qApp));
        return true;
    }();
    Q_UNUSED(installed);
}

void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1.0);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette.color(QPalette::Highlight), 2));
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

QString focusRingStyle(const QString& selector) {
    return selector + QStringLiteral(":focus { border: 2px solid palette(highlight); border-radius: 5px; }");
}
