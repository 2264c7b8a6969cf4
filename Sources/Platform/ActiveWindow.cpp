/*
 * Reads and sets the active window by talking to the X server over a connection that lives for one
 * call. Properties on the root window tell which window is active and whether a window manager is
 * there; properties on the window itself give its class and process. Activation goes through the
 * manager when there is one and sets the input focus itself otherwise. Every question is a
 * blocking round trip.
 */
#include "Platform/ActiveWindow.h"
#include "Platform/Xcb.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pelvane {

namespace {

template <typename T>
using Reply = XcbReply<T>;

// One connection with its default screen's root window.
class Connection {
public:
    Connection() {
        int screenNumber = 0;
        // xcb_connect returns an object even when it fails, to be checked for an error and still
        // disconnected, so the destructor needs no condition.
        c_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c_)) return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (it.rem) root_ = it.data->root;
    }
    ~Connection() { xcb_disconnect(c_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return !xcb_connection_has_error(c_) && root_ != XCB_NONE; }
    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }

    xcb_atom_t atom(const char* name) const {
        // The 0 lets the server create an unknown name, so NONE comes back only when there was no
        // reply.
        Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The first 32-bit item of a property, or nothing.
    std::optional<uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const {
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, type, 0, 1), nullptr));
        // An unset property has format 0, and one of another type comes back without its value, so
        // both end here.
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
        return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    }

    QString wmClass(xcb_window_t window) const {
        // The length counts 32-bit units, so up to 1024 bytes are fetched.
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (!reply || reply->format != 8) return {};
        const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        const int length = xcb_get_property_value_length(reply.get());
        // "instance\0class\0": the class follows the first terminator.
        const char* end = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(length)));
        if (!end) return {};
        const int offset = static_cast<int>(end - data) + 1;
        int size = length - offset;
        // The last terminator may be absent, so it is dropped only when found: "term\0Term\0" has
        // length 10, offset 5 and size 5, which becomes 4.
        if (size > 0 && data[length - 1] == 0) --size;
        return size > 0 ? QString::fromLatin1(data + offset, size) : QString();
    }

    bool exists(xcb_window_t window) const {
        Reply<xcb_get_window_attributes_reply_t> reply(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
        return reply != nullptr;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

}  // namespace

std::optional<ActiveWindow::Window> ActiveWindow::current() {
    Connection c;
    if (!c.ok()) return std::nullopt;
    const auto id = c.cardinal(c.root(), c.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!id || *id == XCB_NONE) return std::nullopt;
    Window window;
    window.id = *id;
    window.className = c.wmClass(*id);
    window.pid = c.cardinal(*id, c.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).value_or(0);
    return window;
}

bool ActiveWindow::activate(uint32_t window) {
    Connection c;
    if (!c.ok() || window == XCB_NONE || !c.exists(window)) return false;
    const bool hasWindowManager =
        c.cardinal(c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).value_or(XCB_NONE) != XCB_NONE;
    if (hasWindowManager) {
        xcb_client_message_event_t event;
        // The server is sent all 32 bytes of the event, so the fields not set below must be zero.
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = c.atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2;  // source indication: a pager, so the manager does not second-guess it
        event.data.data32[1] = XCB_CURRENT_TIME;
        event.data.data32[2] = XCB_NONE;
        // Sent to the root window with the two substructure masks, which is how a window manager
        // receives such requests.
        xcb_send_event(c.get(), 0, c.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    } else {
        xcb_set_input_focus(c.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    // Waiting for this no-op makes the server process the request above before the connection
    // closes. The result does not tell whether the manager complied.
    Reply<xcb_generic_error_t> error(xcb_request_check(c.get(), xcb_no_operation_checked(c.get())));
    return error == nullptr;
}

}  // namespace pelvane
