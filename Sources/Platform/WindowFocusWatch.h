#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>

namespace pelvane {

// Tells when a top-level X window loses the keyboard focus it was given while mapped, read from the
// server's own events in their order. Qt reports a lost focus a moment late, by which time a window
// withdrawn and shown again may already be up: that late report must not count against the new showing.
// A focus moved away by a keyboard grab (a hotkey, a menu) is not a loss. Lives on the GUI thread.
class WindowFocusWatch : public QAbstractNativeEventFilter {
public:
    WindowFocusWatch(uint32_t window, std::function<void()> lost);
    ~WindowFocusWatch() override;
    WindowFocusWatch(const WindowFocusWatch&) = delete;
    WindowFocusWatch& operator=(const WindowFocusWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    uint32_t window_;
    std::function<void()> lost_;
    bool focused_ = false;  // focus arrived since the window was last mapped
};

}  // namespace pelvane
