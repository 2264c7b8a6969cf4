/*
 * Marks a window for every desktop and keeps it off the taskbar and pager, over an X connection
 * that lives for a single call. Once the screen and the window are known to be reachable, the
 * window's map state picks the route: an unmapped window has its properties written directly, any
 * other has client messages sent to the root for the window manager to act on. Both routes end in
 * a round trip before the connection closes.
 */
#include "Platform/WindowStates.h"
#include "Platform/Xcb.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pelvane {

namespace {

constexpr uint32_t allDesktops = 0xFFFFFFFF;
constexpr uint32_t stateAdd = 1;
constexpr uint32_t sourceApplication = 1;

// Interns the name, creating the atom if the server has none yet, and waits for the reply, so each
// call costs a round trip. A failed lookup gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

void sendToRoot(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, xcb_atom_t type, uint32_t d0,
                uint32_t d1, uint32_t d2, uint32_t d3) {
    xcb_client_message_event_t event;
    // Also clears the fifth data word, which is not set below.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    event.data.data32[3] = d3;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
}

}  // namespace

bool WindowStates::setAuxiliary(uint32_t window, bool above) {
    XcbScreen s = connectToScreen({});
    // Declared ahead of the early returns, so that a failed connection is disconnected too.
    struct Disconnect {
        xcb_connection_t* c;
        ~Disconnect() { xcb_disconnect(c); }
    } disconnect{s.connection};
    if (!s.screen || window == XCB_NONE) return false;
    xcb_connection_t* c = s.connection;
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attributes) return false;

    const xcb_atom_t netWmState = atom(c, "_NET_WM_STATE");
    const xcb_atom_t netWmDesktop = atom(c, "_NET_WM_DESKTOP");
    // The order counts: the mapped route picks these by index, pairing 0 with 3 and 1 with 2.
    const xcb_atom_t wanted[] = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(c, "_NET_WM_STATE_SKIP_PAGER"),
                                 above ? atom(c, "_NET_WM_STATE_ABOVE") : xcb_atom_t(XCB_ATOM_NONE)};

    if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) {
        // Added to whatever states the toolkit has put there already.
        std::vector<xcb_atom_t> states;
        XcbReply<xcb_get_property_reply_t> current(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, netWmState, XCB_ATOM_ATOM, 0, 64), nullptr));
        // A window without the property reports format 0, which leaves the list empty.
        if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
            // The length is in bytes: 12 bytes are three atoms.
            states.assign(data, data + xcb_get_property_value_length(current.get()) / 4);
        }
        for (xcb_atom_t state : wanted)
            if (state != XCB_ATOM_NONE && std::find(states.begin(), states.end(), state) == states.end())
                states.push_back(state);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netWmState, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(states.size()), states.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netWmDesktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    } else {
        // One _NET_WM_STATE message carries at most two states. Without `above` the second is
        // XCB_ATOM_NONE, which is 0 and names no state.
        sendToRoot(c, s.screen->root, window, netWmState, stateAdd, wanted[0], wanted[3], sourceApplication);
        sendToRoot(c, s.screen->root, window, netWmState, stateAdd, wanted[1], wanted[2], sourceApplication);
        // In this message the source indication is the second word, not the fourth.
        sendToRoot(c, s.screen->root, window, netWmDesktop, allDesktops, sourceApplication, 0, 0);
    }
    // A round trip: the requests are the server's before the caller goes on to map the window.
    XcbReply<xcb_generic_error_t> error(xcb_request_check(c, xcb_no_operation_checked(c)));
    return error == nullptr;
}

}  // namespace pelvane
