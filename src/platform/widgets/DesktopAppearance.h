#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>

// Follows the desktop's light or dark choice. The platform theme's palette (KDE,
// qt6ct) is the one Qt gives the program; on desktops whose choice only the
// Settings portal tells (org.freedesktop.appearance color-scheme: GNOME and
// others), the palette is switched to a light or a dark one when the platform's
// palette says the other, and given back to the platform when the desktop has no
// preference. The portal is read asynchronously and followed when it changes:
// nothing here waits on the bus.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    enum class Scheme { NoPreference = 0, Dark = 1, Light = 2 };

    explicit DesktopAppearance(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                               QObject* parent = nullptr);

    // Asks the portal for the current choice and listens to its changes.
    void start();
    Scheme scheme() const { return scheme_; }

    static bool isDark(const QPalette& palette);
    static QPalette darkPalette();
    static QPalette lightPalette();

signals:
    void schemeChanged(DesktopAppearance::Scheme scheme);

private slots:
    void settingChanged(const QDBusMessage& message);

private:
    void read(const QString& method);
    void apply(const QVariant& value);

    QDBusConnection bus_;
    Scheme scheme_ = Scheme::NoPreference;
    bool applied_ = false; // the palette in use is ours, not the platform's
};
