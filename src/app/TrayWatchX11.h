#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

// Follows the X11 system tray (the owner of the _NET_SYSTEM_TRAY_S<n> selection of
// the default screen) on a private xcb connection read through a QSocketNotifier:
// a tray host that starts after the program announces itself with a MANAGER
// message on the root window, and one that ends destroys its window. Nothing is
// polled; only the start asks the server (the atoms and the current owner).
class X11TrayWatch : public QObject {
    Q_OBJECT
public:
    // Null when the display ($DISPLAY) cannot be opened.
    static std::unique_ptr<X11TrayWatch> create();
    ~X11TrayWatch() override;

    bool hasTray() const { return owner_ != 0; }
    void readEvents();

signals:
    // A tray host appeared, was replaced or went away.
    void changed();

private:
    X11TrayWatch(xcb_connection_t* connection, quint32 selection, quint32 manager);
    void follow(quint32 owner);

    xcb_connection_t* connection_;
    quint32 selection_;
    quint32 manager_;
    quint32 owner_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};
