#pragma once

#include <QString>

class QObject;
class QPainter;
class QPalette;
class QRectF;

// What a screen reader is told without the focus moving: a name change raised on
// the object that carries the text (its accessible name is what is said), or on
// one row of a list (the row's text). Qt has no announcement of its own here; the
// event reaches the reader through the desktop's accessibility bridge.
namespace ScreenReader {
void announce(QObject* carrier, int row = -1);
} // namespace ScreenReader

// The focus of the controls that paint themselves, or whose style hides it: a
// line of the palette's highlight colour, in the light and the dark palettes alike.
void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette, qreal radius);
// The same for tool buttons drawn by a style sheet: a rule for `selector`:focus.
QString focusRingStyle(const QString& selector);
