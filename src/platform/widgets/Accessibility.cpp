#include "platform/widgets/Accessibility.h"

#include "platform/Characters.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace {

constexpr const char* kNoticeName = "ombrixScreenReaderNotice";
constexpr const char* kToldProperty = "ombrixToldText";
// Long enough for a reader to ask a notice's name and role after it showed.
constexpr int kNoticeLifetimeMs = 8000;
// Notices of one window alive at once: a burst lets the oldest go first.
constexpr int kMaxNotices = 8;

// A notice: nothing to see, nothing to click, never focused. It goes with its
// window's hiding: shown again with the window, it would be said again.
class Notice : public QWidget {
public:
    Notice(QWidget* window, const QString& text)
        : QWidget(window) {
        setObjectName(QLatin1String(kNoticeName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(0, 0, 0, 0);
        setAccessibleName(text);
        window->installEventFilter(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Hide && !isHidden()) {
            hide();
            deleteLater();
        }
        return false;
    }
};

QAccessibleInterface* noticeFactory(const QString&, QObject* object) {
    if (object && object->isWidgetType() && object->objectName() == QLatin1String(kNoticeName))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    return nullptr;
}

// A plain frame, or a class of ours drawn on one without an interface of its own,
// is a grouping (Qt's own would be a frame: a window for a reader).
QAccessibleInterface* boxFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QFrame") && object && object->isWidgetType() &&
        !static_cast<QWidget*>(object)->isWindow())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    return nullptr;
}

// A combo box that is not editable, with its current text as a (read-only) text:
// a reader says a combo box's value from its text, or from a selection its list
// offers, which Qt's own interface has neither of (the reader then says nothing for
// the value). Otherwise as Qt's: the list as its child, the popup as its action.
class ComboAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ComboAccessible(QComboBox* combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox) {}
    QComboBox* combo() const { return static_cast<QComboBox*>(object()); }
    QString current() const { return combo()->currentText(); }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Value || (type == QAccessible::Name && combo()->accessibleName().isEmpty()))
            return current();
        return QAccessibleWidget::text(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = combo()->view() && combo()->view()->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }
    int childCount() const override { return combo()->view() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && combo()->view() ? QAccessible::queryAccessibleInterface(combo()->view())
                                             : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && combo()->view() && child->object() == combo()->view() ? 0 : -1;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& name) override {
        if (name == showMenuAction() || name == pressAction())
            combo()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // The text: the current choice, read only, without a caret of its own.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        const QString all = current();
        start = qBound(0, start, int(all.size()));
        end = end < 0 ? int(all.size()) : qBound(start, end, int(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return int(current().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }
};

// The events that reach the platform's bridge, in an order a reader follows: a
// field's caret and selection moves that Qt raises as the field takes the focus,
// before it raises the focus itself, are held until that focus event has gone out.
// (A reader that meets the caret of a field it does not follow takes its focus there
// silently, and then drops the focus event as one it already has.)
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

QAccessibleInterface* comboFactory(const QString& className, QObject* object) {
    auto* combo = qobject_cast<QComboBox*>(object);
    if (className == QLatin1String("QComboBox") && combo && !combo->isEditable())
        return new ComboAccessible(combo);
    return nullptr;
}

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

QString ScreenReader::shortened(const QString& text, int maxChars) {
    const QString trimmed = text.trimmed();
    if (Characters::count(trimmed) <= maxChars)
        return trimmed;
    QString cut = Characters::left(trimmed, std::max(maxChars - 1, 0));
    // After the last whole word, where one ends in the second half.
    qsizetype end = cut.size();
    while (end > cut.size() / 2 && !cut.at(end - 1).isSpace())
        --end;
    if (end > cut.size() / 2)
        cut.truncate(end);
    return cut.trimmed() + QStringLiteral("…");
}

void ScreenReader::tell(QWidget* context, const QString& text) {
    if (!context || text.trimmed().isEmpty() || !QAccessible::isActive())
        return;
    QWidget* window = context->window();
    if (!window || !window->isVisible())
        return;
    static const bool installed = [] {
        QAccessible::installFactory(noticeFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // The oldest notices go first (children keep the order they were made in).
    const QString name = QLatin1String(kNoticeName);
    for (qsizetype alive = window->findChildren<QWidget*>(name, Qt::FindDirectChildrenOnly).size();
         alive >= kMaxNotices; --alive)
        delete window->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    auto* notice = new Notice(window, shortened(text));
    // Showing it is what a reader hears: a notification that appears.
    notice->show();
    QTimer::singleShot(kNoticeLifetimeMs, notice, [notice] {
        notice->hide();
        notice->deleteLater();
    });
}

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
        QAccessible::installFactory(comboFactory);
        EventOrder::install();
        qApp->installEventFilter(new FocusRules(qApp));
        return true;
    }();
    Q_UNUSED(installed);
}

void ScreenReader::tellWhenShown(QLabel* label) {
    if (!label)
        return;
    if (!label->isVisible() || label->text().isEmpty()) {
        label->setProperty(kToldProperty, QVariant());
        return;
    }
    if (label->property(kToldProperty).toString() == label->text())
        return;
    label->setProperty(kToldProperty, label->text());
    tell(label, label->text());
}

void ScreenReader::showMessage(QLabel* label, const std::optional<QString>& text) {
    if (!label)
        return;
    if (label->text() != text.value_or(QString()))
        label->setText(text.value_or(QString()));
    if (label->isHidden() == text.has_value())
        label->setVisible(text.has_value());
    tellWhenShown(label);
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
