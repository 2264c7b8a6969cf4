#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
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

// Rows of RGBA pixels: `stride` bytes apart from `pixels`, or fetched one at a time (from a tiled canvas), each
// fetched row valid until the next is asked for.
struct PixelRows {
    const uint8_t* pixels = nullptr;
    size_t stride = 0;
    std::function<const uint8_t*(int y)> fetch;

    const uint8_t* row(int y) const { return fetch ? fetch(y) : pixels + size_t(y) * stride; }
};

// How one reduced frame turned colours into palette entries. Later frames of the same recording that
// fit it turn the same colours into the same entries, so what did not change looks the same and costs
// as little as it did before.
struct PaletteReference {
    std::vector<uint8_t> palette;                   // RGB triples
    std::unordered_map<uint32_t, uint8_t> exact;    // colours kept exactly, R | G << 8 | B << 16
    std::vector<uint32_t> reduced;                  // the frame's other colours, sorted
    std::vector<int16_t> binEntry;                  // entry per 6-bit-per-channel bin, -1 where unused
    double meanError = 0;                           // squared error per reduced pixel, channels summed

    bool isEmpty() const { return palette.empty(); }
};

// Turns RGBA pixels into at most 256 colours. Up to 256 distinct colours are kept exactly (flat screen
// content stays lossless, white stays white). More are reduced: colours covering many pixels keep an
// exact entry, and median cut over a 6-bit-per-channel histogram shares the rest, each entry the mean of
// its box's 8-bit colours. No dithering: unchanged pixels keep the same colour from frame to frame.
// Alpha is ignored.
class PaletteQuantizer {
public:
    // `stride` is the distance in bytes between rows of `rgba`. When `learned` is given and the colours
    // had to be reduced, it receives how they were.
    static IndexedImage quantize(const uint8_t* rgba, int width, int height, size_t stride,
                                 PaletteReference* learned = nullptr);

    // As above, following `reference`. Up to 256 colours stay exact, except those the reference reduced,
    // which take the entries they took there. Colours that must be reduced follow it where it represents
    // them about as well as it did its own frame; otherwise they are reduced afresh.
    static IndexedImage quantize(const uint8_t* rgba, int width, int height, size_t stride,
                                 const PaletteReference& reference);

    // The same over rows that need not lie in one buffer; each row is read once per pass.
    static IndexedImage quantize(const PixelRows& rows, int width, int height, PaletteReference* learned = nullptr);
    static IndexedImage quantize(const PixelRows& rows, int width, int height, const PaletteReference& reference);
};

}  // namespace pelvane
