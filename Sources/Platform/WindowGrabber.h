#pragma once

#include "Platform/WindowList.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>

namespace pelvane {

// Reads one top-level window's pixels over a connection of its own (any one worker thread).
//
// With the Composite extension the window manager's frame window (the root's child holding the client)
// is redirected for the time of the grab and its off-screen pixmap read, so covered and off-screen
// parts are included; the image is then cut to WindowList::frame, the window as the user sees it with
// its title bar and borders, without the shadow margins of self-decorated clients. A frame of depth 32
// keeps its alpha (premultiplied, transparent corners stay transparent); depth 24 is opaque. Without
// Composite the visible part of that rectangle is read from the root window instead.
class WindowGrabber {
public:
    enum class Failure { none, closed, unreadable };

    explicit WindowGrabber(const QString& display = QString());
    ~WindowGrabber();
    WindowGrabber(const WindowGrabber&) = delete;
    WindowGrabber& operator=(const WindowGrabber&) = delete;

    bool isConnected() const;
    bool hasComposite() const;

    // The window's pixels, rows top to bottom; `frame` receives the rectangle they show in root pixels.
    // A null image on failure: `closed` when the window no longer exists or is not on screen,
    // `unreadable` when the server gave no image (the reason in `error`).
    QImage grab(uint32_t window, QRect* frame = nullptr, Failure* failure = nullptr, QString* error = nullptr);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelvane
