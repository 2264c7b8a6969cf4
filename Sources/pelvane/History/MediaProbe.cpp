#include "History/MediaProbe.h"

#include "VideoWriting/MediaDuration.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <libheif/heif.h>
#include <memory>
#include <unistd.h>

namespace pelvane::MediaProbe {

namespace {

uint32_t bigEndian32(const unsigned char* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

}  // namespace

bool pngHeaderSizeAt(int directory, const char* name, PixelSize& size) {
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    unsigned char header[24];
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, signature, 8) != 0 ||
        std::memcmp(header + 12, "IHDR", 4) != 0)
        return false;
    size.width = bigEndian32(header + 16);
    size.height = bigEndian32(header + 20);
    return true;
}

bool gifHeaderSizeAt(int directory, const char* name, PixelSize& size) {
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char header[10];
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof header) ||
        (std::memcmp(header, "GIF87a", 6) != 0 && std::memcmp(header, "GIF89a", 6) != 0))
        return false;
    size.width = header[6] | (header[7] << 8);
    size.height = header[8] | (header[9] << 8);
    return size.width > 0 && size.height > 0;
}

namespace {

// The primary image of a HEIF file, opened without decoding it.
class HeifPrimary {
public:
    explicit HeifPrimary(const QByteArray& encodedPath) : context_(heif_context_alloc()) {
        if (context_ && heif_context_read_from_file(context_, encodedPath.constData(), nullptr).code == heif_error_Ok &&
            heif_context_get_primary_image_handle(context_, &handle_).code != heif_error_Ok)
            handle_ = nullptr;
    }
    ~HeifPrimary() {
        if (handle_) heif_image_handle_release(handle_);
        if (context_) heif_context_free(context_);
    }
    HeifPrimary(const HeifPrimary&) = delete;
    HeifPrimary& operator=(const HeifPrimary&) = delete;

    heif_image_handle* handle() const { return handle_; }

private:
    heif_context* context_ = nullptr;
    heif_image_handle* handle_ = nullptr;
};

bool heifSize(const QByteArray& encodedPath, PixelSize& size) {
    const HeifPrimary primary(encodedPath);
    if (!primary.handle()) return false;
    size.width = heif_image_handle_get_width(primary.handle());
    size.height = heif_image_handle_get_height(primary.handle());
    return true;
}

QImage heifImage(const QByteArray& encodedPath) {
    const HeifPrimary primary(encodedPath);
    if (!primary.handle()) return QImage();
    const bool alpha = heif_image_handle_has_alpha_channel(primary.handle());
    heif_image* decoded = nullptr;
    if (heif_decode_image(primary.handle(), &decoded, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return QImage();
    const std::unique_ptr<heif_image, void (*)(const heif_image*)> owned(decoded, heif_image_release);
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (!plane || width <= 0 || height <= 0) return QImage();
    // libheif's rows are straight (not premultiplied) RGB(A), as QImage's RGBA8888 and RGB888 are.
    QImage image(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (image.isNull()) return QImage();
    const size_t rowBytes = size_t(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), plane + size_t(y) * size_t(stride), rowBytes);
    return image;
}

bool looksLikeHeif(const QByteArray& encodedPath) {
    QFile file(QFile::decodeName(encodedPath));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(12);
    return head.size() == 12 && head.mid(4, 4) == "ftyp" &&
           heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), 12) != heif_filetype_no;
}

}  // namespace

PixelSize pixelSize(const QString& path) {
    PixelSize size;
    const QByteArray encoded = QFile::encodeName(path);
    if (pngHeaderSizeAt(AT_FDCWD, encoded.constData(), size)) return size;
    // Qt gives a GIF's first frame's size where the canvas is much larger than it.
    if (gifHeaderSizeAt(AT_FDCWD, encoded.constData(), size)) return size;
    // The content decides, as with any image source: a HEIF file read by libheif, anything else by the
    // header of whichever format Qt recognises.
    if (looksLikeHeif(encoded)) {
        heifSize(encoded, size);
        return size;
    }
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QSize read = reader.size();
    if (read.isValid()) {
        size.width = read.width();
        size.height = read.height();
    }
    return size;
}

QImage image(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (looksLikeHeif(encoded)) return heifImage(encoded);
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

double duration(const QString& path) { return mediaDuration(QFile::encodeName(path).toStdString(), true); }

}  // namespace pelvane::MediaProbe
