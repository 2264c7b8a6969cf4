#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace pelvane {

// The application in front, as the capture flows remember and restore it.
class FocusTracker {
public:
    struct Frontmost {
        uint32_t window = 0;
        QString name;   // for the log: the window's class
        bool isOwn = false;  // one of this process's windows
        bool operator==(const Frontmost&) const = default;
    };

    virtual ~FocusTracker() = default;
    virtual std::optional<Frontmost> frontmost() = 0;
    // False when it is gone.
    virtual bool activate(const Frontmost& app) = 0;

    // The window manager's active window (_NET_ACTIVE_WINDOW).
    static std::unique_ptr<FocusTracker> system();
};

}  // namespace pelvane
