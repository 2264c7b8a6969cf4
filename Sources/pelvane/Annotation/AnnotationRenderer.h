#pragma once

#include "Annotation/Annotation.h"
#include "Models/Error.h"

#include <QImage>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane {

// Burns annotations into a copy of a captured image at its full pixel resolution, and pixellates whole
// images for the mosaic tool. Stateless.
class AnnotationRenderer {
public:
    // Makes the blank images the renderer draws into; a null image means no memory for it. Tests pass
    // their own to reach the failure paths.
    using ImageAllocator = std::function<QImage(QSize size, QImage::Format format)>;

    // `annotations` are in image space (points from the top-left, y down); `scale` is image pixels per
    // point. An empty list gives back `image` itself. Nothing when the image cannot be drawn into or a
    // mosaic cannot be pixellated: a redaction that failed must never pass as the plain image.
    static std::optional<QImage> flatten(const QImage& image, const std::vector<Annotation>& annotations, double scale,
                                         const ImageAllocator& allocate = {});
    // The whole image in square blocks of `blockSize` pixels (at least 2), each the average of its
    // pixels, the grid aligned on the image's centre. Nothing when no image can be made.
    static std::optional<QImage> pixellate(const QImage& image, double blockSize, const ImageAllocator& allocate = {});

    // The error the caller reports when flattening gives nothing.
    static SystemError flattenFailure();
};

}  // namespace pelvane
