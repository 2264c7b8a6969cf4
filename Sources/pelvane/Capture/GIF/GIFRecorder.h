#pragma once

#include "Capture/Shared/RecordingFiles.h"
#include "Capture/Shared/RecordingSink.h"
#include "Platform/Shutdown.h"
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
    struct Leftovers {
        QStringList recordings;  // GIF recordings that never reached the save folder, finished or not
        QStringList removed;
    };
    // Sorts out what an earlier run left in that folder: its GIF recordings are listed to be recovered, the
    // temporaries of trims and the GIFs made of videos that were cut off are removed, a finished GIF made of a
    // video stays. Files another running copy is writing are left alone. Reads only a few bytes of each
    // file; called at start, before this run's first recording.
    static Leftovers leftovers();
    // Makes a GIF recording an earlier run left into a GIF that ends after its last whole frame; one with no
    // whole frame is removed. Gives the number of whole frames, 0 when it was removed, and -1 when it is
    // left as it is (in use, or not a regular file of ours), with how long the frames last. Reads the whole
    // file: not on the GUI thread.
    struct Recovery {
        int64_t frames = -1;
        double seconds = 0;
    };
    static Recovery recover(const QString& path);
    // Whether the file is a GIF its writer finished (it ends with the trailer).
    static bool isFinishedGIF(const QString& path);

    QString url() const override { return url_; }

    void append(const RecordedFrame& frame) override;
    // Fails with "Nothing was recorded." and removes the file when no frame reached it.
    QFuture<QString> finish(double endTime) override;
    void cancel() override;

    // An area of a BGRA buffer as a tightly packed RGBA image; absent when the area is empty or outside.
    static std::optional<RgbaImage> copy(const PixelBuffer& buffer, const PixelRect& area);

private:
    QString url_;
    std::shared_ptr<GIFWriter> writer_;
    // The writer's work counts for the quit until its finish or cancel is done.
    std::shared_ptr<Shutdown::Running> counted_ = std::make_shared<Shutdown::Running>();
    RecordingFiles::Hold hold_;
    std::mutex mutex_;  // one call into the writer at a time
    bool first_ = true;
    bool closed_ = false;
};

}  // namespace pelvane
