#pragma once

#include "GIFEncoding/PaletteQuantizer.h"
#include "GIFEncoding/PixelRect.h"
#include "GIFEncoding/RgbaImage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pelvane {

// Encodes one image as a complete one-frame GIF stream in memory: header, global colour table, image
// descriptor at (0, 0) without a local table, LZW data and trailer, the way a general-purpose encoder
// lays out a single image.
class GIFFrameEncoder {
public:
    // The pixels of `region` of `image`; absent when the region is empty or not inside the image, or the
    // image's buffer does not match its size.
    static std::optional<std::vector<uint8_t>> encode(const RgbaImage& image, const PixelRect& region);

    // The same for the frames of one recording: the first gives `learned` how its colours were reduced,
    // and later ones follow that `reference` where it fits them.
    static std::optional<std::vector<uint8_t>> encode(const RgbaImage& image, const PixelRect& region,
                                                      PaletteReference* learned);
    static std::optional<std::vector<uint8_t>> encode(const RgbaImage& image, const PixelRect& region,
                                                      const PaletteReference& reference);

    // The same for `width` × `height` pixels given row by row (up to 65,535 each way).
    static std::optional<std::vector<uint8_t>> encode(const PixelRows& rows, int width, int height,
                                                      PaletteReference* learned);
    static std::optional<std::vector<uint8_t>> encode(const PixelRows& rows, int width, int height,
                                                      const PaletteReference& reference);
};

}  // namespace pelvane
