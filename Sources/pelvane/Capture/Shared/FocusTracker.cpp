/*
 * Implements FocusTracker on top of ActiveWindow: no active window becomes nullopt, isOwn comes
 * from comparing process ids, and activate() passes on only the window id, so the name and isOwn
 * play no part.
 */
#include "Capture/Shared/FocusTracker.h"

#include "Platform/ActiveWindow.h"

#include <QCoreApplication>

namespace pelvane {

namespace {

class ActiveWindowTracker : public FocusTracker {
public:
    std::optional<Frontmost> frontmost() override {
        const auto window = ActiveWindow::current();
        if (!window) return std::nullopt;
        return Frontmost{window->id, window->className, window->pid == QCoreApplication::applicationPid()};
    }
    bool activate(const Frontmost& app) override { return ActiveWindow::activate(app.window); }
};

}  // namespace

std::unique_ptr<FocusTracker> FocusTracker::system() { return std::make_unique<ActiveWindowTracker>(); }

}  // namespace pelvane
