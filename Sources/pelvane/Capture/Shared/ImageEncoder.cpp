#include "Capture/Shared/ImageEncoder.h"

#include <QBuffer>
#include <QImageWriter>

#include <libheif/heif.h>

#include <cstring>
#include <memory>

namespace pelvane {

namespace {

std::optional<QByteArray> writeWithQt(const QImage& image, const char* format, int quality) {
    if (image.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(image)) return std::nullopt;
    return bytes;
}

struct HeifContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifEncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct HeifImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

heif_error appendBytes(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), static_cast<qsizetype>(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

std::optional<QByteArray> ImageEncoder::encode(const QImage& image, SaveFormat format) {
    switch (format) {
    case SaveFormat::png: return png(image);
    case SaveFormat::jpeg: return jpeg(image);
    case SaveFormat::heic: return heic(image);
    }
    return std::nullopt;
}

std::optional<QByteArray> ImageEncoder::png(const QImage& image) { return writeWithQt(image, "png", -1); }

std::optional<QByteArray> ImageEncoder::jpeg(const QImage& image) { return writeWithQt(image, "jpeg", lossyQuality); }

std::optional<QByteArray> ImageEncoder::tiff(const QImage& image) { return writeWithQt(image, "tiff", -1); }

std::optional<QByteArray> ImageEncoder::heic(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    const bool alpha = image.hasAlphaChannel();
    // libheif takes straight (not premultiplied) interleaved RGB(A) rows.
    const QImage rgb = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const int width = rgb.width(), height = rgb.height();

    std::unique_ptr<heif_context, HeifContextDeleter> context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_encoder, HeifEncoderDeleter> encoder(rawEncoder);
    heif_encoder_set_lossy_quality(encoder.get(), lossyQuality);

    heif_image* rawImage = nullptr;
    if (heif_image_create(width, height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage)
            .code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, HeifImageDeleter> heifImage(rawImage);
    if (heif_image_add_plane(heifImage.get(), heif_channel_interleaved, width, height, 8).code != heif_error_Ok)
        return std::nullopt;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(heifImage.get(), heif_channel_interleaved, &stride);
    if (!plane) return std::nullopt;
    const size_t rowBytes = static_cast<size_t>(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(plane + static_cast<size_t>(y) * static_cast<size_t>(stride), rgb.constScanLine(y), rowBytes);

    if (heif_context_encode_image(context.get(), heifImage.get(), encoder.get(), nullptr, nullptr).code != heif_error_Ok)
        return std::nullopt;
    QByteArray bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = appendBytes;
    if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok) return std::nullopt;
    return bytes;
}

}  // namespace pelvane
