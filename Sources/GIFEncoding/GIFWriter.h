#pragma once

#include "GIFEncoding/GIFCanvas.h"
#include "GIFEncoding/PaletteQuantizer.h"
#include "GIFEncoding/PixelRect.h"
#include "GIFEncoding/RgbaImage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace pelvane {

// A failure of the GIF file itself; what() is one sentence for the user.
class GIFWriterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes a looping GIF89a file while frames are still arriving. Each frame is encoded on its own, on a
// pool of encoding threads, into an image block with a local colour table placed on the canvas, and is
// appended strictly in the order of acceptance, as soon as its turn comes. A frame's delay is known only when
// the next frame comes: it is written over the one the frame was given then. At most `maxPending` frames (the first aside) are between acceptance
// and their turn in the file; accepting a frame never blocks, and a refused frame returns false.
//
// `add`, `addCanvas`, `addRegion`, `missedArea` and `finish` are called from one thread at a time.
class GIFWriter {
public:
    struct Stats {
        int64_t framesWritten = 0;  // frame records written
        int64_t framesDropped = 0;  // offers refused for lack of a free slot
        int64_t bytes = 0;          // bytes of the frame records (header and trailer not counted)

        bool operator==(const Stats&) const = default;
    };

    // Turns `region` of an image into a one-frame GIF stream with a global or a local colour table;
    // absent when it cannot. Tests pass their own to slow down or reorder encodes.
    using FrameEncoder = std::function<std::optional<std::vector<uint8_t>>(const RgbaImage&, const PixelRect&)>;

    // Creates or empties the file at `path` (a symbolic link there is refused) and writes the header.
    // Throws GIFWriterError when the file cannot be opened or written; a file left without its whole
    // header is removed.
    GIFWriter(const std::string& path, int width, int height, int maxPending, FrameEncoder encoder = {});
    // Waits for frames still being encoded; without `finish` the file is left without its trailer.
    ~GIFWriter();

    GIFWriter(const GIFWriter&) = delete;
    GIFWriter& operator=(const GIFWriter&) = delete;

    // Offers a whole canvas-sized frame at `time` seconds. `changed` (canvas pixels, origin top left)
    // limits what is encoded; absent means everything may have changed. The first frame is always whole.
    bool add(std::shared_ptr<const RgbaImage> image, double time, std::optional<RectF> changed = std::nullopt);
    // The same for a canvas as a GIF reader composes it (its size the writer's): a copy sharing its tiles
    // waits for its turn, so a frame in flight costs what the canvas has drawn since, not a whole picture,
    // and the area encoded is read from the tiles row by row. Transparent pixels are written black.
    bool addCanvas(std::shared_ptr<const GIFCanvas> canvas, double time, std::optional<RectF> changed = std::nullopt);
    // Offers an image already cut to a changed area, to be drawn with its top-left corner at (x, y).
    bool addRegion(std::shared_ptr<const RgbaImage> image, int x, int y, double time);

    // Marks the frames as a live recording's, their times running with the steady clock: the last frame's delay in
    // the file then keeps up with the present, so a file cut off without finish shows it until about half a
    // second before the cut. Call it before the first frame.
    void followLiveTime();

    // The part of the canvas that refused frames should have redrawn and no accepted frame has covered
    // since. `add` covers it by itself; a caller of `addRegion` includes it in its next region.
    PixelRect missedArea() const;

    // Waits for every accepted frame, writes the last one until max(endTime, its time + 0.02 s) and the
    // trailer, and closes the file. A second call does nothing and returns zero counters. Throws
    // GIFWriterError when the last frame, the trailer or the closing fails.
    Stats finish(double endTime);

    // The image block of the first image of a GIF stream, placed at (left, top), with its colour table
    // as a local one; absent when the stream cannot be parsed.
    static std::optional<std::vector<uint8_t>> imageBlock(const std::vector<uint8_t>& gif, int left, int top);

    int width() const { return width_; }
    int height() const { return height_; }

private:
    struct EncodedFrame {
        int64_t index = 0;
        double time = 0;
        PixelRect area;  // where the frame draws on the canvas
        std::optional<std::vector<uint8_t>> block;
    };

    using EncodeJob = std::function<std::optional<std::vector<uint8_t>>()>;

    std::optional<int64_t> admit(double time, const PixelRect& refusedArea);
    // Admits a frame that changed `changed` (all of it when empty): its index and the area it must redraw.
    std::optional<std::pair<int64_t, PixelRect>> admitChange(double time, std::optional<RectF> changed);
    void launch(int64_t index, double time, const PixelRect& area, EncodeJob job);
    void store(EncodedFrame frame);
    void noteLost(const PixelRect& area);
    void noteMissed(const PixelRect& area);
    void drain();
    bool writeFrame(const EncodedFrame& frame, int delay);
    int finalDelay(const EncodedFrame& frame, double until);
    int liveDelay(double time) const;
    std::optional<double> liveNow() const;
    // Writes over the last written frame's delay.
    bool setDelay(int delay);
    void keepLastDelayCurrent();
    void stopKeeping();
    bool writeAll(const uint8_t* data, size_t size);
    void enqueue(std::function<void()> job);
    void workerLoop();
    void removeUnfinished(const std::string& path);
    std::optional<std::vector<uint8_t>> encodeFrame(const RgbaImage& image, const PixelRect& region, bool first);
    std::optional<std::vector<uint8_t>> encodeRows(const PixelRows& rows, int width, int height, bool first);
    template <class Encode>
    std::optional<std::vector<uint8_t>> encodeFollowingReference(bool first, Encode encode);
    void publishReference(std::shared_ptr<const PaletteReference> reference);

    int fd_ = -1;
    off_t written_ = 0;  // bytes of whole records in the file
    int width_;
    int height_;
    FrameEncoder encoder_;
    bool ownEncoder_;

    // How the first frame reduced its colours, once its encode is done; later frames follow it, so that
    // what did not change keeps its colours. Encodes start in order, so the first is never waited for.
    std::mutex referenceMutex_;
    std::condition_variable referenceReady_;
    bool referenceSet_ = false;
    std::shared_ptr<const PaletteReference> reference_;

    // Encoding threads.
    std::vector<std::thread> workers_;
    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;

    std::atomic<int64_t> freeSlots_;
    std::atomic<int64_t> dropped_{0};

    // Accepted frames whose store step has not run yet.
    std::mutex groupMutex_;
    std::condition_variable groupDone_;
    int64_t inFlight_ = 0;

    // The write side: one holder at a time, which alone touches these and the file after the header.
    std::mutex writeMutex_;
    int64_t nextToWrite_ = 0;
    std::map<int64_t, EncodedFrame> encoded_;
    std::optional<EncodedFrame> pending_;  // the last frame written, whose delay is not final yet
    off_t pendingAt_ = 0;                  // where its record starts
    int lastLost_ = 0;                     // the error that kept the newest frame out of the file
    double roundingError_ = 0;
    Stats stats_;
    bool finished_ = false;

    // Areas of accepted frames that never reached the file (a failed encode or write); the caller's side
    // moves them into missed_ so that a later frame redraws them.
    std::mutex lostMutex_;
    PixelRect lost_;

    // The newest offer's time and when it came, for a live recording's clock.
    mutable std::mutex clockMutex_;
    bool live_ = false;
    std::optional<std::pair<double, std::chrono::steady_clock::time_point>> lastOffer_;
    // Brings the last frame's delay up to the present.
    std::thread keeper_;
    std::mutex keeperMutex_;
    std::condition_variable keeperStop_;
    bool stopKeeper_ = false;

    // Set once `finish` has begun; later offers are refused at once.
    std::atomic<bool> closing_{false};

    // The caller's side.
    int64_t nextIndex_ = 0;
    std::optional<double> lastTime_;
    std::vector<PixelRect> missed_;  // a few rectangles, so that a covered one can be crossed off alone
};

}  // namespace pelvane
