#pragma once

#include "Platform/RegularFileDevice.h"

#include <QImage>
#include <QString>
#include <cstdint>

namespace pelvane {

// Reads what the history shows of a capture file; only image() decodes pixels. Safe to call from any
// thread. A FIFO or a device at the name is never opened: it reads as a file that can't be read.
namespace MediaProbe {

// What is read of an image file at most (one still growing, say), open as a RegularFileDevice for Qt's reader.
inline constexpr qint64 maxImageBytes = qint64(2) << 30;

struct PixelSize {
    int64_t width = 0;
    int64_t height = 0;
};

// The pixel size of the file's first image, from its header; 0 x 0 when it cannot be read.
PixelSize pixelSize(const QString& path);

// A PNG's size from its header, for the file `name` inside the open folder `directory` (or AT_FDCWD), without
// following a link; false when it is not a readable PNG.
bool pngHeaderSizeAt(int directory, const char* name, PixelSize& size);
// A GIF's canvas size from its header, the same way: the size a player shows, whatever its frames cover.
bool gifHeaderSizeAt(int directory, const char* name, PixelSize& size);

// The file's first image, decoded (HEIF through libheif, the rest through Qt by content); null when it
// cannot be read.
QImage image(const QString& path);

// A movie's duration in seconds; 0 when it cannot be read, is not a finite number or the quit stopped its reading.
double duration(const QString& path);

}  // namespace MediaProbe

}  // namespace pelvane
