#pragma once

#include "Annotation/Annotation.h"
#include "Capture/Shared/ScreenSnapshot.h"
#include "Platform/Rect.h"

#include <QImage>
#include <QRectF>
#include <QSize>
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

    // Where a rectangle of desktop pixels (the snapshots' `desktop` frames) lands in the image made of
    // it: one part per display it meets with positive area, each taken there by a scale and a shift. It is
    // the one map from a selection to its image, for the stitching, the drawing flattened into it and the
    // size the overlay shows.
    struct Layout {
        struct Part {
            size_t snapshot = 0;  // index in the snapshot list
            Rect desktop;         // the rectangle's part on that display, desktop pixels
            QRectF target;        // where it lands: image pixels from the top-left, y down
            double factor = 1;    // image pixels per desktop pixel
        };
        Rect rect;          // the rectangle, standardised
        QSize size;         // the image's size in pixels
        double scale = 1;   // the image's pixels per point
        std::vector<Part> parts;

        // True when every part is its desktop pixels one to one at its place in the rectangle, so a single
        // map (desktop pixels less the rectangle's top-left corner) serves the whole image.
        bool uniform() const;
    };

    // Usually the rectangle's pixels one to one, tagged with the largest scale among the displays it
    // meets. A rectangle that takes in every display whole (more than one) is the whole desktop: each
    // display at that scale in the displays' arrangement, as `compose` gives it. Never throws: a
    // rectangle on no display has no parts.
    static Layout layout(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots);

    // The image of a rectangle of desktop pixels as its layout places it; never resampled unless the
    // layout scales a display. Throws AppError::croppingFailed.
    static Composed composeDesktop(const Rect& rect, const std::vector<ScreenSnapshot>& snapshots);
    static Composed composeDesktop(const Layout& layout, const std::vector<ScreenSnapshot>& snapshots);

    // The annotations burnt into `image`, made by composeDesktop with `layout`: each part gets the drawing
    // over its display at that display's place and size in the image. The annotations are in the
    // rectangle's image space (points from its top-left, y down) at `unit` desktop pixels per point.
    // Nothing when the drawing fails, as AnnotationRenderer::flatten.
    static std::optional<QImage> flatten(const QImage& image, const Layout& layout,
                                         const std::vector<Annotation>& annotations, double unit);

private:
    static Rect pixelRect(const ScreenSnapshot& snapshot, const Rect& rect);
    static std::optional<QImage> crop(const ScreenSnapshot& snapshot, const Rect& rect);
};

}  // namespace pelvane
