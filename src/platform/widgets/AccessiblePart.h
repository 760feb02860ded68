#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>

// The building blocks of the interfaces the program gives its own widgets.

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
