/*
 * Turns a rectangle of an RGBA image, or rows handed in by the caller, into the bytes of a
 * one-frame GIF. Each overload checks the size first, has the quantizer reduce the pixels to
 * palette indices, and passes the result to one shared writer that lays out the stream. The
 * overloads differ only in where pixels come from and whether a colour reduction is learned or
 * followed. No state is kept between calls.
 */
#include "GIFEncoding/GIFFrameEncoder.h"

#include "GIFEncoding/LzwEncoder.h"
#include "GIFEncoding/PaletteQuantizer.h"

#include <algorithm>

namespace pelvane {

namespace {

// Low byte first, as GIF stores its numbers: 300 becomes 0x2C, 0x01. Higher bits are dropped, so
// callers must keep values within 0 to 65,535.
void put16(std::vector<uint8_t>& out, int value)
{
    out.push_back(uint8_t(value & 0xFF));
    out.push_back(uint8_t((value >> 8) & 0xFF));
}

bool fits(const RgbaImage& image, const PixelRect& region)
{
    return image.isValid() && !region.isEmpty() && region.x >= 0 && region.y >= 0 && region.right() <= image.width
           && region.bottom() <= image.height && region.width <= 0xFFFF && region.height <= 0xFFFF;
}

// For an image 100 pixels wide and a region at (10, 2), this is byte 2 × 100 × 4 + 10 × 4 = 840.
// Later rows are a full image stride apart, not a region's width.
const uint8_t* origin(const RgbaImage& image, const PixelRect& region)
{
    return image.pixels.data() + size_t(region.y) * size_t(image.width) * 4 + size_t(region.x) * 4;
}

std::vector<uint8_t> stream(const IndexedImage& indexed)
{
    const int bits = indexed.paletteBits();
    std::vector<uint8_t> gif;
    gif.reserve(indexed.indices.size() / 4 + 1024);
    gif.insert(gif.end(), {'G', 'I', 'F', '8', '9', 'a'});
    put16(gif, indexed.width);
    put16(gif, indexed.height);
    // The low three bits give a table of 2^bits colours, so the palette must hold exactly that
    // many: 8 bits give 0xF7.
    gif.push_back(uint8_t(0x80 | 0x70 | (bits - 1)));  // global table, 8-bit colour resolution
    gif.push_back(0);
    gif.push_back(0);
    gif.insert(gif.end(), indexed.palette.begin(), indexed.palette.end());
    gif.push_back(0x2C);
    put16(gif, 0);
    put16(gif, 0);
    put16(gif, indexed.width);
    put16(gif, indexed.height);
    gif.push_back(0);
    // GIF allows no LZW code size below 2, so a two-colour image has a 1-bit table but still uses
    // 2 here.
    LzwEncoder::encode(indexed.indices.data(), indexed.indices.size(), std::max(2, bits), gif);
    gif.push_back(0x3B);
    return gif;
}

}  // namespace

std::optional<std::vector<uint8_t>> GIFFrameEncoder::encode(const RgbaImage& image, const PixelRect& region)
{
    return encode(image, region, nullptr);
}

std::optional<std::vector<uint8_t>> GIFFrameEncoder::encode(const RgbaImage& image, const PixelRect& region,
                                                            PaletteReference* learned)
{
    if (!fits(image, region)) return std::nullopt;
    const size_t stride = size_t(image.width) * 4;
    return stream(PaletteQuantizer::quantize(origin(image, region), region.width, region.height, stride, learned));
}

std::optional<std::vector<uint8_t>> GIFFrameEncoder::encode(const RgbaImage& image, const PixelRect& region,
                                                            const PaletteReference& reference)
{
    if (!fits(image, region)) return std::nullopt;
    const size_t stride = size_t(image.width) * 4;
    return stream(PaletteQuantizer::quantize(origin(image, region), region.width, region.height, stride, reference));
}

std::optional<std::vector<uint8_t>> GIFFrameEncoder::encode(const PixelRows& rows, int width, int height,
                                                            PaletteReference* learned)
{
    if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF) return std::nullopt;
    return stream(PaletteQuantizer::quantize(rows, width, height, learned));
}

std::optional<std::vector<uint8_t>> GIFFrameEncoder::encode(const PixelRows& rows, int width, int height,
                                                            const PaletteReference& reference)
{
    if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF) return std::nullopt;
    return stream(PaletteQuantizer::quantize(rows, width, height, reference));
}

}  // namespace pelvane
