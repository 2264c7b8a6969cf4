#pragma once

#include "Models/SettingsEnums.h"

#include <QByteArray>
#include <QImage>
#include <chrono>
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

    // While the user waits on the screen (a hotkey until its overlay has painted), a running encode steps
    // aside: within a few rows it stops until resume() or `longest`, whichever comes first. An encode the GUI
    // thread asked for goes on, as the GUI thread waits for it.
    static void pauseFor(std::chrono::milliseconds longest);
    static void resume();
};

}  // namespace pelvane
