#include "GIFEncoding/GIFFrameEncoder.h"

#include "GIFEncoding/LzwEncoder.h"
#include "GIFEncoding/PaletteQuantizer.h"

#include <algorithm>

namespace pelvane {

namespace {

void put16(std::vector<uint8_t>& out, int value)
{
    out.push_back(uint8_t(value & 0xFF));
    out.push_back(uint8_t((value >> 8) & 0xFF));
}

}  // namespace

std::optional<std::vector<uint8_t>> GIFFrameEncoder::encode(const RgbaImage& image, const PixelRect& region)
{
    if (!image.isValid() || region.isEmpty() || region.x < 0 || region.y < 0 || region.right() > image.width
        || region.bottom() > image.height || region.width > 0xFFFF || region.height > 0xFFFF)
        return std::nullopt;

    const size_t stride = size_t(image.width) * 4;
    const uint8_t* origin = image.pixels.data() + size_t(region.y) * stride + size_t(region.x) * 4;
    const IndexedImage indexed = PaletteQuantizer::quantize(origin, region.width, region.height, stride);
    const int bits = indexed.paletteBits();

    std::vector<uint8_t> gif;
    gif.reserve(indexed.indices.size() / 2 + 1024);
    gif.insert(gif.end(), {'G', 'I', 'F', '8', '9', 'a'});
    put16(gif, region.width);
    put16(gif, region.height);
    gif.push_back(uint8_t(0x80 | 0x70 | (bits - 1)));  // global table, 8-bit colour resolution
    gif.push_back(0);
    gif.push_back(0);
    gif.insert(gif.end(), indexed.palette.begin(), indexed.palette.end());
    gif.push_back(0x2C);
    put16(gif, 0);
    put16(gif, 0);
    put16(gif, region.width);
    put16(gif, region.height);
    gif.push_back(0);
    LzwEncoder::encode(indexed.indices.data(), indexed.indices.size(), std::max(2, bits), gif);
    gif.push_back(0x3B);
    return gif;
}

}  // namespace pelvane
