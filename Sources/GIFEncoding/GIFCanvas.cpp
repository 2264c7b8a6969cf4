/*
 * Stores a canvas of four-byte pixels as a grid of tiles, where a null tile stands for one that is
 * all zero. Tiles are shared by reference count between canvases and saved areas, and copied only
 * when one of the holders writes. Every pixel write therefore goes through writable(), which gives
 * this canvas a tile of its own first. Clearing or restoring a whole tile just swaps the pointer,
 * and the reading methods treat null as zeros.
 */
#include "GIFEncoding/GIFCanvas.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pelvane {

// The division rounds up, so a width of tileSide + 1 gives two columns. All tiles start null and
// take no pixel memory until written.
GIFCanvas::GIFCanvas(int width, int height)
    : width_(width),
      height_(height),
      columns_((width + tileSide - 1) / tileSide),
      rows_((height + tileSide - 1) / tileSide),
      tiles_(size_t(columns_) * size_t(rows_))
{
}

// Returns a tile that this canvas alone holds, creating or copying it if needed. Don't keep the
// pointer across a save() or a copy of the canvas: the tile is shared again then, and writing
// through the old pointer would change both.
uint8_t* GIFCanvas::writable(int column, int row)
{
    std::shared_ptr<uint8_t[]>& tile = tiles_[size_t(row) * size_t(columns_) + size_t(column)];
    const size_t size = size_t(tileWidth(column)) * size_t(tileHeight(row)) * 4;
    if (!tile) {
        tile.reset(new uint8_t[size]());
    } else if (tile.use_count() > 1) {
        // Shared with a copy (perhaps another thread's): written only once unshared.
        std::shared_ptr<uint8_t[]> own(new uint8_t[size]);
        // The copy fills the whole block, so the new array needs no zeroing, unlike the one for a
        // null tile.
        std::memcpy(own.get(), tile.get(), size);
        tile = std::move(own);
    } else {
        // The last other holder may have let go on another thread: what it read there comes first.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return tile.get();
}

// The point must lie inside the canvas. A tile's rows are tileWidth(column) pixels long, not
// tileSide, which matters in a narrower last column. The pointer can be advanced only to the end
// of that tile's row.
uint8_t* GIFCanvas::pixelForWrite(int x, int y)
{
    const int column = x / tileSide, row = y / tileSide;
    return writable(column, row) + (size_t(y - row * tileSide) * size_t(tileWidth(column)) + size_t(x - column * tileSide)) * 4;
}

// Only this canvas lets go of the tiles; saved areas and copies keep theirs.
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
            // Already zero, and writable() would allocate it for nothing.
            if (!tiles_[index]) continue;
            const PixelRect bounds{column * tileSide, row * tileSide, tileWidth(column), tileHeight(row)};
            const PixelRect part = inside.intersected(bounds);
            // The bounds use the tile's real size, so a cut-off tile at the edge also counts as
            // whole and is dropped instead of zeroed.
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

// The area is not clipped here, so it must lie inside the canvas. The buffer starts as zeros,
// which is why null tiles can be skipped.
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

// Keeps references to every tile the clipped area touches, row by row, and copies no pixels. Null
// tiles are stored too, because restore() finds tiles by their position in this list.
GIFCanvas::Saved GIFCanvas::save(const PixelRect& area) const
{
    Saved saved;
    saved.area_ = area.intersected({0, 0, width_, height_});
    if (saved.area_.isEmpty()) return saved;
    for (int row = saved.area_.y / tileSide; row * tileSide < saved.area_.bottom(); ++row)
        for (int column = saved.area_.x / tileSide; column * tileSide < saved.area_.right(); ++column)
            saved.tiles_.push_back(tiles_[size_t(row) * size_t(columns_) + size_t(column)]);
    return saved;
}

// Must walk the tiles in the same order as save(), on a canvas of the same size, for `next` to
// pair them correctly.
void GIFCanvas::restore(const Saved& saved)
{
    const PixelRect& area = saved.area_;
    if (area.isEmpty()) return;
    size_t next = 0;
    for (int row = area.y / tileSide; row * tileSide < area.bottom(); ++row)
        for (int column = area.x / tileSide; column * tileSide < area.right(); ++column) {
            const std::shared_ptr<uint8_t[]>& from = saved.tiles_[next++];
            std::shared_ptr<uint8_t[]>& tile = tiles_[size_t(row) * size_t(columns_) + size_t(column)];
            // The same pointer means nothing has replaced the tile since it was saved.
            if (tile == from) continue;
            const PixelRect bounds{column * tileSide, row * tileSide, tileWidth(column), tileHeight(row)};
            const PixelRect part = area.intersected(bounds);
            if (part == bounds) {
                tile = from;
                continue;
            }
            // A tile only partly inside the area keeps its pixels outside it, so the saved part is
            // copied in instead of sharing the tile.
            uint8_t* to = writable(column, row);
            for (int y = part.y; y < part.bottom(); ++y) {
                const size_t at = (size_t(y - bounds.y) * size_t(bounds.width) + size_t(part.x - bounds.x)) * 4;
                if (from)
                    std::memcpy(to + at, from.get() + at, size_t(part.width) * 4);
                else
                    std::memset(to + at, 0, size_t(part.width) * 4);
            }
        }
}

// The returned function takes y from the top of the area and builds that row in one buffer, so
// each call overwrites the row before. Copies of the function share this buffer. It holds a plain
// pointer to the canvas, which must outlive it.
std::function<const uint8_t*(int y)> GIFCanvas::rows(const PixelRect& area) const
{
    auto line = std::make_shared<std::vector<uint8_t>>(size_t(std::max(area.width, 0)) * 4);
    return [this, area, line](int y) -> const uint8_t* {
        const int row = (area.y + y) / tileSide, inRow = area.y + y - row * tileSide;
        // Each step covers one tile's share of the row. An area starting two pixels before a tile
        // border and five wide is filled as two pixels, then three.
        for (int x = area.x; x < area.right();) {
            const int column = x / tileSide, left = column * tileSide;
            const int end = std::min(area.right(), left + tileWidth(column));
            uint8_t* to = line->data() + size_t(x - area.x) * 4;
            if (const uint8_t* from = tile(column, row))
                std::memcpy(to, from + (size_t(inRow) * size_t(tileWidth(column)) + size_t(x - left)) * 4, size_t(end - x) * 4);
            else
                std::memset(to, 0, size_t(end - x) * 4);
            x = end;
        }
        return line->data();
    };
}

RgbaImage GIFCanvas::image() const
{
    RgbaImage out(width_, height_);
    for (int row = 0; row < rows_; ++row)
        for (int column = 0; column < columns_; ++column) {
            const uint8_t* from = tile(column, row);
            // Skipping a null tile relies on the new image starting out as zeros.
            if (!from) continue;
            const int w = tileWidth(column);
            for (int y = 0; y < tileHeight(row); ++y)
                std::memcpy(out.row(row * tileSide + y) + size_t(column) * tileSide * 4, from + size_t(y) * size_t(w) * 4,
                            size_t(w) * 4);
        }
    return out;
}

// A shared tile counts in full for each canvas that holds it, so sums over copies can exceed the
// memory really used.
int64_t GIFCanvas::bytes() const
{
    int64_t total = 0;
    for (int row = 0; row < rows_; ++row)
        for (int column = 0; column < columns_; ++column)
            if (tile(column, row)) total += int64_t(tileWidth(column)) * tileHeight(row) * 4;
    return total;
}

}  // namespace pelvane
