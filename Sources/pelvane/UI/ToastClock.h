#pragma once

#include <functional>
#include <memory>

namespace pelvane {

// Deferred work on the main thread. Dropping the returned handle cancels work that has not run yet.
class ToastClock {
public:
    using Handle = std::shared_ptr<void>;
    virtual ~ToastClock() = default;
    virtual Handle after(double seconds, std::function<void()> work) = 0;

    // Single-shot QTimers on the main thread.
    static ToastClock& system();
};

}  // namespace pelvane
