#pragma once

#include <QColor>
#include <QIcon>

#include <optional>

// The tray icon's image, a template in the two forms trays take. A tray that
// follows the StatusNotifierItem protocol gets the themed symbolic icon's name
// ("ombrix-status-symbolic", installed with the program), which it recolours
// itself, with the pixmaps below as fallback. An XEmbed tray gets the drawing in
// the foreground colour it publishes (_NET_SYSTEM_TRAY_COLORS); without one, in a
// light stroke edged in dark, which reads on light and dark panels alike.
namespace StatusIcon {

inline constexpr char kThemeName[] = "ombrix-status-symbolic";

// The waveform drawn at the usual tray sizes, at scale 1 and 2.
QIcon drawn(std::optional<QColor> foreground = std::nullopt);
// The foreground colour the XEmbed tray manager of this X screen publishes, if any.
std::optional<QColor> trayForeground();

} // namespace StatusIcon
