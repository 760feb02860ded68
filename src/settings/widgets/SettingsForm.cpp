/*
 * Implements the shared pieces the Settings tabs are built from: palette-derived colours for each
 * role, a scrolling page to which titled sections and their caption footers are appended, captions
 * and status dots, and the segmented picker. setRole and setSymbol recompute colours from the
 * surrounding palette through followPalette, so captions keep their role when the theme changes.
 * The picker keeps its values in a list whose indexes are the button-group ids, and the
 * accessibility factory it installs presents each of its buttons as a radio button.
 */
#include "settings/widgets/SettingsForm.h"

#include "platform/widgets/SymbolIcon.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QToolButton>

namespace SettingsForm {

QColor colorOf(Role role, const QPalette& palette) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // Lightness runs from 0 to 255, so a window colour at or above the midpoint counts as light
    // and selects the darker status colours below.
    const bool dark = window.lightness() < 128;
    // Secondary and tertiary text: the text colour toward the background, so that
    // they read on a light and a dark palette alike.
    const auto toward = [&](qreal amount) {
        // A linear blend per channel, where amount 0 gives the text colour and 1 gives the
        // background. For example, black text on a white window at 0.3 gives 0.3 in every channel,
        // a dark gray, and at 0.45 a lighter one.
        return QColor::fromRgbF(float(text.redF() + (window.redF() - text.redF()) * amount),
                                float(text.greenF() + (window.greenF() - text.greenF()) * amount),
                                float(text.blueF() + (window.blueF() - text.blueF()) * amount));
    };
    switch (role) {
    case Role::Primary:
        return text;
    case Role::Secondary:
        return toward(0.3);
    case Role::Tertiary:
        return toward(0.45);
    case Role::Red:
        return dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xd7, 0x00, 0x15);
    case Role::Green:
        return dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x24, 0x8a, 0x3d);
    case Role::Orange:
        return dark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xb3, 0x5c, 0x00);
    case Role::Gray:
        // Gray sits between Secondary (0.3) and Tertiary (0.45).
        return toward(0.4);
    }
    // Reached only for a value outside the enumerators, which falls back to the plain text colour.
    return text;
}

QColor colorOf(Role role, const QWidget* widget) {
    // A null widget reads the application palette.
    return colorOf(role, widget ? widget->palette() : QApplication::palette());
}

QPalette surroundingPalette(const QWidget* widget) {
    // The widget must not be null. A top-level widget has no parent, so it takes the palette the
    // application gives its class.
    return widget->parentWidget() ? widget->parentWidget()->palette() : QApplication::palette(widget);
}

QScrollArea* makePage(QWidget* owner, QVBoxLayout** pageLayout) {
    auto* scroll = new QScrollArea(owner);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes from the tab list to the page's first control (the area scrolls to
    // the control with the focus), never to the unnamed area itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The scroll area takes the page over through setWidget, and setWidgetResizable above makes
    // the page follow the viewport's width.
    auto* page = new QWidget(scroll);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(6);
    scroll->setWidget(page);
    *pageLayout = layout;
    return scroll;
}

QVBoxLayout* addSection(QVBoxLayout* page, const QString& title, const QString& footerText, QLabel** footer) {
    // The group box has no parent until addWidget reparents it into the page.
    auto* box = new QGroupBox(title);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(6);
    page->addWidget(box);
    // A footer label is made even for empty text when the caller asks for it, so it can be filled
    // later. With neither, an 8-pixel gap stands in for the bottom margin a footer would have
    // added.
    if (!footerText.isEmpty() || footer) {
        QLabel* label = caption(footerText);
        label->setContentsMargins(4, 0, 4, 8);
        page->addWidget(label);
        if (footer)
            *footer = label;
    } else {
        page->addSpacing(8);
    }
    return layout;
}

void setRole(QWidget* widget, Role role, QPalette::ColorRole colorRole) {
    // From the surrounding palette: the widget's own holds the colour set last.
    followPalette(widget, QStringLiteral("role"), [widget, role, colorRole] {
        const QColor color = colorOf(role, surroundingPalette(widget));
        // A matching colour that is only inherited is still set, so the role colour is pinned in
        // the widget's own palette. Only a colour already pinned and unchanged skips setPalette.
        if (widget->palette().color(colorRole) == color &&
            widget->palette().isBrushSet(QPalette::Active, colorRole))
            return;
        QPalette palette = widget->palette();
        palette.setColor(colorRole, color);
        widget->setPalette(palette);
    });
}

void setSymbol(QLabel* label, const QString& symbol, int size, Role role) {
    setLabelSymbol(label, symbol, size, [role](const QPalette& palette) { return colorOf(role, palette); });
}

QLabel* caption(const QString& text, Role role, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // errors, e-mail addresses, paths: never markup
    label->setWordWrap(true);
    QFont font = label->font();
    // Captions are 85% of the label's default size, so 13 pt becomes 11.05 pt.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    setRole(label, role);
    return label;
}

QPixmap dot(const QColor& color, int size) {
    // The pixmap is drawn at twice the size with a device pixel ratio of 2. A size of 8 gives a 16
    // by 16 pixmap that lays out as 8 by 8 and stays sharp on high-density screens, and the
    // ellipse, given in those logical units, fills the whole pixmap.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, size, size));
    return pixmap;
}

} // namespace SettingsForm

namespace {
// A segment is one choice of its picker: a radio button for screen readers.
class SegmentAccessible : public QAccessibleWidget {
public:
    explicit SegmentAccessible(QAbstractButton* button)
        : QAccessibleWidget(button, QAccessible::RadioButton) {}
    // The cast holds because segmentInterface creates this interface only for QToolButtons.
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(object()); }
    QString text(QAccessible::Text type) const override {
        return type == QAccessible::Name ? button()->text() : QAccessibleWidget::text(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        // The checked state is read from the button on each query, so a change made through
        // setCurrentValue shows up without extra bookkeeping.
        state.checked = button()->isChecked();
        return state;
    }
    QStringList actionNames() const override { return QAccessibleWidget::actionNames() << pressAction(); }
    // The press action clicks the button, which goes through the button group and so emits
    // valueChosen just as a mouse click does.
    void doAction(const QString& name) override {
        if (name == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* segmentInterface(const QString& className, QObject* object) {
    // Only tool buttons whose parent is a picker get the radio-button interface. Returning null
    // leaves every other object to Qt's other factories and default interfaces.
    if (className == QLatin1String("QToolButton") && qobject_cast<SegmentedPicker*>(object->parent()))
        return new SegmentAccessible(static_cast<QAbstractButton*>(object));
    return nullptr;
}
} // namespace

SegmentedPicker::SegmentedPicker(QWidget* parent)
    : QWidget(parent)
    , group_(new QButtonGroup(this)) {
    // The factory is installed from each picker's constructor and decides per object, so a single
    // factory serves all pickers.
    QAccessible::installFactory(segmentInterface);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    group_->setExclusive(true);
    // idClicked fires on user clicks but not on setChecked, so setCurrentValue never emits
    // valueChosen. The id indexes values_.
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) { emit valueChosen(values_.value(id)); });
}

void SegmentedPicker::addItem(const QString& label, const QVariant& value) {
    auto* button = new QToolButton(this);
    button->setText(label);
    button->setCheckable(true);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The id is the index the value is about to take in values_, which keeps ids and list
    // positions in step.
    group_->addButton(button, int(values_.size()));
    values_.append(value);
    // The cast relies on the constructor having given this widget a QHBoxLayout.
    static_cast<QHBoxLayout*>(layout())->addWidget(button);
}

QVariant SegmentedPicker::currentValue() const {
    // With no button checked the id is -1, and value() then returns an invalid QVariant.
    return values_.value(group_->checkedId());
}

void SegmentedPicker::setCurrentValue(const QVariant& value) {
    // An unknown value leaves the selection as it is, and with duplicate values the first matching
    // item is chosen.
    const int index = int(values_.indexOf(value));
    if (index >= 0)
        group_->button(index)->setChecked(true);
}
