/*
 * Opens an X connection and steps through the server's screens to the one whose number xcb_connect
 * took from the display name.
 */
#include "Platform/Xcb.h"

namespace pelvane {

XcbScreen connectToScreen(const QString& display) {
    XcbScreen out;
    const QByteArray name = display.toLocal8Bit();
    out.connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &out.screenNumber);
    if (xcb_connection_has_error(out.connection)) return out;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(out.connection));
    // Screen number 1 takes one step; running out of screens leaves a null screen.
    for (int i = 0; i < out.screenNumber && it.rem; ++i) xcb_screen_next(&it);
    out.screen = it.rem ? it.data : nullptr;
    return out;
}

}  // namespace pelvane
