#pragma once

#include "Models/CaptureControl.h"
#include "GIFEncoding/GIFWriter.h"
#include "Models/Error.h"

#include <QFuture>
#include <QString>
#include <optional>

namespace pelvane {

// Turns a video, or a time range of it, into a new looping GIF in the private folder of GIFs being written
// (0600 until it is finished, then as any new file of the user): the first video
// stream is decoded already scaled to the GIF's size, and source pictures are picked on a fixed frame-rate
// grid, never repeated, each written at its own time (one from before a range's start at its start).
class VideoToGIF {
public:
    class ConversionError : public Error {
    public:
        enum class Code { noVideo, cannotRead };
        explicit ConversionError(Code code) : code_(code) {}
        Code code() const { return code_; }
        QString localizedDescription() const override;
        std::shared_ptr<const Error> clone() const override { return std::make_shared<ConversionError>(*this); }

    private:
        Code code_;
    };

    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };
    // The GIF's size for a video's stored size: without retina at most 1280 wide (aspect kept, truncated),
    // and both sides even.
    static Size outputSize(double naturalWidth, double naturalHeight, bool retina);

    // Which pictures the GIF takes: for each grid time start, start + 1/fps, ... the first picture at or
    // after it (0.5 ms tolerance for the grid's own rounding).
    class Grid {
    public:
        Grid(double start, int framesPerSecond);
        bool wants(double sampleTime) const { return !(next_ > sampleTime + 0.0005); }
        // Moves the grid past a picture that was taken.
        void passed(double sampleTime);

    private:
        double step_;
        double next_;
    };

    // Which pictures the GIF of a time range takes: for each grid time start, start + 1/fps, ... before
    // `end`, the picture on screen then, that is the last one at or before it (0.5 ms tolerance), each
    // once. The one on screen at the start may come long before it (a still screen records no picture).
    class ShownGrid {
    public:
        ShownGrid(double start, double end, int framesPerSecond);
        // A picture at `sampleTime` follows the one held so far: true when the held one is on screen at a
        // grid time, so it is to be written before the new one is held.
        bool heldIsShown(double sampleTime);
        // After the last picture: whether the held one is on screen at a grid time before the end.
        bool lastIsShown() const;

    private:
        double time(int64_t index) const { return start_ + double(index) / fps_; }
        double start_;
        double end_;
        int fps_;
        int64_t index_ = 0;
    };

    struct Job {
        QString video;
        std::optional<TimeRange> range;
        int64_t framesPerSecond = 15;
        bool retina = false;
        QString folder;                   // where the GIF goes; empty: the private folder
        GIFWriter::FrameEncoder encoder;  // empty: the writer's own
    };

    // Converts on a worker thread; gives the new GIF's path or fails with a ConversionError or a
    // GIFWriterError. A failure after the GIF was begun leaves the partial file where it is; a GIF that got no
    // frame is removed, and fails with cannotRead.
    static QFuture<QString> convert(const QString& video, std::optional<TimeRange> range, int64_t framesPerSecond,
                                    bool retina);
    // The same, on the calling thread.
    static QString convertNow(const Job& job);

    // How long offers may go unanswered for lack of a free slot before the conversion gives up.
    static constexpr int slotWaitLimitMs = 120000;
};

}  // namespace pelvane
