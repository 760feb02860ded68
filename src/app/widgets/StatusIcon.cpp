/*
 * Draws the tray icon's waveform as pixmaps at several sizes and scales, and reads the foreground
 * colour that the XEmbed tray manager of the X screen publishes. drawn() asks draw() for one
 * pixmap per size and ratio, and draw() strokes the path from waveform(), scaled up from its
 * 16-unit box. trayForeground() interns two atoms through atom(), finds the window that owns the
 * tray selection and reads its colour property. Any failed step returns nothing, so the drawing
 * falls back to a light stroke edged in dark.
 */
#include "app/widgets/StatusIcon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace StatusIcon {

namespace {

// The waveform of resources/icons/ombrix-status-symbolic.svg, in a 16-unit box.
QPainterPath waveform() {
    QPainterPath path;
    // Each bar is a vertical stroke from top to bottom at x, and its round caps lengthen it by
    // half the pen width at each end.
    const struct {
        qreal x, top, bottom;
    } bars[] = {{2, 7.4, 8.6}, {4.5, 5.5, 10.5}, {7, 3, 13}, {9.5, 5, 11}, {12, 6.5, 9.5}, {14, 7.4, 8.6}};
    for (const auto& bar : bars) {
        path.moveTo(bar.x, bar.top);
        path.lineTo(bar.x, bar.bottom);
    }
    return path;
}

QPixmap draw(int size, qreal ratio, const std::optional<QColor>& foreground) {
    // The pixmap holds size times ratio device pixels: size 22 at ratio 2 gives 44 by 44 pixels,
    // painted in 22 logical units.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 16.0, size / 16.0);
    const QPainterPath path = waveform();
    // At size 32, unit is 0.5, so the dark pen is 2.8 wide and shows one logical pixel on each
    // side of the light stroke.
    const qreal unit = 16.0 / size; // one logical pixel in the box's units
    if (!foreground) {
        // A dark edge under a light stroke: one of the two stands out on any panel.
        painter.setPen(QPen(QColor(0x1c, 0x1c, 0x1e), 1.8 + 2 * unit, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(path);
    }
    painter.setPen(QPen(foreground.value_or(QColor(0xf2, 0xf2, 0xf4)), 1.8, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(path);
    return pixmap;
}

xcb_atom_t atom(xcb_connection_t* connection, const QByteArray& name) {
    // Passing 1 as only_if_exists makes an atom the server does not know come back as NONE instead
    // of being created.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, quint16(name.size()), name.constData()), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

QIcon drawn(std::optional<QColor> foreground) {
    QIcon icon;
    // Five sizes at two ratios give ten pixmaps, and QIcon picks the closest one for each request.
    for (int size : {16, 22, 24, 32, 48})
        for (qreal ratio : {1.0, 2.0})
            icon.addPixmap(draw(size, ratio, foreground));
    return icon;
}

std::optional<QColor> trayForeground() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    // There is no colour off X11, or when there is no application.
    if (!connection)
        return std::nullopt;
    // The tray of the default screen (the one Qt's tray icon docks into).
    const xcb_atom_t selection = atom(connection, "_NET_SYSTEM_TRAY_S0");
    const xcb_atom_t colors = atom(connection, "_NET_SYSTEM_TRAY_COLORS");
    if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE)
        return std::nullopt;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr),
        &std::free);
    if (!owner || owner->owner == XCB_NONE)
        return std::nullopt;
    // Twelve CARDINALs: foreground, error, warning and success, 16 bits a channel.
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, owner->owner, colors, XCB_ATOM_CARDINAL, 0, 12),
            nullptr),
        &std::free);
    // Twelve 32-bit values make 48 bytes, and a shorter or differently formatted property is
    // ignored.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 48)
        return std::nullopt;
    const auto* values = static_cast<const quint32*>(xcb_get_property_value(property.get()));
    QColor color;
    // Values 0 to 2 are the foreground's red, green and blue, each 16 bits wide inside a 32-bit
    // CARDINAL, and the alpha is always opaque.
    color.setRgba64(QRgba64::fromRgba64(quint16(values[0]), quint16(values[1]), quint16(values[2]), 0xffff));
    return color;
}

} // namespace StatusIcon
