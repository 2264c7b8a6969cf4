#pragma once

#include <QByteArray>
#include <QImage>
#include <QMimeData>
#include <QString>

namespace pelvane {

// A still capture on the clipboard: its file (when one was saved), PNG and TIFF. X11 clipboards are served
// on request, so each encoding is made only when a program asks for it, once; the PNG of a saved file is
// the bytes already written. With those bytes at hand the pixels are not kept: a capture's buffer is
// given back while the clipboard holds it, and TIFF is made from the PNG when asked for.
class ClipboardImage : public QMimeData {
public:
    ClipboardImage(QImage image, QString file, QByteArray png = {});

    QStringList formats() const override;
    // The byte count of each form made so far, for the log ("png(5197611)"), else its bare name.
    QStringList notes() const;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    QImage image_;
    bool hasImage_ = false;
    QImage::Format format_ = QImage::Format_Invalid;
    mutable QByteArray png_;
    mutable QByteArray tiff_;
};

}  // namespace pelvane
