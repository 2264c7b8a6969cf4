#pragma once

#include "Capture/Shared/ScreenSnapshot.h"
#include "Platform/Rect.h"

#include <QImage>
#include <optional>
#include <vector>

namespace pelvane {

// Cuts a rectangle of global points out of frozen display snapshots: a shared sub-image when it lies on
// one display at the output scale, otherwise one bitmap stitched at the largest scale involved.
// Pure and thread-safe.
class RegionCompositor {
public:
    struct Composed {
        QImage image;
        double scale = 1;
    };

    // Pixels per point of a capture of `rect`: the largest scale among the displays it meets with
    // positive area (all displays when none; 1 when there are none).
    static double outputScale(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots);

    // The image of `rect` and its scale. Throws AppError::croppingFailed.
    static Composed compose(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots);

    // The image of a rectangle of desktop pixels (the snapshots' `desktop` frames): their pixels one to
    // one, never resampled, tagged with the largest scale among the displays it meets. A rectangle that
    // takes in every display whole (more than one) is the whole desktop: each display at that scale in the
    // displays' arrangement, as `compose` gives it. Throws AppError::croppingFailed.
    static Composed composeDesktop(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots);

private:
    static Rect pixelRect(const ScreenSnapshot& snapshot, const Rect& rect);
    static std::optional<QImage> crop(const ScreenSnapshot& snapshot, const Rect& rect);
};

}  // namespace pelvane
