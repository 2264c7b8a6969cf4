#pragma once

#include <QImage>
#include <QMovie>
#include <QObject>

namespace pelvane {

// A GIF playing in place for as long as it lives; the card paints its current frame.
class AnimatedGIF : public QObject {
    Q_OBJECT
public:
    explicit AnimatedGIF(const QString& path, QObject* parent = nullptr);
    // Empty when the file can't be read.
    QImage frame() const { return movie_.currentImage(); }

signals:
    void frameChanged();

private:
    QMovie movie_;
};

}  // namespace pelvane
