#pragma once

#include <functional>

namespace pelvane {

// Stops the global hotkeys while a shortcut is being recorded (their grabs would take the very keys being
// pressed) and starts them again afterwards. Either may be empty.
struct HotkeyPause {
    std::function<void()> pause;
    std::function<void()> resume;
};

}  // namespace pelvane
