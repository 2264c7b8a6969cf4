#pragma once

#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pelvane {

// What the server and the window manager say of one top-level client window.
struct WindowProperties {
    uint32_t id = 0;
    std::optional<uint32_t> pid;        // _NET_WM_PID
    QString className;                  // WM_CLASS, class part
    std::vector<QString> types;         // _NET_WM_WINDOW_TYPE, most preferred first, without the prefix
    bool viewable = true;
    bool hidden = false;                // _NET_WM_STATE_HIDDEN (minimised, shaded away)
    std::optional<uint32_t> desktop;    // _NET_WM_DESKTOP; 0xFFFFFFFF is every desktop
    std::optional<uint32_t> opacity;    // _NET_WM_WINDOW_OPACITY
    QRect frame;                        // root pixels, see WindowList::frame
    bool operator==(const WindowProperties&) const = default;
};

// A window that can be picked: the client window's id, its application's name and its frame.
struct WindowEntry {
    uint32_t id = 0;
    QString appName;
    QRect frame;
    bool operator==(const WindowEntry&) const = default;
};

// The managed top-level windows of the X screen over EWMH, on a connection of its own (so it works from
// any one thread).
class WindowList {
public:
    explicit WindowList(const QString& display = QString());
    ~WindowList();
    WindowList(const WindowList&) = delete;
    WindowList& operator=(const WindowList&) = delete;

    bool isConnected() const;

    // Every top-level client, back to front: the window manager's stacking list, or the root's mapped
    // children that are not override-redirect when no manager keeps one.
    std::vector<WindowProperties> stacking();
    // Whether a compositing manager owns the screen (_NET_WM_CM_Sn), so see-through windows blend.
    bool hasCompositingManager();
    // _NET_CURRENT_DESKTOP, when the window manager sets it.
    std::optional<uint32_t> currentDesktop();

    // The windows a user can pick, front to back (see `filter`).
    std::vector<WindowEntry> onScreen(uint32_t ownPid);

    // Keeps a window when it is viewable and not hidden, on the current desktop (or every desktop), not
    // fully transparent, not owned by `ownPid`, and of a normal, dialog, utility or toolbar type (no type
    // counts as normal). A window without a pid is kept: this process always sets one. The application
    // name is the class part of WM_CLASS, else the process's command name, else empty.
    static std::vector<WindowEntry> filter(const std::vector<WindowProperties>& backToFront, uint32_t ownPid,
                                           std::optional<uint32_t> currentDesktop);

    // The window as the user sees it, in root pixels: the client's area with the decorations the window
    // manager adds (_NET_FRAME_EXTENTS), less the shadow margins a self-decorated client draws
    // (_GTK_FRAME_EXTENTS). Empty when the window does not exist.
    std::optional<QRect> frame(uint32_t window);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelvane
