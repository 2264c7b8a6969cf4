#pragma once

#include <cstdint>
#include <memory>

namespace pelvane {

// One 32-bit BGRA frame as the writer takes it. The pixels are shared, not copied: the writer keeps them
// alive while the frame waits for the encoder.
struct VideoFrame {
    std::shared_ptr<const uint8_t> bgra;  // top row first
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    double time = 0;  // presentation time in host-clock seconds
};

}  // namespace pelvane
