#pragma once

#include <QString>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace pelvane {

// An xcb reply (or error), freed with free() as xcb requires.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// A new connection to `display` ($DISPLAY when empty) and its default screen. The connection is set even
// when it failed (check xcb_connection_has_error; disconnect it either way); the screen is null then.
struct XcbScreen {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    int screenNumber = 0;
};
XcbScreen connectToScreen(const QString& display);

}  // namespace pelvane
