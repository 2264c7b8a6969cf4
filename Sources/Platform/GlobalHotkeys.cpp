/*
 * Grabs keys on the X root window over Qt's own connection and reports their presses by the
 * caller's id. create asks for detectable auto-repeat and installs the object as a native event
 * filter; grab and ungrab record in grabs_ what is held on the server, and the filter matches key
 * events against it. held_ keeps the keycodes of matched presses until their release, so that one
 * press is reported once.
 */
#include "Platform/GlobalHotkeys.h"

#include "Platform/KeyTable.h"

#include <QGuiApplication>
#include <xcb/xcb.h>
// xkb.h names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace pelvane {

namespace {

// The lock modifiers a grab must ignore: Caps Lock, NumLock and both.
constexpr uint16_t lockVariants[] = {0, KeyTable::xLock, KeyTable::xMod2, KeyTable::xLock | KeyTable::xMod2};
// Only these bits are compared, so a press with Caps Lock or NumLock on still matches its grab.
constexpr uint16_t matchMask = KeyTable::xShift | KeyTable::xControl | KeyTable::xMod1 | KeyTable::xMod4;

}  // namespace

std::unique_ptr<X11GlobalHotkeys> X11GlobalHotkeys::create() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return nullptr;
    xcb_connection_t* connection = x11->connection();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem) return nullptr;

    // Repeated presses of a held key arrive without releases between them, so they can be told apart.
    xcb_discard_reply(connection, xcb_xkb_use_extension(connection, 1, 0).sequence);
    // Without this flag the server sends a release before each repeat, which would empty held_ and
    // report a held key again and again.
    xcb_discard_reply(connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD,
                                                           XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                                           XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0)
                                      .sequence);

    std::unique_ptr<X11GlobalHotkeys> hotkeys(new X11GlobalHotkeys(connection, screens.data->root));
    qGuiApp->installNativeEventFilter(hotkeys.get());
    return hotkeys;
}

X11GlobalHotkeys::X11GlobalHotkeys(xcb_connection_t* connection, uint32_t root)
    : connection_(connection), root_(root) {}

X11GlobalHotkeys::~X11GlobalHotkeys() {
    if (qGuiApp) qGuiApp->removeNativeEventFilter(this);
    for (const auto& [id, grab] : grabs_) ungrabVariants(grab.keycode, grab.modifiers);
    // Ungrab requests are only buffered; the flush sends them, as Qt's connection outlives this
    // object.
    xcb_flush(connection_);
}

// Takes all four lock variants or none. If the third fails, done is 2 and the first two are
// released again. Checking each request waits for the server, so the status is known on return.
int X11GlobalHotkeys::grabVariants(uint8_t keycode, uint16_t modifiers) {
    int status = 0;
    size_t done = 0;
    for (uint16_t variant : lockVariants) {
        // Events of the grab always go to the root window, never to a focused window of ours.
        const xcb_void_cookie_t cookie = xcb_grab_key_checked(connection_, 0, root_, modifiers | variant, keycode,
                                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            status = error->error_code;
            free(error);
            break;
        }
        ++done;
    }
    if (status != 0) {
        for (size_t i = 0; i < done; ++i) xcb_ungrab_key(connection_, keycode, root_, modifiers | lockVariants[i]);
        xcb_flush(connection_);
    }
    return status;
}

void X11GlobalHotkeys::ungrabVariants(uint8_t keycode, uint16_t modifiers) {
    for (uint16_t variant : lockVariants) xcb_ungrab_key(connection_, keycode, root_, modifiers | variant);
}

int X11GlobalHotkeys::grab(uint32_t id, uint16_t virtualKeyCode, uint64_t flags) {
    // The id's old key is released even if the new grab then fails. Without this, overwriting the
    // entry would leave the old grabs on the server with no record to release them by.
    ungrab(id);
    const auto keycode = KeyTable::xKeycode(virtualKeyCode);
    if (!keycode) return 2;  // BadValue: no such key here
    const uint16_t modifiers = KeyTable::xModifiers(flags);
    const int status = grabVariants(*keycode, modifiers);
    if (status == 0) grabs_[id] = Grab{*keycode, modifiers};
    return status;
}

void X11GlobalHotkeys::ungrab(uint32_t id) {
    const auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    ungrabVariants(it->second.keycode, it->second.modifiers);
    xcb_flush(connection_);
    grabs_.erase(it);
}

// Sees the X events Qt reads; returning true stops Qt from handling the event further.
bool X11GlobalHotkeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    switch (event->response_type & 0x7f) {
    case XCB_KEY_PRESS: {
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (press->event != root_) return false;
        const uint16_t state = press->state & matchMask;
        for (const auto& [id, grab] : grabs_) {
            if (grab.keycode != press->detail || grab.modifiers != state) continue;
            if (!held_.insert(press->detail).second) return true;  // auto-repeat of a held key
            // Nothing may touch the loop's entry after this call, since the handler may call grab
            // or ungrab and change grabs_. Hence the return right after it.
            if (onPressed) onPressed(id);
            return true;
        }
        return false;
    }
    case XCB_KEY_RELEASE: {
        auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
        // Erased whichever window the release is for, so that the key's next press counts as a new
        // one.
        held_.erase(release->detail);
        return release->event == root_;
    }
    case XCB_MAPPING_NOTIFY: {
        // The keyboard changed: grabs are by key position, so the same keycodes are grabbed again.
        for (const auto& [id, grab] : grabs_) {
            ungrabVariants(grab.keycode, grab.modifiers);
            grabVariants(grab.keycode, grab.modifiers);
        }
        return false;
    }
    default:
        return false;
    }
}

}  // namespace pelvane
