#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace pelvane {

// The window the window manager calls active (EWMH `_NET_ACTIVE_WINDOW`), which stands for the frontmost
// application on X11. Each call opens a short connection of its own, so it works from any thread.
class ActiveWindow {
public:
    struct Window {
        uint32_t id = 0;
        QString className;  // the class part of WM_CLASS, "" when unset
        int64_t pid = 0;    // _NET_WM_PID, 0 when unset
        bool operator==(const Window&) const = default;
    };

    // The active window, or nothing when no window manager names one.
    static std::optional<Window> current();

    // Asks the window manager to activate the window (a `_NET_ACTIVE_WINDOW` client message from a pager,
    // source indication 2); without an EWMH window manager the input focus is set directly. False when the
    // window no longer exists or the display cannot be reached.
    static bool activate(uint32_t window);
};

}  // namespace pelvane
