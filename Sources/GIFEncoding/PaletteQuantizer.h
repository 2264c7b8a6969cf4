#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelvane {

// An image as palette indices, ready for LZW.
struct IndexedImage {
    int width = 0;
    int height = 0;
    // RGB triples; the entry count is a power of two of at least 4, so the LZW code size is at least 2.
    std::vector<uint8_t> palette;
    std::vector<uint8_t> indices;  // width × height, row by row
    bool exact = false;            // every colour kept as it was

    int paletteBits() const;  // log2 of the entry count
};

// Turns RGBA pixels into at most 256 colours. Up to 256 distinct colours are kept exactly (flat screen
// content stays lossless, white stays white); more are reduced by median cut over a 6-bit-per-channel
// histogram, each entry the mean of its box's 8-bit colours. No dithering: unchanged pixels keep the same
// colour from frame to frame. Alpha is ignored.
class PaletteQuantizer {
public:
    // `stride` is the distance in bytes between rows of `rgba`.
    static IndexedImage quantize(const uint8_t* rgba, int width, int height, size_t stride);
};

}  // namespace pelvane
