#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelvane {

// A frame's pixels as the GIF code takes and gives them: tightly packed rows of RGBA8 (R, G, B, A in
// memory), straight (not premultiplied) alpha. The encoder ignores alpha, since recorded frames are
// opaque; the reader sets alpha 0 where no frame has drawn yet. Callers convert from their own image
// types at their edge (QImage::Format_RGBA8888 has exactly this layout).
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    RgbaImage() = default;
    RgbaImage(int width, int height) : width(width), height(height), pixels(size_t(width) * height * 4, 0) {}

    // True when the size is positive and the pixel buffer holds exactly width × height pixels.
    bool isValid() const { return width > 0 && height > 0 && pixels.size() == size_t(width) * height * 4; }
    uint8_t* row(int y) { return pixels.data() + size_t(y) * width * 4; }
    const uint8_t* row(int y) const { return pixels.data() + size_t(y) * width * 4; }

    bool operator==(const RgbaImage&) const = default;
};

}  // namespace pelvane
