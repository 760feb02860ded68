#include "platform/widgets/Accessibility.h"

#include <QAccessible>
#include <QPainter>
#include <QPalette>

void ScreenReader::announce(QObject* carrier, int row) {
    if (!carrier)
        return;
    QAccessibleEvent event(carrier, QAccessible::NameChanged);
    if (row >= 0)
        event.setChild(row);
    QAccessible::updateAccessibility(&event);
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
