#pragma once

#include <chrono>

namespace pelvane {

// The host time clock every recorded frame and audio buffer is stamped with, in seconds.
inline double hostTime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace pelvane
