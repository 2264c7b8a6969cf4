#pragma once

#include <cstdint>
#include <vector>

namespace pelvane {

// One captured image: 32-bit BGRA in sRGB, top row first. Frames share it by reference, so a sink that keeps
// a frame beyond the call keeps its pixels alive without a copy.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const PixelBuffer&) const = default;
};

}  // namespace pelvane
