/*
 * Gets a capture file's pixel size, first image or duration. Images are opened as a
 * RegularFileDevice limited to maxImageBytes. For a size, the cheap PNG and GIF header checks run
 * first; after that, as for decoding, the file's first bytes choose between libheif and Qt's
 * reader. The folder-relative functions run the same header checks on a descriptor they open
 * themselves. Calls share only constant tables, and each one releases what it opened.
 */
#include "History/MediaProbe.h"

#include "VideoWriting/MediaDuration.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <libheif/heif.h>
#include <memory>
#include <unistd.h>

namespace pelvane::MediaProbe {

namespace {

uint32_t bigEndian32(const unsigned char* bytes) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // overflow a signed int. Bytes 00 00 07 80 give 7 * 256 + 128 = 1920.
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

bool readStart(int fd, unsigned char* bytes, size_t count) {
    // pread leaves the descriptor's offset alone, so these checks can run before a reader that
    // starts from the current position. A file shorter than `count` fails, so callers never look
    // at bytes that were not filled.
    ssize_t got;
    do got = ::pread(fd, bytes, count, 0);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(count);
}

bool pngHeaderSize(int fd, PixelSize& size) {
    // Eight signature bytes, four of chunk length, the chunk type at 12, then width at 16 and
    // height at 20.
    unsigned char header[24];
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!readStart(fd, header, sizeof header) || std::memcmp(header, signature, 8) != 0 ||
        std::memcmp(header + 12, "IHDR", 4) != 0)
        return false;
    size.width = bigEndian32(header + 16);
    size.height = bigEndian32(header + 20);
    return true;
}

bool gifHeaderSize(int fd, PixelSize& size) {
    unsigned char header[10];
    if (!readStart(fd, header, sizeof header) ||
        (std::memcmp(header, "GIF87a", 6) != 0 && std::memcmp(header, "GIF89a", 6) != 0))
        return false;
    // GIF stores the low byte first: 80 02 gives 128 + 2 * 256 = 640.
    size.width = header[6] | (header[7] << 8);
    size.height = header[8] | (header[9] << 8);
    // A zero side is refused, so pixelSize goes on to the other readers.
    return size.width > 0 && size.height > 0;
}

bool headerSizeAt(int directory, const char* name, PixelSize& size, bool (*header)(int, PixelSize&)) {
    const int fd = RegularFile::openAt(directory, name, RegularFile::Links::refuse);
    if (fd < 0) return false;
    const bool found = header(fd, size);
    ::close(fd);
    return found;
}

}  // namespace

bool pngHeaderSizeAt(int directory, const char* name, PixelSize& size) {
    return headerSizeAt(directory, name, size, pngHeaderSize);
}

bool gifHeaderSizeAt(int directory, const char* name, PixelSize& size) {
    return headerSizeAt(directory, name, size, gifHeaderSize);
}

namespace {

// libheif reads through the device, at offsets of its own.
const heif_reader deviceReader = {
    1,
    [](void* file) -> int64_t { return static_cast<QIODevice*>(file)->pos(); },
    [](void* data, size_t size, void* file) -> int {
        // A short read counts as a failure, since libheif expects the full `size` bytes on
        // success.
        return static_cast<QIODevice*>(file)->read(static_cast<char*>(data), qint64(size)) == qint64(size) ? 0 : 1;
    },
    [](int64_t position, void* file) -> int { return static_cast<QIODevice*>(file)->seek(position) ? 0 : 1; },
    [](int64_t target, void* file) {
        // The answer is immediate, without waiting for a file to grow; a target equal to the size
        // is reached.
        return target > static_cast<QIODevice*>(file)->size() ? heif_reader_grow_status_size_beyond_eof
                                                               : heif_reader_grow_status_size_reached;
    },
};

// The primary image of a HEIF file, opened without decoding it; the file is read while this lives.
class HeifPrimary {
public:
    // Any failing step leaves the handle null, so callers need to test only handle(). The seek
    // comes first because libheif takes its starting point from the device's position.
    explicit HeifPrimary(QIODevice& file) : context_(heif_context_alloc()) {
        if (context_ && file.seek(0) &&
            heif_context_read_from_reader(context_, &deviceReader, &file, nullptr).code == heif_error_Ok &&
            heif_context_get_primary_image_handle(context_, &handle_).code != heif_error_Ok)
            handle_ = nullptr;
    }
    ~HeifPrimary() {
        // The handle was obtained from the context, so it is released before it.
        if (handle_) heif_image_handle_release(handle_);
        if (context_) heif_context_free(context_);
    }
    // A copy would release the same handle and context a second time.
    HeifPrimary(const HeifPrimary&) = delete;
    HeifPrimary& operator=(const HeifPrimary&) = delete;

    heif_image_handle* handle() const { return handle_; }

private:
    heif_context* context_ = nullptr;
    heif_image_handle* handle_ = nullptr;
};

bool heifSize(QIODevice& file, PixelSize& size) {
    const HeifPrimary primary(file);
    if (!primary.handle()) return false;
    size.width = heif_image_handle_get_width(primary.handle());
    size.height = heif_image_handle_get_height(primary.handle());
    return true;
}

QImage heifImage(QIODevice& file) {
    const HeifPrimary primary(file);
    if (!primary.handle()) return QImage();
    // The alpha answer sets the decoded chroma, the QImage format and the bytes per pixel; all
    // three must agree.
    const bool alpha = heif_image_handle_has_alpha_channel(primary.handle());
    heif_image* decoded = nullptr;
    if (heif_decode_image(primary.handle(), &decoded, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return QImage();
    // Owned from here on, so the early returns below release the decoded image too.
    const std::unique_ptr<heif_image, void (*)(const heif_image*)> owned(decoded, heif_image_release);
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (!plane || width <= 0 || height <= 0) return QImage();
    // libheif's rows are straight (not premultiplied) RGB(A), as QImage's RGBA8888 and RGB888 are.
    QImage image(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (image.isNull()) return QImage();
    // Rows are copied one by one because both sides may pad them differently. An RGB row 5 pixels
    // wide has 15 bytes, while QImage aligns its rows to 16.
    const size_t rowBytes = size_t(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), plane + size_t(y) * size_t(stride), rowBytes);
    return image;
}

bool looksLikeHeif(const RegularFileDevice& file) {
    // Box size, "ftyp" and the main brand take four bytes each. Anything but a clear no goes to
    // libheif, so a variant it cannot decode reads as unreadable and is not tried with Qt.
    unsigned char head[12];
    return readStart(file.descriptor(), head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0 &&
           heif_check_filetype(head, sizeof head) != heif_filetype_no;
}

// Qt's reader over the file, its format told by the content, not the name.
QImage qtImage(RegularFileDevice& file) {
    if (!file.seek(0)) return QImage();
    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

}  // namespace

PixelSize pixelSize(const QString& path) {
    PixelSize size;
    RegularFileDevice file(path, maxImageBytes);
    if (!file.isOpen()) return size;
    if (pngHeaderSize(file.descriptor(), size)) return size;
    // Qt gives a GIF's first frame's size where the canvas is much larger than it.
    if (gifHeaderSize(file.descriptor(), size)) return size;
    // The content decides, as with any image source: a HEIF file read by libheif, anything else by the
    // header of whichever format Qt recognises.
    if (looksLikeHeif(file)) {
        // The result can be ignored: on failure the size keeps its 0 x 0.
        heifSize(file, size);
        return size;
    }
    // No seek is needed here, as the header checks above did not move the device.
    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    // An invalid size means Qt could not tell it, and 0 x 0 is returned.
    const QSize read = reader.size();
    if (read.isValid()) {
        size.width = read.width();
        size.height = read.height();
    }
    return size;
}

QImage image(const QString& path) {
    RegularFileDevice file(path, maxImageBytes);
    if (!file.isOpen()) return QImage();
    // The test and the decoder use the same open device, so a file replaced under that name in
    // between cannot mix the two.
    return looksLikeHeif(file) ? heifImage(file) : qtImage(file);
}

// A list nobody will see once the quit has begun.
double duration(const QString& path) { return mediaDuration(QFile::encodeName(path).toStdString(), true); }

}  // namespace pelvane::MediaProbe
