/*
 * Sees the raw X events Qt receives and calls back when one window loses a keyboard focus it had
 * gained. One flag carries the state: a focus-in sets it, while a map, an unmap or a reported loss
 * clears it, so each gain leads to at most one callback. Every event is passed on to Qt
 * unconsumed.
 */
#include "Platform/WindowFocusWatch.h"

#include <QCoreApplication>
#include <xcb/xcb.h>

namespace pelvane {

WindowFocusWatch::WindowFocusWatch(uint32_t window, std::function<void()> lost)
    : window_(window), lost_(std::move(lost)) {
    QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowFocusWatch::~WindowFocusWatch() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool WindowFocusWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The masked top bit only marks events made with SendEvent.
    switch (event->response_type & 0x7f) {
    case XCB_MAP_NOTIFY:
        if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == window_) focused_ = false;
        break;
    case XCB_UNMAP_NOTIFY:
        // The focus leaves with the window; its FocusOut follows and is no loss of a later showing.
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window_) focused_ = false;
        break;
    case XCB_FOCUS_IN: {
        auto* in = reinterpret_cast<xcb_focus_in_event_t*>(event);
        if (in->event == window_ && in->detail != XCB_NOTIFY_DETAIL_POINTER) focused_ = true;
        break;
    }
    case XCB_FOCUS_OUT: {
        auto* out = reinterpret_cast<xcb_focus_out_event_t*>(event);
        if (out->event != window_ || !focused_) break;
        // Focus that passes to a child (inferior) is still within this window.
        if (out->detail == XCB_NOTIFY_DETAIL_POINTER || out->detail == XCB_NOTIFY_DETAIL_INFERIOR) break;
        if (out->mode == XCB_NOTIFY_MODE_GRAB || out->mode == XCB_NOTIFY_MODE_UNGRAB) break;
        // Cleared before the callback, so whatever that does finds the loss already recorded.
        focused_ = false;
        if (lost_) lost_();
        break;
    }
    default: break;
    }
    return false;
}

}  // namespace pelvane
