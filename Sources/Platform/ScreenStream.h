#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QSize>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelvane {

// A live stream of one rectangle of one monitor: a capture thread ticks at the frame rate, asks the server
// what changed (DAMAGE), reads the pointer (XFixes) and, when either touched the rectangle, grabs it
// (MIT-SHM), draws the pointer in and hands the frame on. A tick on which nothing changed yields no frame.
// Our own windows cannot be left out of a grab of the root: whatever is on screen is recorded.
class ScreenStream {
public:
    struct Options {
        QString monitor;    // the monitor's RandR name (QScreen::name)
        QRectF source;      // in points from the monitor's top-left corner
        double scale = 1;   // X pixels per point on that monitor
        QSize output;       // pixel size of the frames
        int framesPerSecond = 60;
        bool showsCursor = true;
        QString display;    // $DISPLAY when empty
    };

    // Where frames' pixels come from: megabytes a frame, so a consumer that is done with them hands them
    // back for a later frame, which then skips allocating and touching fresh memory. Any thread, also after
    // the stream has gone; a consumer that keeps the bytes or lets them go simply costs an allocation.
    class BufferPool {
    public:
        void give(std::vector<uint8_t>&& bytes);
        // A buffer of `size` bytes; its contents are whatever the last frame left.
        std::vector<uint8_t> take(size_t size);
        // Makes `count` buffers of `size` bytes ready for `take`.
        void reserve(size_t count, size_t size);
        // Spare buffers are kept up to this many bytes (two at least): enough for the full-HD frames a sink
        // holds while its encoder catches up. The stream prepares up to `prepared` before its first tick.
        static constexpr size_t spareBytes = size_t(64) << 20;
        static constexpr size_t prepared = 6;
        static size_t capacity(size_t bufferSize);

    private:
        std::mutex mutex_;
        std::vector<std::vector<uint8_t>> spare_;
    };

    // 32-bit BGRA (alpha 255), `output` in size, rows top first.
    struct Frame {
        int width = 0;
        int height = 0;
        int bytesPerRow = 0;
        std::vector<uint8_t> bytes;
        std::shared_ptr<BufferPool> pool;  // takes `bytes` back when the consumer is done with them
        // What changed since the previous frame, in frame pixels; absent when the server gives no damage.
        std::optional<std::vector<QRect>> dirtyRects;
        double time = 0;  // host-clock seconds of the grab's tick; ticks lie whole intervals apart
    };

    struct Stats {
        int64_t ticks = 0;
        int64_t frames = 0;  // frames handed on
        int64_t late = 0;    // ticks missed because a grab ran past them
    };

    using FrameHandler = std::function<void(Frame&& frame)>;
    // Runs on the capture thread when the stream fails while running; the stream has stopped then.
    using ErrorHandler = std::function<void(const QString& error)>;

    ScreenStream(Options options, FrameHandler onFrame, ErrorHandler onError);
    ~ScreenStream();  // stops
    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;

    // Connects, finds the monitor, readies the first frames' memory and starts the thread, whose first tick
    // follows at once; false with the reason when it cannot. "display not found" is the reason when the
    // monitor is missing, `stopped` when a stop came first or while it started. It waits for the server, so
    // call it off the GUI thread. A start that failed may be tried again.
    bool start(QString* error = nullptr);
    // Host-clock seconds of the first tick, set by a successful start: no frame's time precedes it.
    double startTime() const { return startTime_; }
    // Ends the stream for good: the thread ends after its current tick, a start that runs on another thread
    // gives up (the stop waits for it to let go of its connection), and a later start does not start. No
    // frame is handed on after it returns. Any thread, a handler's included, several at once included, and
    // at any moment of a start.
    void stop();
    Stats stats() const;

    static constexpr const char* displayNotFound = "display not found";
    static constexpr const char* stopped = "stopped before it started";

    // Where the options' source lies on the root, in X pixels, for a monitor at `monitor`; and that area
    // clipped to the monitor (empty when they do not meet).
    static QRect sourcePixels(const QRectF& source, double scale, const QRect& monitor);

private:
    void run();
    // The frame of a grab, without the pointer, in `bytes`.
    QImage compose(const QImage& grabbed, std::vector<uint8_t>& bytes) const;

    struct State;
    std::unique_ptr<State> state_;
    Options options_;
    FrameHandler onFrame_;
    ErrorHandler onError_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    double startTime_ = 0;
    std::atomic<int64_t> ticks_{0}, frames_{0}, late_{0};
    std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
};

}  // namespace pelvane
