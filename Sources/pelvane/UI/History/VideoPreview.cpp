#include "UI/History/VideoPreview.h"

#include <QUrl>
#include <QVideoFrame>

namespace pelvane {

VideoPreview::VideoPreview(const QString& path, QObject* parent) : QObject(parent) {
    // No audio output: the preview is silent.
    player_.setVideoSink(&sink_);
    player_.setLoops(QMediaPlayer::Infinite);
    connect(&sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        const QImage image = frame.toImage();
        if (image.isNull()) return;
        frame_ = image;
        emit frameChanged();
    });
    player_.setSource(QUrl::fromLocalFile(path));
    player_.play();
}

VideoPreview::~VideoPreview() {
    player_.stop();
    player_.setVideoSink(nullptr);
}

}  // namespace pelvane
