#include "platform/widgets/ControlInterfaces.h"

#include "platform/widgets/AccessiblePart.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

// A text without attributes is one run that covers it, from every offset (the end
// included): a reader joins the runs to split a text by language, and reads what
// they cover. (Qt's line edit answers a run of no length at every offset: the
// reader then read a field's text without its last character.)
QString plainRun(int length, int* start, int* end) {
    *start = 0;
    *end = length;
    return {};
}

// The combo box (not editable) whose list `object` is, if it is one.
QComboBox* comboOfList(QObject* object) {
    auto* view = qobject_cast<QAbstractItemView*>(object);
    for (QObject* above = view ? view->parent() : nullptr; above; above = above->parent())
        if (auto* combo = qobject_cast<QComboBox*>(above))
            return combo->view() == view && !combo->isEditable() ? combo : nullptr;
    return nullptr;
}

bool isOpen(const QComboBox* combo) {
    return combo->view() && combo->view()->isVisible();
}

// A choice of a combo box: an item of its menu, named as it shows. The one chosen
// is the selected item, and the focused one while the combo box has the focus (as a
// reader knows a drop-down's choice: its selected item); while the list is open, the
// one the keyboard is on.
class ComboChoice : public AccessiblePart {
public:
    ComboChoice(QAbstractItemView* view, QComboBox* combo, int row)
        : AccessiblePart(view, row)
        , combo_(combo) {}

    bool isValid() const override { return owner_ && combo_ && index_ < combo_->count(); }
    QAccessible::Role role() const override {
        return isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
    }
    QString text(QAccessible::Text type) const override {
        return type == QAccessible::Name && isValid() && !isSeparator() ? combo_->itemText(index_)
                                                                        : QString();
    }
    QRect rect() const override {
        if (!isValid())
            return {};
        if (!isOpen(combo_))
            return {combo_->mapToGlobal(QPoint(0, 0)), combo_->size()};
        const QRect row = view()->visualRect(
            view()->model()->index(index_, combo_->modelColumn(), combo_->rootModelIndex()));
        return {view()->viewport()->mapToGlobal(row.topLeft()), row.size()};
    }

protected:
    QAccessible::State partState() const override {
        QAccessible::State state;
        if (isSeparator())
            return state;
        const bool open = isOpen(combo_);
        const int current = open ? view()->currentIndex().row() : combo_->currentIndex();
        state.focusable = true;
        state.selectable = true;
        state.selected = index_ == current;
        state.focused = index_ == current && (open ? view()->hasFocus() : combo_->hasFocus());
        const QModelIndex item =
            combo_->model()->index(index_, combo_->modelColumn(), combo_->rootModelIndex());
        state.disabled = !(combo_->model()->flags(item) & Qt::ItemIsEnabled);
        return state;
    }
    void press() override {
        combo_->setCurrentIndex(index_);
        combo_->hidePopup();
        emit combo_->activated(index_);
        emit combo_->textActivated(combo_->itemText(index_));
    }

private:
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(owner_.data()); }
    bool isSeparator() const {
        return combo_->itemData(index_, Qt::AccessibleDescriptionRole).toString() ==
               QLatin1String("separator");
    }
    QPointer<QComboBox> combo_;
};

// The list of a combo box's choices, as a reader knows a drop-down's (GTK's): a menu
// that is the combo box's child, which the reader passes over as it says a choice.
class ComboListAccessible : public QAccessibleWidget {
public:
    ComboListAccessible(QAbstractItemView* view, QComboBox* combo)
        : QAccessibleWidget(view, QAccessible::PopupMenu)
        , combo_(combo) {}

    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(object()); }
    QAccessibleInterface* parent() const override {
        return combo_ ? QAccessible::queryAccessibleInterface(combo_.data()) : nullptr;
    }
    int childCount() const override { return combo_ ? combo_->count() : 0; }
    QAccessibleInterface* child(int index) const override {
        if (!combo_ || index < 0 || index >= combo_->count())
            return nullptr;
        return parts_->part(index, [&] { return new ComboChoice(view(), combo_, index); });
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* choice = dynamic_cast<const ComboChoice*>(child);
        return choice && choice->parent() == this ? choice->index() : -1;
    }
    QAccessibleInterface* focusChild() const override {
        return view()->hasFocus() ? child(view()->currentIndex().row()) : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex item = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return item.isValid() ? child(item.row()) : nullptr;
    }
    // New objects for the choices: a reader says a focus only on an object it is not
    // on already.
    void renew() { parts_ = std::make_unique<AccessibleParts>(); }

private:
    QPointer<QComboBox> combo_;
    std::unique_ptr<AccessibleParts> parts_ = std::make_unique<AccessibleParts>();
};

// A combo box that is not editable, with its current text as a (read-only) text:
// a reader says a combo box's value from its text, or from a selection its list
// offers, which Qt's own interface has neither of (the reader then says nothing for
// the value). Otherwise as Qt's: the list as its child, the popup as its action.
// Expanded while its list is open.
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
        state.expanded = isOpen(combo());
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
    QString attributes(int, int* start, int* end) const override {
        return plainRun(characterCount(), start, end);
    }
};

// The window of the popup that is open, or was open last (a combo box's list, a
// menu): Qt tells it activated again as the popup opens and closes, which a reader
// would say as a window the user came back to.
QPointer<QWidget> popupOwner;
bool popupOpen = false;

// The combo box a key is changing while its list is closed (a choice made in the
// open list is told by the list, and the combo box's focus as it closes).
QPointer<QComboBox> keyedCombo;

// Follows the keys a closed combo box takes.
class ComboKeys : public QObject {
public:
    explicit ComboKeys(QComboBox* combo)
        : QObject(combo) {
        combo->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* combo = static_cast<QComboBox*>(watched);
        if (event->type() == QEvent::KeyPress && !isOpen(combo)) {
            keyedCombo = combo;
            QTimer::singleShot(0, this, [] { keyedCombo = nullptr; });
        }
        return false;
    }
};

// Follows the popups (a combo box's list, a menu) as they open and close.
class PopupWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Hide)
            return false;
        if (!watched->isWidgetType() || static_cast<QWidget*>(watched)->windowType() != Qt::Popup)
            return false;
        auto* popup = static_cast<QWidget*>(watched);
        if (!popup->parentWidget() || !QAccessible::isActive())
            return false;
        if (event->type() == QEvent::Show) {
            popupOwner = popup->parentWidget()->window();
            popupOpen = true;
        } else {
            popupOpen = false;
        }
        return false;
    }
};

constexpr const char* kWatchedProperty = "ombrixComboKeysWatched";

QAccessibleInterface* comboFactory(const QString& className, QObject* object) {
    auto* combo = qobject_cast<QComboBox*>(object);
    if (className != QLatin1String("QComboBox") || !combo || combo->isEditable())
        return nullptr;
    if (!combo->property(kWatchedProperty).toBool()) {
        combo->setProperty(kWatchedProperty, true);
        new ComboKeys(combo);
    }
    return new ComboAccessible(combo);
}

QAccessibleInterface* comboListFactory(const QString&, QObject* object) {
    if (QComboBox* combo = comboOfList(object))
        return new ComboListAccessible(static_cast<QAbstractItemView*>(object), combo);
    return nullptr;
}

// Qt's interface of a line edit, but for the attribute runs of its text (see
// plainRun()); everything else, the password fields' hidden text included, is Qt's.
class LineEditAccessible : public QAccessibleInterface,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
public:
    explicit LineEditAccessible(QAccessibleInterface* qt)
        : qt_(qt)
        , qtId_(QAccessible::uniqueId(qt)) {}
    ~LineEditAccessible() override {
        // Qt's interface is registered with Qt too: it goes with this one (the whole
        // register goes after the application).
        if (QCoreApplication::instance() && QAccessible::accessibleInterface(qtId_) == qt_)
            QAccessible::deleteAccessibleInterface(qtId_);
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return qt_->textInterface() ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
        if (type == QAccessible::EditableTextInterface)
            return qt_->editableTextInterface() ? static_cast<QAccessibleEditableTextInterface*>(this)
                                                : nullptr;
        return qt_->interface_cast(type);
    }
    bool isValid() const override { return qt_->isValid(); }
    QObject* object() const override { return qt_->object(); }
    QWindow* window() const override { return qt_->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override {
        return qt_->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return qt_->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return qt_->childAt(x, y); }
    QAccessibleInterface* parent() const override { return qt_->parent(); }
    QAccessibleInterface* child(int index) const override { return qt_->child(index); }
    int childCount() const override { return qt_->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return qt_->indexOfChild(child); }
    QString text(QAccessible::Text type) const override { return qt_->text(type); }
    void setText(QAccessible::Text type, const QString& text) override { qt_->setText(type, text); }
    QRect rect() const override { return qt_->rect(); }
    QAccessible::Role role() const override { return qt_->role(); }
    QAccessible::State state() const override { return qt_->state(); }
    QColor foregroundColor() const override { return qt_->foregroundColor(); }
    QColor backgroundColor() const override { return qt_->backgroundColor(); }
    void virtual_hook(int id, void* data) override { qt_->virtual_hook(id, data); }

    void selection(int index, int* start, int* end) const override { text_()->selection(index, start, end); }
    int selectionCount() const override { return text_()->selectionCount(); }
    void addSelection(int start, int end) override { text_()->addSelection(start, end); }
    void removeSelection(int index) override { text_()->removeSelection(index); }
    void setSelection(int index, int start, int end) override { text_()->setSelection(index, start, end); }
    int cursorPosition() const override { return text_()->cursorPosition(); }
    void setCursorPosition(int position) override { text_()->setCursorPosition(position); }
    QString text(int start, int end) const override { return text_()->text(start, end); }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                             int* end) const override {
        return text_()->textBeforeOffset(offset, type, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                            int* end) const override {
        return text_()->textAfterOffset(offset, type, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                         int* end) const override {
        return text_()->textAtOffset(offset, type, start, end);
    }
    int characterCount() const override { return text_()->characterCount(); }
    QRect characterRect(int offset) const override { return text_()->characterRect(offset); }
    int offsetAtPoint(const QPoint& point) const override { return text_()->offsetAtPoint(point); }
    void scrollToSubstring(int start, int end) override { text_()->scrollToSubstring(start, end); }
    QString attributes(int, int* start, int* end) const override {
        return plainRun(characterCount(), start, end);
    }

    void deleteText(int start, int end) override { qt_->editableTextInterface()->deleteText(start, end); }
    void insertText(int offset, const QString& text) override {
        qt_->editableTextInterface()->insertText(offset, text);
    }
    void replaceText(int start, int end, const QString& text) override {
        qt_->editableTextInterface()->replaceText(start, end, text);
    }

private:
    QAccessibleTextInterface* text_() const { return qt_->textInterface(); }
    QAccessibleInterface* qt_;
    QAccessible::Id qtId_;
};

// Qt's interface for a line edit (made by the factories installed before this one,
// while this one stands aside), in ours.
QAccessibleInterface* lineEditFactory(const QString& className, QObject* object) {
    static bool asking = false;
    if (asking || className != QLatin1String("QLineEdit") || !qobject_cast<QLineEdit*>(object))
        return nullptr;
    asking = true;
    QAccessibleInterface* qt = QAccessible::queryAccessibleInterface(object);
    asking = false;
    return qt ? new LineEditAccessible(qt) : nullptr;
}

// The choice a reader was last told, as the focus on an item of a combo box's list
// (closed or open); forgotten when the focus goes elsewhere.
struct ToldChoice {
    QPointer<QAbstractItemView> list;
    int row = -1;
    bool open = false;
};
ToldChoice told;

// Tells `row` of the list of `combo` as the focus, once: the same choice again,
// after its list opened or closed, is a new object, which the reader says.
void tellChoice(QComboBox* combo, int row, void (*forward)(QAccessibleEvent*)) {
    QAbstractItemView* list = combo->view();
    auto* iface = dynamic_cast<ComboListAccessible*>(QAccessible::queryAccessibleInterface(list));
    if (!iface || row < 0 || row >= combo->count())
        return;
    const bool open = isOpen(combo);
    if (told.list == list && told.row == row) {
        if (told.open == open)
            return;
        iface->renew();
    }
    told = {list, row, open};
    QAccessibleEvent focus(list, QAccessible::Focus);
    focus.setChild(row);
    forward(&focus);
}

} // namespace

void ScreenReader::installControlInterfaces() {
    static const bool installed = [] {
        QAccessible::installFactory(lineEditFactory);
        QAccessible::installFactory(comboListFactory);
        QAccessible::installFactory(comboFactory);
        qApp->installEventFilter(new PopupWatcher(qApp));
        return true;
    }();
    Q_UNUSED(installed);
}

// A drop-down (GTK's, under the reader) tells its new choice as a selection the
// reader asks for, and Qt 6.4's bridge has no selection to give: a choice made with
// the keys on a closed combo box is told as the focus on that choice (an item of its
// menu, which the reader says alone); in the open list, the focus is on the choice the
// keyboard is on, from the moment the list opens (Qt tells the list itself then, and
// a reader says "list" with its count and not the choice).
bool ScreenReader::sendControlEvent(QAccessibleEvent* event, void (*forward)(QAccessibleEvent*)) {
    QObject* object = event->object();
    if (event->type() == QAccessible::Focus) {
        if (QComboBox* combo = comboOfList(object)) {
            // The focus Qt gives the list as it opens, before it shows, is not news.
            if (isOpen(combo))
                tellChoice(combo, event->child() >= 0 ? event->child() : combo->view()->currentIndex().row(),
                           forward);
            return true;
        }
        told = {};
        return false;
    }
    if (event->type() == QAccessible::StateChanged && popupOwner && object == popupOwner.data() &&
        static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().active) {
        if (!popupOpen)
            popupOwner = nullptr; // back from the list, once
        return true;
    }
    if (event->type() == QAccessible::StateChanged && object && object->isWidgetType() &&
        static_cast<QWidget*>(object)->isWindow() &&
        static_cast<QWidget*>(object)->windowType() != Qt::Popup &&
        static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().active && !popupOpen)
        popupOwner = nullptr; // another window: the user went elsewhere
    if (event->type() == QAccessible::ValueChanged) {
        auto* combo = qobject_cast<QComboBox*>(object);
        if (!combo || combo->isEditable())
            return false;
        forward(event); // Qt's (the box's new name, for the reader's cache)
        if (combo == keyedCombo && !isOpen(combo) && combo->hasFocus())
            tellChoice(combo, combo->currentIndex(), forward);
        return true;
    }
    return false;
}
