#pragma once

#include "Capture/Shared/RecordingSink.h"
#include "GIFEncoding/PixelRect.h"
#include "GIFEncoding/RgbaImage.h"

#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

namespace pelvane {

class GIFWriter;

// The sink of a GIF recording: each frame's changed area goes to a GIF writer with 8 slots, so a still
// screen costs nothing and a writer that falls behind drops frames instead of holding up the capture. The
// area of frames the writer refused is carried into the next one. The file is written in a private folder
// that holds nothing but files being written (GIF recordings, GIFs made of videos, trims); moving the file is
// the caller's. Audio is ignored.
class GIFRecorder final : public RecordingSink {
public:
    static constexpr int slotCount = 8;

    // Throws std::system_error when the folder cannot be made, GIFWriterError when the file cannot be.
    // The file is 0600 until it is finished, then as any new file of the user.
    GIFRecorder(int width, int height);
    ~GIFRecorder() override;

    // "<support>/Recordings/GIF"; asking creates nothing.
    static QString inProgressFolder();
    // Removes what work cut off by a crash left in that folder and gives the files removed: trims' temporaries
    // and GIFs never finished (an unfinished GIF is not recovered). A finished GIF stays. Called at start,
    // before this run's first recording.
    static QStringList removeLeftovers();
    // Whether the file is a GIF its writer finished (it ends with the trailer).
    static bool isFinishedGIF(const QString& path);

    QString url() const override { return url_; }

    void append(const RecordedFrame& frame) override;
    QFuture<QString> finish(double endTime) override;
    void cancel() override;

    // An area of a BGRA buffer as a tightly packed RGBA image; absent when the area is empty or outside.
    static std::optional<RgbaImage> copy(const PixelBuffer& buffer, const PixelRect& area);

private:
    QString url_;
    std::shared_ptr<GIFWriter> writer_;
    std::mutex mutex_;  // one call into the writer at a time
    bool first_ = true;
    bool closed_ = false;
};

}  // namespace pelvane
