#pragma once

#include <QImage>
#include <QMediaPlayer>
#include <QObject>
#include <QVideoSink>

namespace pelvane {

// A video playing muted, without controls, in an endless loop, for as long as it lives; the card paints
// its latest frame.
class VideoPreview : public QObject {
    Q_OBJECT
public:
    explicit VideoPreview(const QString& path, QObject* parent = nullptr);
    ~VideoPreview() override;
    // Empty until the first frame arrives, and for a file that can't be played.
    QImage frame() const { return frame_; }

signals:
    void frameChanged();

private:
    QMediaPlayer player_;
    QVideoSink sink_;
    QImage frame_;
};

}  // namespace pelvane
