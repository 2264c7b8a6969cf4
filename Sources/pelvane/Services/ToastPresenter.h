#pragma once

#include <QString>
#include <functional>

namespace pelvane {

// What the notifier needs of the on-screen toast.
class ToastPresenter {
public:
    virtual ~ToastPresenter() = default;
    // Replaces any toast on screen; it goes away by itself after `duration` seconds. With `onClick`, a click
    // calls it once and dismisses the toast; without, the toast lets the mouse through.
    virtual void show(const QString& title, const QString& body, double duration, std::function<void()> onClick) = 0;
    // Fades the current toast out; nothing when none is shown.
    virtual void dismiss() = 0;
};

}  // namespace pelvane
