#include "UI/ToastClock.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

class TimerClock final : public ToastClock {
public:
    Handle after(double seconds, std::function<void()> work) override {
        auto pending = std::make_shared<std::function<void()>>(std::move(work));
        // Durations come from callers unchecked: keep them inside what a timer can hold.
        const double ms = std::isfinite(seconds) ? std::clamp(seconds * 1000.0, 0.0, 2.0e9) : 0.0;
        // The timer only holds a weak reference, so dropping the handle cancels without touching the timer
        // (the work may drop its own handle while it runs).
        QTimer::singleShot(static_cast<int>(std::lround(ms)), Qt::PreciseTimer, QCoreApplication::instance(),
                           [weak = std::weak_ptr(pending)] {
                               if (const auto work = weak.lock()) {
                                   const std::function<void()> run = *work;
                                   run();
                               }
                           });
        return pending;
    }
};

}  // namespace

ToastClock& ToastClock::system() {
    static TimerClock clock;
    return clock;
}

}  // namespace pelvane
