/*
 * Shrinks a canvas by averaging blocks of whole pixels. The constructor fixes the image size with
 * fit and builds two mappings per axis, from an image pixel to its first canvas pixel and from a
 * canvas pixel to the image pixel that owns it. update turns changed canvas areas into the image
 * pixels they touch, and redraw computes those afresh from everything they cover, since no earlier
 * sums are kept.
 */
#include "GIFEncoding/GIFScaler.h"

#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

// Image rows redrawn at a time, which bounds the sums held while redrawing.
constexpr int kBand = 16;

}  // namespace

// Sides below 1 count as 1, and a canvas that already fits keeps its size, so the scale computed
// here is below 1.
void GIFScaler::fit(int canvasWidth, int canvasHeight, int maxWidth, int maxHeight, int& width, int& height)
{
    width = std::max(canvasWidth, 1);
    height = std::max(canvasHeight, 1);
    maxWidth = std::max(maxWidth, 1);
    maxHeight = std::max(maxHeight, 1);
    if (width <= maxWidth && height <= maxHeight) return;
    const double scale = std::min(double(maxWidth) / width, double(maxHeight) / height);
    // Rounding can reach 0 on the short side: a 1000×3 canvas in a 100×100 box has scale 0.1, and
    // 0.3 rounds to 0, which the clamp lifts to 1.
    width = std::clamp(int(std::lround(width * scale)), 1, std::min(width, maxWidth));
    height = std::clamp(int(std::lround(height * scale)), 1, std::min(height, maxHeight));
}

GIFScaler::GIFScaler(int canvasWidth, int canvasHeight, int maxWidth, int maxHeight)
{
    canvasWidth = std::max(canvasWidth, 1);
    canvasHeight = std::max(canvasHeight, 1);
    int width = 0, height = 0;
    fit(canvasWidth, canvasHeight, maxWidth, maxHeight, width, height);
    image_ = RgbaImage(width, height);
    // Each image pixel covers a whole number of canvas pixels, and together they cover the canvas once.
    auto spans = [](int from, int to, std::vector<int>& starts, std::vector<int>& owner) {
        starts.resize(size_t(to) + 1);
        // Relies on to <= from, which fit ensures: each span then holds at least one canvas pixel,
        // and the areas redraw divides by are never 0. With from 10 and to 4 the starts are 0, 2,
        // 5, 7, 10. The product is taken in 64 bits because it can exceed an int.
        for (int i = 0; i <= to; ++i) starts[size_t(i)] = int(int64_t(i) * from / to);
        owner.resize(size_t(from));
        for (int i = 0; i < to; ++i)
            std::fill(owner.begin() + starts[size_t(i)], owner.begin() + starts[size_t(i) + 1], i);
    };
    spans(canvasWidth, width, left_, columnOf_);
    spans(canvasHeight, height, top_, rowOf_);
}

void GIFScaler::update(const GIFCanvas& canvas, const std::vector<PixelRect>& areas)
{
    // The mappings are only valid for the size they were built for. whole_ is left as it was, so a
    // full redraw that is due stays due.
    if (canvas.width() != canvasWidth() || canvas.height() != canvasHeight()) return;
    if (whole_) {
        whole_ = false;
        redraw(canvas, {0, 0, image_.width, image_.height});
        return;
    }
    for (const PixelRect& area : areas) {
        const PixelRect inside = area.intersected({0, 0, canvasWidth(), canvasHeight()});
        if (inside.isEmpty()) continue;
        // Widens the area to whole image pixels, with exclusive ends. With column starts 0, 2, 5,
        // 7, 10, canvas columns 4 and 5 belong to image columns 1 and 2, so x0 is 1 and x1 is 3.
        const int x0 = columnOf_[size_t(inside.x)], x1 = columnOf_[size_t(inside.right() - 1)] + 1;
        const int y0 = rowOf_[size_t(inside.y)], y1 = rowOf_[size_t(inside.bottom() - 1)] + 1;
        redraw(canvas, {x0, y0, x1 - x0, y1 - y0});
    }
}

// Sums the canvas pixels under the target's image pixels, a band of rows at a time, from the tiles the
// canvas holds there; pixels without any stay transparent.
void GIFScaler::redraw(const GIFCanvas& canvas, const PixelRect& target)
{
    constexpr int side = GIFCanvas::tileSide;
    for (int bandTop = target.y; bandTop < target.bottom(); bandTop += kBand) {
        const PixelRect band{target.x, bandTop, target.width, std::min(kBand, target.bottom() - bandTop)};
        sums_.assign(size_t(band.width) * size_t(band.height) * 4, 0);
        const PixelRect source{left_[size_t(band.x)], top_[size_t(band.y)],
                               left_[size_t(band.right())] - left_[size_t(band.x)],
                               top_[size_t(band.bottom())] - top_[size_t(band.y)]};
        for (int row = source.y / side; row * side < source.bottom(); ++row)
            for (int column = source.x / side; column * side < source.right(); ++column) {
                const uint8_t* tile = canvas.tile(column, row);
                if (!tile) continue;
                const PixelRect bounds{column * side, row * side, canvas.tileWidth(column), canvas.tileHeight(row)};
                const PixelRect part = source.intersected(bounds);
                for (int y = part.y; y < part.bottom(); ++y) {
                    uint64_t* sums = sums_.data() + size_t(rowOf_[size_t(y)] - band.y) * size_t(band.width) * 4;
                    const uint8_t* p = tile + (size_t(y - bounds.y) * size_t(bounds.width) + size_t(part.x - bounds.x)) * 4;
                    for (int x = part.x; x < part.right(); ++x, p += 4) {
                        const uint32_t a = p[3];
                        if (!a) continue;
                        uint64_t* s = sums + size_t(columnOf_[size_t(x)] - band.x) * 4;
                        s[0] += p[0] * a;
                        s[1] += p[1] * a;
                        s[2] += p[2] * a;
                        s[3] += a;
                    }
                }
            }
        for (int y = band.y; y < band.bottom(); ++y) {
            const uint64_t height = uint64_t(top_[size_t(y) + 1] - top_[size_t(y)]);
            const uint64_t* s = sums_.data() + size_t(y - band.y) * size_t(band.width) * 4;
            uint8_t* out = image_.row(y) + size_t(band.x) * 4;
            for (int x = band.x; x < band.right(); ++x, s += 4, out += 4) {
                const uint64_t alpha = s[3];
                if (!alpha) {
                    out[0] = out[1] = out[2] = out[3] = 0;
                    continue;
                }
                // Colour is divided by the summed alpha, but alpha by the full area, transparent
                // pixels and absent tiles included; adding half the divisor rounds to nearest. One
                // opaque red pixel beside a transparent one gives red 255 and alpha (255 + 1) / 2
                // = 128.
                const uint64_t area = uint64_t(left_[size_t(x) + 1] - left_[size_t(x)]) * height;
                out[0] = uint8_t((s[0] + alpha / 2) / alpha);
                out[1] = uint8_t((s[1] + alpha / 2) / alpha);
                out[2] = uint8_t((s[2] + alpha / 2) / alpha);
                out[3] = uint8_t((alpha + area / 2) / area);
            }
        }
    }
}

}  // namespace pelvane
