/*
 * Shows one line of text cut with the chosen elide mode to the label's current contents width,
 * keeping the whole text in full_ and eliding again whenever the text, the size or the font
 * changes.
 */
#include "platform/widgets/ElidedLabel.h"

#include "platform/widgets/PlainText.h"

#include <QEvent>

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent)
    , mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    elide();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    // Three ellipsis widths is the narrowest the label may be squeezed to.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3,
                 QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide() {
    // A negative contents width is clamped to zero; the tool tip is set only when the shown text
    // differs from full_.
    const QString shown = fontMetrics().elidedText(full_, mode_, std::max(0, contentsRect().width()));
    if (shown != text())
        setText(shown);
    setToolTip(shown == full_ ? QString() : plainToolTip(full_));
}
