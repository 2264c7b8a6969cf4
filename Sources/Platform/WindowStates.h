#pragma once

#include <cstdint>

namespace pelvane {

// Window-manager states of our own top-level windows (EWMH).
class WindowStates {
public:
    // Keeps the window on every desktop (`_NET_WM_DESKTOP` 0xFFFFFFFF and `_NET_WM_STATE_STICKY`) and out of
    // the taskbar and the pager (`_NET_WM_STATE_SKIP_TASKBAR`, `_SKIP_PAGER`). An unmapped window gets them
    // as properties, which the window manager reads when the window is mapped (it drops them when the window
    // is withdrawn, so call this before every map); a mapped one asks for them with client messages to the
    // root. Opens a short connection of its own and returns once the server has taken the requests; false
    // when the display cannot be reached or the window is gone. `above` adds `_NET_WM_STATE_ABOVE`.
    static bool setAuxiliary(uint32_t window, bool above = false);
};

}  // namespace pelvane
