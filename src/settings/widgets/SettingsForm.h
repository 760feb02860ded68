#pragma once

#include <QButtonGroup>
#include <QColor>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QList>
#include <QPalette>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>

// Building blocks of the Settings tabs: a scrolling page of titled sections, caption
// texts in the roles the tabs use, and a segmented picker.
namespace SettingsForm {

enum class Role { Primary, Secondary, Tertiary, Red, Green, Orange, Gray };

// The colour of a role in a palette (the widget's, else the application's): the
// secondary shades come from its text and background, the status colours are
// lighter on a dark background.
QColor colorOf(Role role, const QPalette& palette);
QColor colorOf(Role role, const QWidget* widget = nullptr);

// A scroll area whose page stacks the sections from the top.
QScrollArea* makePage(QWidget* owner, QVBoxLayout** pageLayout);
// A titled section appended to the page; returns the section's own layout. With a
// footer, a caption label under the section (returned through `footer`).
QVBoxLayout* addSection(QVBoxLayout* page, const QString& title, const QString& footerText = QString(),
                        QLabel** footer = nullptr);
// A caption-size label in a colour role, wrapping.
QLabel* caption(const QString& text, Role role = Role::Secondary, QWidget* parent = nullptr);
// Gives the widget's text (or `colorRole`) the role's colour, again whenever the
// palette changes.
void setRole(QWidget* widget, Role role, QPalette::ColorRole colorRole = QPalette::WindowText);
// Shows a symbol in the label in the role's colour, following the palette.
void setSymbol(QLabel* label, const QString& symbol, int size, Role role);
// A filled circle of `size` pixels in the colour.
QPixmap dot(const QColor& color, int size = 8);

} // namespace SettingsForm

// A row of exclusive buttons, one per item, carrying a value.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedPicker(QWidget* parent = nullptr);
    void addItem(const QString& label, const QVariant& value);
    QVariant currentValue() const;
    void setCurrentValue(const QVariant& value);
    int count() const { return int(values_.size()); }
    QAbstractButton* button(int index) const { return group_->button(index); }

signals:
    void valueChosen(const QVariant& value);

private:
    QButtonGroup* group_;
    QList<QVariant> values_;
};
