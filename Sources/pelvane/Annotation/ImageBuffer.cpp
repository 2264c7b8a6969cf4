/*
 * Allocates image pixels: buffers under 4 MiB are left to QImage, larger ones get memory aligned
 * to 2 MiB, which the last copy of the image frees.
 */
#include "Annotation/ImageBuffer.h"

#include <cstdlib>
#include <limits>
#include <sys/mman.h>

namespace pelvane {

namespace {

constexpr size_t hugePage = size_t(2) << 20;

}  // namespace

QImage largeImage(QSize size, QImage::Format format) {
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (size.isEmpty() || depth <= 0) return QImage(size, format);
    // Rows are padded to 32 bits: 3 pixels of 24 bits make 72 bits, hence 3 words or 12 bytes.
    const size_t bytesPerLine = ((size_t(size.width()) * size_t(depth) + 31) / 32) * 4;
    if (bytesPerLine > size_t(std::numeric_limits<int>::max()) / size_t(size.height())) return {};
    const size_t bytes = bytesPerLine * size_t(size.height());
    if (bytes < 2 * hugePage) return QImage(size, format);
    const size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* memory = nullptr;
    if (posix_memalign(&memory, hugePage, rounded) != 0) return {};
    madvise(memory, rounded, MADV_HUGEPAGE);
    QImage image(static_cast<uchar*>(memory), size.width(), size.height(), qsizetype(bytesPerLine), format,
                 [](void* p) { std::free(p); }, memory);
    // A null image never took over the cleanup function, so the buffer has to be freed here.
    if (image.isNull()) std::free(memory);
    return image;
}

}  // namespace pelvane
