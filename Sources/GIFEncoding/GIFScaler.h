#pragma once

#include "GIFEncoding/GIFCanvas.h"
#include "GIFEncoding/PixelRect.h"
#include "GIFEncoding/RgbaImage.h"

#include <cstdint>
#include <vector>

namespace pelvane {

// A GIF's canvas scaled down to fit a box, kept up to date area by area as frames change it: each of its
// pixels is the average of the canvas pixels it covers (weighted by their alpha). Redrawing an area costs the
// tiles the canvas holds there, never the whole canvas, so a preview of a huge, sparse GIF stays cheap.
class GIFScaler {
public:
    // The canvas's size fitted into maxWidth × maxHeight with its proportions kept; never larger than the
    // canvas, never empty.
    static void fit(int canvasWidth, int canvasHeight, int maxWidth, int maxHeight, int& width, int& height);

    GIFScaler(int canvasWidth, int canvasHeight, int maxWidth, int maxHeight);

    const RgbaImage& image() const { return image_; }
    int canvasWidth() const { return int(columnOf_.size()); }
    int canvasHeight() const { return int(rowOf_.size()); }

    // Redraws what the canvas areas cover; the first update after making or `invalidate` redraws it all.
    void update(const GIFCanvas& canvas, const std::vector<PixelRect>& areas);
    void invalidate() { whole_ = true; }

private:
    void redraw(const GIFCanvas& canvas, const PixelRect& target);

    RgbaImage image_;
    std::vector<int> left_;    // canvas column where each image column's pixels begin; one past the end last
    std::vector<int> top_;     // the same for rows
    std::vector<int> columnOf_;  // the image column of each canvas column
    std::vector<int> rowOf_;
    std::vector<uint64_t> sums_;  // per image pixel: red, green and blue times alpha, and alpha
    bool whole_ = true;
};

}  // namespace pelvane
