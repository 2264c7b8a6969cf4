#pragma once

#include "Models/SettingsEnums.h"

#include <QByteArray>
#include <QImage>
#include <optional>

namespace pelvane {

// Still-image encoders: PNG (no properties), JPEG and HEIC at quality 0.92, TIFF for the clipboard.
// Each returns the file's bytes, or nothing when the image can't be encoded.
class ImageEncoder {
public:
    static std::optional<QByteArray> encode(const QImage& image, SaveFormat format);
    static std::optional<QByteArray> png(const QImage& image);
    static std::optional<QByteArray> jpeg(const QImage& image);
    static std::optional<QByteArray> heic(const QImage& image);
    static std::optional<QByteArray> tiff(const QImage& image);

    static constexpr int lossyQuality = 92;
};

}  // namespace pelvane
