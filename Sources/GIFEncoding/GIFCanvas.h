#pragma once

#include "GIFEncoding/PixelRect.h"
#include "GIFEncoding/RgbaImage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pelvane {

// A GIF's canvas held in tiles of 64 × 64 pixels (RGBA8, straight alpha), each made when something is first
// drawn into it: a tiny file over a huge canvas costs memory in proportion to what its frames cover, not to
// the canvas. A copy shares its tiles with the original until either writes into one; a copy handed to
// another thread may be read there while the original goes on drawing.
class GIFCanvas {
public:
    static constexpr int tileSide = 64;

    GIFCanvas() = default;
    GIFCanvas(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }

    // Tile (column, row): its pixels, rows of tileWidth(column) pixels; nullptr where nothing was drawn,
    // which reads as transparent.
    const uint8_t* tile(int column, int row) const { return tiles_[size_t(row) * size_t(columns_) + size_t(column)].get(); }
    int tileWidth(int column) const { return std::min(tileSide, width_ - column * tileSide); }
    int tileHeight(int row) const { return std::min(tileSide, height_ - row * tileSide); }

    // The pixel (x, y) for writing, its tile made or unshared first; the rest of the tile's row follows it.
    uint8_t* pixelForWrite(int x, int y);

    // Everything transparent again, every tile let go.
    void clear();
    // The area (inside the canvas) transparent again.
    void clear(const PixelRect& area);
    // The area's pixels (inside the canvas), tightly packed.
    std::vector<uint8_t> copyArea(const PixelRect& area) const;

    // What lies under an area, kept to be put back: the tiles the area touches, shared with the canvas
    // until either writes into one, so keeping it costs a pointer per tile, not its pixels.
    class Saved {
    public:
        const PixelRect& area() const { return area_; }

    private:
        friend class GIFCanvas;
        PixelRect area_;
        std::vector<std::shared_ptr<uint8_t[]>> tiles_;  // row by row over the tiles the area touches
    };
    Saved save(const PixelRect& area) const;
    // The saved area as it was when saved; the rest of the canvas stays as it is.
    void restore(const Saved& saved);
    // The whole canvas as one image.
    RgbaImage image() const;
    // The bytes the tiles hold.
    int64_t bytes() const;

    // The rows of an area (inside the canvas) one at a time, each valid until the next is asked for.
    std::function<const uint8_t*(int y)> rows(const PixelRect& area) const;

private:
    uint8_t* writable(int column, int row);

    int width_ = 0;
    int height_ = 0;
    int columns_ = 0;
    int rows_ = 0;
    std::vector<std::shared_ptr<uint8_t[]>> tiles_;
};

}  // namespace pelvane
