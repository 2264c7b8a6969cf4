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
    : image_(std::move(image)), png_(std::move(png)) {
    if (!file.isEmpty()) setUrls({QUrl::fromLocalFile(file)});
}

QStringList ClipboardImage::formats() const {
    QStringList list = QMimeData::formats();
    if (!image_.isNull()) list << pngType << tiffType;
    return list;
}

QStringList ClipboardImage::notes() const {
    QStringList list;
    if (hasUrls()) list << QStringLiteral("fileURL");
    if (image_.isNull()) return list;
    list << (png_.isEmpty() ? QStringLiteral("png") : QStringLiteral("png(%1)").arg(png_.size()));
    list << (tiff_.isEmpty() ? QStringLiteral("tiff") : QStringLiteral("tiff(%1)").arg(tiff_.size()));
    return list;
}

QVariant ClipboardImage::retrieveData(const QString& mimeType, QMetaType type) const {
    const bool png = mimeType == pngType, tiff = mimeType == tiffType;
    if ((!png && !tiff) || image_.isNull()) return QMimeData::retrieveData(mimeType, type);
    QByteArray& bytes = png ? png_ : tiff_;
    if (bytes.isEmpty()) {
        const std::optional<QByteArray> made = png ? ImageEncoder::png(image_) : ImageEncoder::tiff(image_);
        if (!made) {
            appLog("OutputService").error("%s encode FAILED", png ? "PNG" : "TIFF");
            return {};
        }
        bytes = *made;
    }
    return bytes;
}

}  // namespace pelvane
