#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <functional>

class QLabel;
class QWidget;

// The icon for a symbol name used by the views' logic ("sparkles", "cpu",
// "arrow.up.circle.fill", …). Each known name maps to an icon of the desktop's
// freedesktop theme; names no theme icon fits have a small SVG of our own under
// resources/icons/<name>.svg. An unknown name gives a null icon.
QIcon symbolIcon(const QString& symbolName);

// The theme icon name a symbol maps to, empty when it has none.
QString symbolThemeName(const QString& symbolName);

// The symbol drawn in one colour (symbols are monochrome): `size` logical pixels,
// `ratio` device pixels each. Transparent when the symbol is unknown.
QPixmap tintedSymbol(const QString& symbolName, const QColor& color, int size, qreal ratio = 1.0);

// An icon drawing the symbol in the palette's colours each time it is painted, so
// that it follows palette changes by itself: `role` of `owner`'s palette (the
// application's when there is no owner), the disabled colour of that role in the
// disabled state, the highlighted text colour when selected. Sharp at any scale.
QIcon paletteSymbolIcon(const QString& symbolName, const QWidget* owner = nullptr,
                        QPalette::ColorRole role = QPalette::ButtonText);

// Calls `apply` now, and again whenever the widget's palette or screen changes; a
// later call with the same key replaces it.
void followPalette(QWidget* widget, const QString& key, std::function<void()> apply);

// Shows the symbol in `label`, in the colour `color` gives for the label's palette,
// and draws it again whenever the label's palette or screen changes. A later call
// replaces the symbol and colour.
using SymbolColor = std::function<QColor(const QPalette&)>;
void setLabelSymbol(QLabel* label, const QString& symbolName, int size, SymbolColor color);

// A quieter symbol colour: the palette's text colour toward its background, still
// standing out from it (at least 3:1 in the usual palettes).
QColor secondarySymbolColor(const QPalette& palette);
