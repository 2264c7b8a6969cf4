#include "Platform/ScreenStream.h"

#include "Platform/DisplayGrabber.h"
#include "Platform/HostClock.h"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace pelvane {

struct ScreenStream::State {
    std::unique_ptr<DisplayGrabber> grabber;
    QRect source;   // wanted, on the root
    QRect clipped;  // the part on its monitor
    bool damage = false;
    std::mutex mutex;
    std::condition_variable wake;

    // Orders start and stop, on whatever threads they come: both go through `control`. A stop during a start
    // marks it abandoned and waits until it has settled: the start then lets go of its connection and starts
    // no thread. A stop joins the thread once, holding `control`, so a second stop waits for the first. A stop
    // is for good: a later start does not start.
    enum class Phase { idle, starting, running, stopped };
    std::mutex control;
    std::condition_variable settled;
    Phase phase = Phase::idle;  // guarded by control
    bool abandoned = false;     // guarded by control
    // The stream's own thread, whose stop (a handler's) neither takes `control` nor waits for the join.
    std::atomic<std::thread::id> runner;
};

QRect ScreenStream::sourcePixels(const QRectF& source, double scale, const QRect& monitor) {
    const QRect wanted(QPoint(int(std::lround(source.x() * scale)) + monitor.x(),
                              int(std::lround(source.y() * scale)) + monitor.y()),
                       QSize(int(std::lround(source.width() * scale)), int(std::lround(source.height() * scale))));
    return wanted;
}

size_t ScreenStream::BufferPool::capacity(size_t size) { return std::max<size_t>(2, spareBytes / std::max<size_t>(size, 1)); }

void ScreenStream::BufferPool::give(std::vector<uint8_t>&& bytes) {
    std::lock_guard lock(mutex_);
    if (!bytes.empty() && spare_.size() < capacity(bytes.size())) spare_.push_back(std::move(bytes));
}

void ScreenStream::BufferPool::reserve(size_t count, size_t size) {
    std::vector<std::vector<uint8_t>> made;
    for (size_t i = 0; i < std::min(count, capacity(size)); ++i) made.emplace_back(size);  // zeroed: every page is in
    std::lock_guard lock(mutex_);
    for (auto& bytes : made)
        if (spare_.size() < capacity(size)) spare_.push_back(std::move(bytes));
}

std::vector<uint8_t> ScreenStream::BufferPool::take(size_t size) {
    std::vector<uint8_t> bytes;
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (bytes.size() != size) bytes = std::vector<uint8_t>(size);
    return bytes;
}

ScreenStream::ScreenStream(Options options, FrameHandler onFrame, ErrorHandler onError)
    : state_(std::make_unique<State>()),
      options_(std::move(options)),
      onFrame_(std::move(onFrame)),
      onError_(std::move(onError)) {}

ScreenStream::~ScreenStream() { stop(); }

bool ScreenStream::start(QString* error) {
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    State& state = *state_;
    {
        const std::lock_guard control(state.control);
        if (state.phase == State::Phase::stopped) return fail(QString::fromLatin1(stopped));
        if (state.phase != State::Phase::idle) return fail(QStringLiteral("the stream is running"));
        state.phase = State::Phase::starting;
    }
    // Whatever ends the start without a thread lets go of the connection, settles, and wakes a waiting stop.
    const auto settle = [&state, &fail](const QString& why) {
        const std::lock_guard control(state.control);
        state.grabber.reset();
        const bool abandoned = state.abandoned;
        state.phase = abandoned ? State::Phase::stopped : State::Phase::idle;
        state.settled.notify_all();
        return fail(abandoned ? QString::fromLatin1(stopped) : why);
    };
    if (options_.output.isEmpty() || options_.framesPerSecond < 1) return settle(QStringLiteral("no frame size or rate"));
    state.grabber = std::make_unique<DisplayGrabber>(options_.display);
    DisplayGrabber& grabber = *state.grabber;
    if (!grabber.isConnected()) return settle(QStringLiteral("no connection to the X server"));
    const uint32_t id = grabber.idForName(options_.monitor);
    std::optional<XMonitor> monitor = id ? grabber.monitor(id) : std::nullopt;
    if (!monitor) {
        // A server without RandR monitors shows the whole root as the one unnamed monitor.
        const auto all = grabber.monitors();
        if (all.size() == 1 && all.front().id == 0) monitor = all.front();
    }
    if (!monitor) return settle(QString::fromLatin1(displayNotFound));
    state.source = sourcePixels(options_.source, options_.scale, monitor->rect);
    state.clipped = state.source.intersected(monitor->rect);
    if (state.source.isEmpty() || state.clipped.isEmpty()) return settle(QStringLiteral("the area is off its display"));
    state.damage = grabber.watchDamage();
    // Fresh memory costs a page fault every 4 KiB, tens of milliseconds for a full-HD frame on some machines:
    // the first frames' buffers and shared memory are made and touched once here, so that the first tick
    // is on time.
    const size_t frameBytes = size_t(options_.output.width()) * 4 * size_t(options_.output.height());
    pool_->reserve(BufferPool::prepared, frameBytes);
    const bool direct = state.clipped == state.source && options_.output == state.source.size();
    if (const QImage grabbed = grabber.grab(state.clipped, DisplayGrabber::Method::sharedMemory, nullptr, !direct);
        !grabbed.isNull()) {
        std::vector<uint8_t> bytes = pool_->take(frameBytes);
        compose(grabbed, bytes);
        pool_->give(std::move(bytes));
    }
    const std::lock_guard control(state.control);
    if (state.abandoned) {
        state.grabber.reset();
        state.phase = State::Phase::stopped;
        state.settled.notify_all();
        return fail(QString::fromLatin1(stopped));
    }
    startTime_ = hostTime();
    thread_ = std::thread([this] {
        run();
        state_->runner = std::thread::id();  // an id may be reused once its thread has ended
    });
    state.phase = State::Phase::running;
    state.settled.notify_all();
    return true;
}

void ScreenStream::stop() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        stopping_ = true;
    }
    state.wake.notify_all();
    // A handler's stop: the thread ends after this tick, and whoever stops it from outside joins it.
    if (state.runner.load() == std::this_thread::get_id()) return;
    std::unique_lock control(state.control);
    if (state.phase == State::Phase::starting) {
        state.abandoned = true;
        state.settled.wait(control, [&state] { return state.phase != State::Phase::starting; });
    }
    if (thread_.joinable()) thread_.join();
    state.phase = State::Phase::stopped;
}

ScreenStream::Stats ScreenStream::stats() const { return Stats{ticks_.load(), frames_.load(), late_.load()}; }

namespace {

// A rectangle of source pixels (relative to the source) in frame pixels, rounded outwards.
QRect toFrame(const QRect& r, double sx, double sy, const QSize& output) {
    const int left = int(std::floor(r.x() * sx)), top = int(std::floor(r.y() * sy));
    const int right = int(std::ceil((r.x() + r.width()) * sx)), bottom = int(std::ceil((r.y() + r.height()) * sy));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(QRect(QPoint(0, 0), output));
}

}  // namespace

QImage ScreenStream::compose(const QImage& grabbed, std::vector<uint8_t>& bytes) const {
    const QSize output = options_.output;
    const QRect source = state_->source, clipped = state_->clipped;
    QImage target(bytes.data(), output.width(), output.height(), output.width() * 4, QImage::Format_RGB32);
    if (clipped == source && output == source.size()) {
        // One pass copies the rows and makes them opaque.
        for (int y = 0; y < output.height(); ++y) {
            const auto* from = reinterpret_cast<const uint32_t*>(grabbed.constScanLine(y));
            auto* to = reinterpret_cast<uint32_t*>(target.scanLine(y));
            for (int x = 0; x < output.width(); ++x) to[x] = from[x] | 0xff000000u;
        }
    } else {
        // Outside its monitor the area is black; the frame is the source scaled to the output.
        target.fill(Qt::black);
        QPainter painter(&target);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.scale(double(output.width()) / source.width(), double(output.height()) / source.height());
        painter.drawImage(clipped.topLeft() - source.topLeft(), grabbed);
    }
    return target;
}

void ScreenStream::run() {
    state_->runner = std::this_thread::get_id();
    DisplayGrabber& grabber = *state_->grabber;
    const QRect source = state_->source;
    const QRect clipped = state_->clipped;
    const QSize output = options_.output;
    const double sx = double(output.width()) / source.width(), sy = double(output.height()) / source.height();
    const bool direct = clipped == source && output == source.size();
    const double interval = 1.0 / options_.framesPerSecond;
    std::optional<DisplayGrabber::Cursor> lastCursor;
    bool first = true;
    // The grid starts at the start time, however late the thread wakes, so no frame is stamped before it.
    double next = startTime_;

    while (true) {
        {
            std::unique_lock lock(state_->mutex);
            const auto deadline = std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(next)));
            state_->wake.wait_until(lock, deadline, [this] { return stopping_.load(); });
            if (stopping_) return;
        }
        const double now = hostTime();
        ++ticks_;
        // Ticks that a slow grab ran past are skipped, not caught up.
        const double behind = now - next;
        if (behind >= interval) {
            const auto missed = int64_t(std::floor(behind / interval));
            late_ += missed;
            next += double(missed) * interval;
        }
        // Frames carry the time of their tick, not of the wake-up, so that a late wake-up never puts two
        // frames closer together than the interval.
        const double tick = next;
        next += interval;

        if (!grabber.isConnected()) {
            stopping_ = true;
            if (onError_) onError_(QStringLiteral("The connection to the X server was lost."));
            return;
        }

        std::vector<QRect> dirty;  // on the root
        const auto damage = state_->damage ? grabber.takeDamage() : std::nullopt;
        if (damage)
            for (const QRect& r : *damage)
                if (const QRect i = r.intersected(source); !i.isEmpty()) dirty.push_back(i);
        std::optional<DisplayGrabber::Cursor> cursor;
        if (options_.showsCursor) {
            cursor = grabber.cursor();
            const bool moved = cursor.has_value() != lastCursor.has_value() ||
                               (cursor && (cursor->position != lastCursor->position || cursor->serial != lastCursor->serial));
            if (moved) {
                for (const auto* c : {&lastCursor, &cursor})
                    if (*c)
                        if (const QRect i = (*c)->rect().intersected(source); !i.isEmpty()) dirty.push_back(i);
            }
            lastCursor = cursor;
        }
        if (!first && damage && dirty.empty()) continue;

        QString error;
        const QImage grabbed = grabber.grab(clipped, DisplayGrabber::Method::sharedMemory, &error, !direct);
        if (grabbed.isNull()) continue;

        ScreenStream::Frame frame;
        frame.width = output.width();
        frame.height = output.height();
        frame.bytesPerRow = output.width() * 4;
        frame.bytes = pool_->take(size_t(frame.bytesPerRow) * frame.height);
        frame.pool = pool_;
        QImage target = compose(grabbed, frame.bytes);
        if (cursor && cursor->rect().intersects(source)) {
            QPainter painter(&target);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.scale(sx, sy);
            painter.drawImage(cursor->rect().topLeft() - source.topLeft(), cursor->image);
        }
        if (first || !damage) {
            frame.dirtyRects = std::vector<QRect>{QRect(QPoint(0, 0), output)};
            if (!first && !damage) frame.dirtyRects.reset();
        } else {
            frame.dirtyRects.emplace();
            for (const QRect& r : dirty)
                if (const QRect f = toFrame(r.translated(-source.topLeft()), sx, sy, output); !f.isEmpty())
                    frame.dirtyRects->push_back(f);
        }
        first = false;
        frame.time = tick;
        if (stopping_) return;
        ++frames_;
        onFrame_(std::move(frame));
    }
}

}  // namespace pelvane
