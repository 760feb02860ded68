/*
 * Implements X11TrayWatch: create() opens a connection, interns the tray selection and MANAGER
 * atoms, listens on the default screen's root and starts from the selection's current owner.
 * follow() records an owner window, asks for its structure events and flushes so queued requests
 * reach the server. readEvents(), run by the socket notifier, drains every queued event, switching
 * owner on a matching MANAGER message and clearing it on that window's destruction, then emits
 * changed() at most once.
 */
#include "app/TrayWatchX11.h"

#include <QByteArray>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// Returns XCB_ATOM_NONE when the server gives no reply; the reply is malloc'd by xcb, hence free.
xcb_atom_t atom(xcb_connection_t* connection, const QByteArray& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, quint16(name.size()), name.constData()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

} // namespace

std::unique_ptr<X11TrayWatch> X11TrayWatch::create() {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // Screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const xcb_atom_t selection = atom(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber));
    const xcb_atom_t manager = atom(connection, "MANAGER");
    if (selection == XCB_ATOM_NONE || manager == XCB_ATOM_NONE) {
        xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<X11TrayWatch> watch(new X11TrayWatch(connection, selection, manager));
    // The root's structure events carry the MANAGER messages of a new tray host.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps the iterator to screen screenNumber, stopping early if fewer screens remain.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const quint32 mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, screens.data->root, XCB_CW_EVENT_MASK, &mask);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    // No reply or owner 0 means no tray yet; follow(0) still flushes the root's event mask.
    watch->follow(owner ? owner->owner : 0);
    std::free(owner);
    return watch;
}

X11TrayWatch::X11TrayWatch(xcb_connection_t* connection, quint32 selection, quint32 manager)
    : connection_(connection)
    , selection_(selection)
    , manager_(manager) {
    notifier_ =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &X11TrayWatch::readEvents);
}

X11TrayWatch::~X11TrayWatch() {
    // The notifier goes first so it never watches the closed descriptor.
    notifier_.reset();
    xcb_disconnect(connection_);
}

void X11TrayWatch::follow(quint32 owner) {
    owner_ = owner;
    if (owner_ != 0) {
        // Its end comes as a DestroyNotify of its window.
        const quint32 mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, owner_, XCB_CW_EVENT_MASK, &mask);
    }
    xcb_flush(connection_);
}

void X11TrayWatch::readEvents() {
    bool changedNow = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // Clearing the high bit keeps events delivered through SendEvent matching their type.
        const quint8 type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            // An announcement of the owner already followed is ignored, so no duplicate changed().
            if (message->type == manager_ && message->format == 32 && message->data.data32[1] == selection_ &&
                message->data.data32[2] != owner_) {
                follow(message->data.data32[2]);
                changedNow = true;
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == owner_ && owner_ != 0) {
                owner_ = 0;
                changedNow = true;
            }
        }
        std::free(event);
    }
    // Disabled on a broken connection so its descriptor does not keep firing.
    if (xcb_connection_has_error(connection_))
        notifier_->setEnabled(false);
    if (changedNow)
        emit changed();
}
