#include "History/MediaProbe.h"

#include "VideoWriting/MediaDuration.h"

#include <QFile>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <libheif/heif.h>
#include <unistd.h>

namespace pelvane::MediaProbe {

namespace {

uint32_t bigEndian32(const unsigned char* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

// The common case of a folder scan: a PNG's size sits at a fixed place in its first 24 bytes, so one small
// read replaces opening an image reader.
bool pngHeaderSize(const QByteArray& encodedPath, PixelSize& size) {
    const int fd = ::open(encodedPath.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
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

bool heifSize(const QByteArray& encodedPath, PixelSize& size) {
    heif_context* context = heif_context_alloc();
    if (!context) return false;
    bool found = false;
    if (heif_context_read_from_file(context, encodedPath.constData(), nullptr).code == heif_error_Ok) {
        heif_image_handle* handle = nullptr;
        if (heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
            size.width = heif_image_handle_get_width(handle);
            size.height = heif_image_handle_get_height(handle);
            heif_image_handle_release(handle);
            found = true;
        }
    }
    heif_context_free(context);
    return found;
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
    if (pngHeaderSize(encoded, size)) return size;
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

double duration(const QString& path) { return mediaDuration(QFile::encodeName(path).toStdString()); }

}  // namespace pelvane::MediaProbe
