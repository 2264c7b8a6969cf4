#pragma once

#include "Capture/Shared/PixelBuffer.h"
#include "Platform/Rect.h"

#include <memory>
#include <optional>
#include <vector>

namespace pelvane {

// One complete screen frame as a recording session hands it to its sink.
struct RecordedFrame {
    std::shared_ptr<const PixelBuffer> pixelBuffer;
    // The areas that changed since the previous frame, in pixels of `pixelBuffer`; absent when the capture
    // stream reported none.
    std::optional<std::vector<Rect>> dirtyRects;
    double time = 0;  // presentation time in host-clock seconds
    bool operator==(const RecordedFrame&) const = default;
};

}  // namespace pelvane
