#pragma once

#include <QLabel>

// A one-line plain-text label for values that cannot wrap (paths, versions): cut
// to its width with an ellipsis, the whole text then in its tool tip. It asks for
// no width of its own, so a long value never widens its window.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text = QString(), Qt::TextElideMode mode = Qt::ElideMiddle,
                         QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString full_;
    Qt::TextElideMode mode_;
};
