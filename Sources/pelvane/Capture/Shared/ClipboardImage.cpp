/*
 * Offers an image as MIME data beside an optional file URL. The constructor keeps either the
 * pixels or ready PNG bytes; formats() lists both encodings from hasImage_ alone, before either
 * exists, and retrieveData() fills the mutable byte caches whose sizes notes() reports.
 */
#include "Capture/Shared/ClipboardImage.h"

#include "Capture/Shared/ImageEncoder.h"
#include "Platform/Log.h"

#include <QUrl>

namespace pelvane {

namespace {

const QString pngType = QStringLiteral("image/png");
const QString tiffType = QStringLiteral("image/tiff");

}  // namespace

ClipboardImage::ClipboardImage(QImage image, QString file, QByteArray png)
    : hasImage_(!image.isNull()), format_(image.format()), png_(std::move(png)) {
    // hasImage_ and format_ were read from the image in the initialiser list, so they still
    // describe it when its pixels are dropped here.
    if (png_.isEmpty()) image_ = std::move(image);
    if (!file.isEmpty()) setUrls({QUrl::fromLocalFile(file)});
}

QStringList ClipboardImage::formats() const {
    QStringList list = QMimeData::formats();
    if (hasImage_) list << pngType << tiffType;
    return list;
}

QStringList ClipboardImage::notes() const {
    QStringList list;
    if (hasUrls()) list << QStringLiteral("fileURL");
    if (!hasImage_) return list;
    list << (png_.isEmpty() ? QStringLiteral("png") : QStringLiteral("png(%1)").arg(png_.size()));
    list << (tiff_.isEmpty() ? QStringLiteral("tiff") : QStringLiteral("tiff(%1)").arg(tiff_.size()));
    return list;
}

QVariant ClipboardImage::retrieveData(const QString& mimeType, QMetaType type) const {
    const bool png = mimeType == pngType, tiff = mimeType == tiffType;
    if ((!png && !tiff) || !hasImage_) return QMimeData::retrieveData(mimeType, type);
    // An empty png_ means the constructor kept image_, so decoding png_ below only ever serves a
    // TIFF request.
    QByteArray& bytes = png ? png_ : tiff_;
    if (bytes.isEmpty()) {
        // PNG is lossless: its pixels, in the capture's own format, are the capture's.
        const QImage pixels = image_.isNull() ? QImage::fromData(png_, "PNG").convertToFormat(format_) : image_;
        const std::optional<QByteArray> made = pixels.isNull() ? std::nullopt
                                               : png ? ImageEncoder::png(pixels)
                                                     : ImageEncoder::tiff(pixels);
        // A failed encode leaves the cache empty, so the next request for that type tries again.
        if (!made) {
            appLog("OutputService").error("%s encode FAILED", png ? "PNG" : "TIFF");
            return {};
        }
        bytes = *made;
    }
    return bytes;
}

}  // namespace pelvane
