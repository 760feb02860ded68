#pragma once

#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include <optional>

class QLabel;
class QPainter;
class QPalette;
class QRectF;
class QWidget;

// What a screen reader is told without the focus moving. A reader says a change of
// name only of the object that has the focus; what appears elsewhere (an error
// under a field, a reply that ends while the user is still in the question field)
// it says when an object of the notification role shows itself. So each thing told
// is a notification of its own in the window that shows it: an invisible child
// (no size, nothing painted, no focus) whose name is the text, shown once and let
// go a few seconds later, long enough for a reader to ask its name. The same text
// told twice is two notifications, said twice.
namespace ScreenReader {

// Tells `text` (cut to a few sentences when long) as a notification of the window
// of `context`. Nothing when no reader listens or the window is not shown.
void tell(QWidget* context, const QString& text);

// A message label of a screen (an error, a result beside a control) set to `text`
// and shown while it has one. A text that appears on screen, or replaces another
// there, is told; the same text again, while it stays shown, is not.
void showMessage(QLabel* label, const std::optional<QString>& text);

// For a label whose owner sets its text and its visibility: tells its text when it
// is shown and differs from what was last told of it; a hidden label forgets.
void tellWhenShown(QLabel* label);

// What keeps every window of the program readable as a reader follows the focus,
// installed once for the application:
// - a plain frame (a box around controls) is a grouping, never a frame: a reader
//   takes the outermost frame above the focus for its window, and drops the focus
//   of a control whose "window" is not active;
// - a field says it has the focus before its caret or selection moves (a reader
//   that meets the caret first takes the focus there silently);
// - a window that is activated again says where its focus is;
// - a control that disables itself while it has the focus (a button busy with its
//   work) gets the focus back when it is enabled again, unless the user moved on.
void installFocusRules();

// Tells readers where the focus of `window` is (a window shown or activated again:
// Qt tells it only when the focus moves); nothing when the focus is elsewhere.
void tellFocusOf(QWidget* window);

// The longest text told (characters); a longer one is cut at a word, with "…".
constexpr int kMaxToldChars = 600;

// The text trimmed and cut to at most `maxChars` characters, after a word where one
// ends in its second half, with "…".
QString shortened(const QString& text, int maxChars = kMaxToldChars);

} // namespace ScreenReader

// A part of a widget without a widget of its own (a tab of a tab bar, a link of a
// text), for readers: no children, pressed by its one action. Subclasses give its
// validity, role, state, place and texts, and what a press does.
class AccessiblePart : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    AccessiblePart(QWidget* owner, int index)
        : owner_(owner)
        , index_(index) {}
    int index() const { return index_; }

    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    QObject* object() const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(owner_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (isValid() && name == pressAction())
            press();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // Invalid once the part or its widget is gone; else as the part says.
    QAccessible::State state() const override {
        if (isValid())
            return partState();
        QAccessible::State invalid;
        invalid.invalid = true;
        return invalid;
    }

protected:
    virtual QAccessible::State partState() const = 0;
    virtual void press() = 0;
    QPointer<QWidget> owner_;
    int index_;
};

// The parts of a widget's interface, made when a reader first asks for one and
// registered with Qt, one an index; dropped with the interface that holds them.
class AccessibleParts {
public:
    AccessibleParts() = default;
    AccessibleParts(const AccessibleParts&) = delete;
    AccessibleParts& operator=(const AccessibleParts&) = delete;
    ~AccessibleParts() {
        for (QAccessible::Id id : std::as_const(ids_))
            QAccessible::deleteAccessibleInterface(id);
    }
    QAccessibleInterface* part(int index, const std::function<AccessiblePart*()>& make) const {
        if (const QAccessible::Id id = ids_.value(index))
            return QAccessible::accessibleInterface(id);
        AccessiblePart* made = make();
        ids_.insert(index, QAccessible::registerAccessibleInterface(made));
        return made;
    }

private:
    mutable QHash<int, QAccessible::Id> ids_;
};

// The interface of a widget whose keyboard focus is one of its children (a link of
// a text): the focus event Qt raises for the widget goes to the child that
// focusChild() names, which a reader then says.
class AccessibleWithFocusedChild : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;
};

// The focus of the controls that paint themselves, or whose style hides it: a
// line of the palette's highlight colour, in the light and the dark palettes alike.
void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette, qreal radius);
// The same for tool buttons drawn by a style sheet: a rule for `selector`:focus.
QString focusRingStyle(const QString& selector);
