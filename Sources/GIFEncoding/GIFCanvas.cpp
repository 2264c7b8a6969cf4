#include "GIFEncoding/GIFCanvas.h"

#include <cstring>

namespace pelvane {

GIFCanvas::GIFCanvas(int width, int height)
    : width_(width),
      height_(height),
      columns_((width + tileSide - 1) / tileSide),
      rows_((height + tileSide - 1) / tileSide),
      tiles_(size_t(columns_) * size_t(rows_))
{
}

uint8_t* GIFCanvas::writable(int column, int row)
{
    std::shared_ptr<uint8_t[]>& tile = tiles_[size_t(row) * size_t(columns_) + size_t(column)];
    const size_t size = size_t(tileWidth(column)) * size_t(tileHeight(row)) * 4;
    if (!tile) {
        tile.reset(new uint8_t[size]());
    } else if (tile.use_count() > 1) {
        std::shared_ptr<uint8_t[]> own(new uint8_t[size]);
        std::memcpy(own.get(), tile.get(), size);
        tile = std::move(own);
    }
    return tile.get();
}

uint8_t* GIFCanvas::pixelForWrite(int x, int y)
{
    const int column = x / tileSide, row = y / tileSide;
    return writable(column, row) + (size_t(y - row * tileSide) * size_t(tileWidth(column)) + size_t(x - column * tileSide)) * 4;
}

void GIFCanvas::clear()
{
    for (auto& tile : tiles_) tile.reset();
}

void GIFCanvas::clear(const PixelRect& area)
{
    const PixelRect inside = area.intersected({0, 0, width_, height_});
    if (inside.isEmpty()) return;
    for (int row = inside.y / tileSide; row * tileSide < inside.bottom(); ++row)
        for (int column = inside.x / tileSide; column * tileSide < inside.right(); ++column) {
            const size_t index = size_t(row) * size_t(columns_) + size_t(column);
            if (!tiles_[index]) continue;
            const PixelRect bounds{column * tileSide, row * tileSide, tileWidth(column), tileHeight(row)};
            const PixelRect part = inside.intersected(bounds);
            if (part == bounds) {
                tiles_[index].reset();
                continue;
            }
            uint8_t* pixels = writable(column, row);
            for (int y = part.y; y < part.bottom(); ++y)
                std::memset(pixels + (size_t(y - bounds.y) * size_t(bounds.width) + size_t(part.x - bounds.x)) * 4, 0,
                            size_t(part.width) * 4);
        }
}

std::vector<uint8_t> GIFCanvas::copyArea(const PixelRect& area) const
{
    std::vector<uint8_t> pixels(size_t(area.width) * size_t(area.height) * 4, 0);
    for (int row = area.y / tileSide; row * tileSide < area.bottom(); ++row)
        for (int column = area.x / tileSide; column * tileSide < area.right(); ++column) {
            const uint8_t* from = tile(column, row);
            if (!from) continue;
            const PixelRect bounds{column * tileSide, row * tileSide, tileWidth(column), tileHeight(row)};
            const PixelRect part = area.intersected(bounds);
            for (int y = part.y; y < part.bottom(); ++y)
                std::memcpy(pixels.data() + (size_t(y - area.y) * size_t(area.width) + size_t(part.x - area.x)) * 4,
                            from + (size_t(y - bounds.y) * size_t(bounds.width) + size_t(part.x - bounds.x)) * 4,
                            size_t(part.width) * 4);
        }
    return pixels;
}

void GIFCanvas::pasteArea(const PixelRect& area, const std::vector<uint8_t>& pixels)
{
    for (int row = area.y / tileSide; row * tileSide < area.bottom(); ++row)
        for (int column = area.x / tileSide; column * tileSide < area.right(); ++column) {
            const PixelRect bounds{column * tileSide, row * tileSide, tileWidth(column), tileHeight(row)};
            const PixelRect part = area.intersected(bounds);
            // Putting back nothing into a tile that holds nothing leaves it unmade.
            if (!tile(column, row)) {
                bool blank = true;
                for (int y = part.y; y < part.bottom() && blank; ++y) {
                    const uint8_t* from = pixels.data() + (size_t(y - area.y) * size_t(area.width) + size_t(part.x - area.x)) * 4;
                    for (int x = 0; x < part.width * 4 && blank; ++x) blank = from[x] == 0;
                }
                if (blank) continue;
            }
            uint8_t* to = writable(column, row);
            for (int y = part.y; y < part.bottom(); ++y)
                std::memcpy(to + (size_t(y - bounds.y) * size_t(bounds.width) + size_t(part.x - bounds.x)) * 4,
                            pixels.data() + (size_t(y - area.y) * size_t(area.width) + size_t(part.x - area.x)) * 4,
                            size_t(part.width) * 4);
        }
}

RgbaImage GIFCanvas::image() const
{
    RgbaImage out(width_, height_);
    for (int row = 0; row < rows_; ++row)
        for (int column = 0; column < columns_; ++column) {
            const uint8_t* from = tile(column, row);
            if (!from) continue;
            const int w = tileWidth(column);
            for (int y = 0; y < tileHeight(row); ++y)
                std::memcpy(out.row(row * tileSide + y) + size_t(column) * tileSide * 4, from + size_t(y) * size_t(w) * 4,
                            size_t(w) * 4);
        }
    return out;
}

int64_t GIFCanvas::bytes() const
{
    int64_t total = 0;
    for (int row = 0; row < rows_; ++row)
        for (int column = 0; column < columns_; ++column)
            if (tile(column, row)) total += int64_t(tileWidth(column)) * tileHeight(row) * 4;
    return total;
}

}  // namespace pelvane
