#pragma once

#include <cstdint>

namespace pelvane {

// Converts 32-bit BGRA (the top byte ignored) to limited-range BT.709 yuv420p at the same size, as
// libswscale does it for an unscaled picture of 8 rows or more (within one code value): chroma is the mean
// of each pair of columns, filtered 1-3-3-1 down the rows with the edge rows repeated. `width` and
// `height` are even.
// A fraction of swscale's cost, since it is the one conversion a live recording runs on every frame.
void convertBgraToYuv420(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* const planes[3],
                         const int strides[3]);

}  // namespace pelvane
