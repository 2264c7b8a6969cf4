#include "Capture/Recording/RecordingSession.h"

#include "Capture/Recording/ClickRings.h"
#include "Capture/Recording/RecordingChrome.h"
#include "Models/AppError.h"
#include "Platform/AudioCapture.h"
#include "Platform/HostClock.h"
#include "Platform/MainThread.h"
#include "Platform/ScreenSpace.h"
#include "Platform/ScreenStream.h"
#include "Services/Notifier.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>

namespace pelvane {

// The stream's output: it takes frames from the capture thread and audio from the sound server's thread
// and hands them to the sink, one at a time and in arrival order, on the serial queue
// "pelvane.recording.frames". At most `queueDepth` frames wait there; a frame that finds it full is
// dropped rather than holding up the capture. The queue's tasks hold only the sink, never the router.
struct SampleRouter {
    static constexpr int queueDepth = 6;

    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);
    std::atomic<int64_t> captured{0};
    std::atomic<int64_t> dropped{0};
    std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>("pelvane.recording.frames");
    // Declared last, so that they stop before the queue goes.
    std::unique_ptr<ScreenStream> stream;
    std::unique_ptr<AudioCapture> systemAudio;
    std::unique_ptr<AudioCapture> microphone;

    explicit SampleRouter(std::shared_ptr<RecordingSink> s) : sink(std::move(s)) {}
    ~SampleRouter() { stopCapture(); }

    void frame(ScreenStream::Frame&& f) {
        ++captured;
        if (pending->load() >= queueDepth) {
            ++dropped;
            if (f.pool) f.pool->give(std::move(f.bytes));
            return;
        }
        ++*pending;
        RecordedFrame recorded;
        // The pixels go back to the stream's pool once the sink lets go of the frame.
        recorded.pixelBuffer = std::shared_ptr<const PixelBuffer>(
            new PixelBuffer{f.width, f.height, f.bytesPerRow, std::move(f.bytes)},
            [pool = std::move(f.pool)](PixelBuffer* buffer) {
                if (pool) pool->give(std::move(buffer->bytes));
                delete buffer;
            });
        if (f.dirtyRects) {
            recorded.dirtyRects.emplace();
            for (const QRect& r : *f.dirtyRects) recorded.dirtyRects->push_back(Rect(r.x(), r.y(), r.width(), r.height()));
        }
        recorded.time = f.time;
        queue->async([sink = sink, pending = pending, recorded = std::move(recorded)] {
            sink->append(recorded);
            --*pending;
        });
    }

    void audio(AudioCapture::Buffer&& b, bool fromMicrophone) {
        RecordedAudio recorded{std::move(b.samples), b.channels, b.sampleRate, b.time};
        queue->async([sink = sink, recorded = std::move(recorded), fromMicrophone] {
            sink->appendAudio(recorded, fromMicrophone);
        });
    }

    // Set by the first stop: a start that it meets gives up, and its failure is no error of the recording's.
    std::atomic<bool> stopped{false};

    // Waits for the capture threads to end, and for a start that runs on another thread to give up; call it
    // off the GUI thread, at any moment of the start.
    void stopCapture() {
        stopped = true;
        if (stream) stream->stop();
        if (systemAudio) systemAudio->stop();
        if (microphone) microphone->stop();
    }

    // Waits until the sink has what the capture took before it stopped; after stopCapture, off the GUI thread.
    void drain() { queue->waitIdle(); }
};

namespace {

std::exception_ptr platformError(const QString& text) {
    if (text == QLatin1String(ScreenStream::displayNotFound)) return std::make_exception_ptr(AppError::displayNotFound());
    return std::make_exception_ptr(SystemError(QStringLiteral("pelvane"), 1, text));
}

QString describe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

}  // namespace

RecordingSession::RecordingSession(const Rect& rect, QScreen* screen, const Config& config,
                                   std::shared_ptr<RecordingSink> sink, Completion completion, Environment environment)
    : pixelSize_(pixelSize(rect, config.scale)),
      log_(appLog("Recording")),
      rect_(rect.integral()),
      screen_(screen),
      config_(config),
      sink_(std::move(sink)),
      completion_(std::move(completion)),
      env_(std::move(environment)),
      output_(std::make_shared<SampleRouter>(sink_)) {
    if (!env_.interruptions) env_.interruptions = [] { return InterruptionSource::system(); };
    if (!env_.post)
        env_.post = [](const QString& title, const QString& body, double seconds) {
            Notifier::shared().post(title, body, seconds, Notifier::Action::none());
        };
    if (!env_.clock) env_.clock = &hostTime;
}

RecordingSession::~RecordingSession() {
    if (!ended_) tearDown();
    // The capture threads end off the GUI thread; the router goes with the last of them.
    if (output_ && (output_->stream || output_->systemAudio || output_->microphone))
        (void)QtConcurrent::run([router = std::move(output_)] { router->stopCapture(); });
}

double RecordingSession::now() const { return env_.clock(); }

QSize RecordingSession::pixelSize(const Rect& rect, double scale) {
    const Rect r = rect.integral();
    auto side = [scale](double points) {
        double pixels = std::round(points * scale);
        if (!std::isfinite(pixels)) pixels = 0;
        auto value = static_cast<int64_t>(std::clamp(pixels, -1e9, 1e9));
        value -= value % 2;
        return int(std::max<int64_t>(value, 2));
    };
    return QSize(side(r.width()), side(r.height()));
}

Rect RecordingSession::sourceRect(const Rect& rect, const Rect& screenFrame) {
    return Rect(rect.minX() - screenFrame.minX(), screenFrame.maxY() - rect.maxY(), rect.width(), rect.height());
}

QString RecordingSession::elapsedText(double seconds) {
    const auto whole = static_cast<int64_t>(std::isfinite(seconds) ? std::trunc(std::max(seconds, 0.0)) : 0);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%d:%02d", int(whole / 60), int(whole % 60));
    return QString::fromLatin1(buffer);
}

QWidget* RecordingSession::border() const { return border_.data(); }
QWidget* RecordingSession::countdownWindow() const { return countdownWindow_.data(); }
int64_t RecordingSession::framesCaptured() const { return output_ ? output_->captured.load() : 0; }
int64_t RecordingSession::framesDropped() const { return output_ ? output_->dropped.load() : 0; }

void RecordingSession::start() {
    border_ = RecordingChrome::makeBorder(rect_);
    if (config_.countdown) {
        runCountdown(3);
    } else {
        QTimer::singleShot(0, this, [this] { beginStream(); });
    }
}

void RecordingSession::runCountdown(int n) {
    if (ending_) return;
    if (n == 0) {
        if (countdownWindow_) countdownWindow_->close();
        countdownWindow_ = nullptr;
        beginStream();
        return;
    }
    showCountdown(n);
    QTimer::singleShot(1000, this, [this, n] { runCountdown(n - 1); });
}

void RecordingSession::showCountdown(int n) {
    if (!countdownWindow_) countdownWindow_ = RecordingChrome::makeCountdown(rect_);
    RecordingChrome::setCountdownDigit(countdownWindow_, n);
}

void RecordingSession::beginStream() {
    if (ending_) return;
    if (!screen_ || !QGuiApplication::screens().contains(screen_.data())) {
        startFailed(std::make_exception_ptr(AppError::displayNotFound()));
        return;
    }
    showBar();

    const Rect frame = ScreenSpace::current().display(screen_).frame;
    const Rect source = sourceRect(rect_, frame);
    ScreenStream::Options options;
    options.monitor = screen_->name();
    options.source = QRectF(source.minX(), source.minY(), source.width(), source.height());
    options.scale = screen_->devicePixelRatio();
    options.output = pixelSize_;
    options.framesPerSecond = int(std::clamp<int64_t>(config_.framesPerSecond, 1, 1000));
    options.showsCursor = config_.showsCursor;

    SampleRouter* router = output_.get();
    QPointer<RecordingSession> self(this);
    router->stream = std::make_unique<ScreenStream>(
        options, [router](ScreenStream::Frame&& f) { router->frame(std::move(f)); },
        [self](const QString& error) {
            runOnMain([self, error] {
                if (self) self->streamFailed(error);
            });
        });
    if (config_.systemAudio)
        router->systemAudio = std::make_unique<AudioCapture>(
            AudioCapture::Source::systemAudio, [router](AudioCapture::Buffer&& b) { router->audio(std::move(b), false); });
    if (config_.microphone)
        router->microphone = std::make_unique<AudioCapture>(
            AudioCapture::Source::microphone, [router](AudioCapture::Buffer&& b) { router->audio(std::move(b), true); });

    // Connecting to the servers waits for them, so it runs off the GUI thread; so does waiting for the sink,
    // which would otherwise drop the first frames. The router's stop (a cancel, or the session's end) may come
    // at any moment of it, on another thread: the captures then give up their starts, and what comes back is
    // that the start was stopped, never an error.
    starting_ = true;
    struct Started {
        QString error;
        double time = 0;
        bool stopped = false;
    };
    QtConcurrent::run([keep = output_]() -> Started {
        if (keep->stopped) return Started{QString(), 0, true};
        keep->sink->prepare();
        QString error;
        const auto failed = [&keep, &error] {
            // Stopped before or while it started: what failed is that stop, not the recording.
            const bool stopped = keep->stopped || error == QLatin1String(AudioCapture::stopped) ||
                                 error == QLatin1String(ScreenStream::stopped);
            keep->stopCapture();
            return Started{error, 0, stopped};
        };
        for (AudioCapture* audio : {keep->systemAudio.get(), keep->microphone.get()})
            if (audio && !audio->start(&error)) return failed();
        if (!keep->stream->start(&error)) return failed();
        // The stream's first tick is the recording's start: frames are stamped with their ticks, never before it.
        return Started{QString(), keep->stream->startTime(), false};
    }).then(this, [this](const Started& result) {
        const auto& [error, started, stopped] = result;
        starting_ = false;
        if (ending_) {
            // Stopped or cancelled while the stream started: that ending has reported already.
            (void)QtConcurrent::run([router = output_] { router->stopCapture(); });
            return;
        }
        if (stopped) {
            // Its capture stopped by something other than the session's own ending: ended as a cancel, silently.
            ending_ = true;
            cancelNow();
            return;
        }
        if (!error.isEmpty()) {
            startFailed(platformError(error));
            return;
        }
        streamStarted(started);
    });
}

void RecordingSession::streamStarted(double startTime) {
    startTime_ = startTime;
    if (config_.showClicks) {
        rings_ = std::make_unique<ClickRings>(rect_);
        rings_->start();
    }
    startTicker();
    watchForInterruptions();
    log_.info("recording started: %ld×%ld at %ld fps", long(pixelSize_.width()), long(pixelSize_.height()),
              long(config_.framesPerSecond));
}

void RecordingSession::startFailed(std::exception_ptr error) {
    log_.error("recording couldn't start: %s", qPrintable(describe(error)));
    ending_ = true;
    sink_->cancel();
    tearDown();
    ended_ = true;
    completion_(End::failed(error));
}

void RecordingSession::streamFailed(const QString& error) {
    log_.error("recording stream stopped: %s", qPrintable(error));
    if (ending_) return;
    ending_ = true;
    finish();
}

void RecordingSession::startTicker() {
    if (bar_) bar_->setSeconds(0);
    ticker_ = new QTimer(this);
    ticker_->setInterval(500);
    connect(ticker_, &QTimer::timeout, this, [this] {
        if (!startTime_) return;
        const double elapsed = now() - *startTime_;
        if (bar_) bar_->setSeconds(elapsed);
        if (elapsed >= double(config_.maxSeconds)) stop();
    });
    ticker_->start();
}

void RecordingSession::watchForInterruptions() {
    observers_ = env_.interruptions();
    if (observers_)
        connect(observers_.get(), &InterruptionSource::interrupted, this, &RecordingSession::interrupted);
}

void RecordingSession::interrupted(InterruptionSource::Kind kind) {
    if (kind == InterruptionSource::Kind::thermalCritical)
        env_.post(QStringLiteral("Recording stopped"),
                  QStringLiteral("Your computer is very hot. What was recorded is kept."), 2);
    stop();
}

void RecordingSession::showBar() {
    QPointer<RecordingSession> self(this);
    bar_ = std::make_unique<RecordingControlBar>(
        [self] {
            if (self) self->stop();
        },
        [self] {
            if (self) self->cancel();
        });
    const ScreenSpace space = ScreenSpace::current();
    const Rect visible = screen_ ? space.fromQt(QRectF(screen_->availableGeometry())) : space.display(screen_).frame;
    std::vector<Rect> others;
    for (const QScreen* other : QGuiApplication::screens())
        if (other != screen_) others.push_back(space.fromQt(QRectF(other->availableGeometry())));
    bar_->place(RecordingControlBar::origin(rect_, visible, others));
    bar_->show();
}

void RecordingSession::stop() {
    if (ending_) return;
    ending_ = true;
    if (!startTime_) {
        cancelNow();
        return;
    }
    finish();
}

void RecordingSession::cancel() {
    if (ending_) return;
    ending_ = true;
    cancelNow();
}

void RecordingSession::cancelNow() {
    if (starting_) {
        // The stream is still being started; its own continuation stops it.
        QTimer::singleShot(0, this, [this] {
            sink_->cancel();
            tearDown();
            ended_ = true;
            completion_(End::cancelled());
        });
        return;
    }
    QtConcurrent::run([router = output_] { router->stopCapture(); }).then(this, [this] {
        sink_->cancel();
        tearDown();
        ended_ = true;
        completion_(End::cancelled());
    });
}

void RecordingSession::finish() {
    // A frame taken just before the stop may still be on its way to the sink: it belongs to the recording.
    QtConcurrent::run([router = output_] {
        router->stopCapture();
        router->drain();
    }).then(this, [this] {
        const double endTime = now();
        tearDown();
        const double seconds = startTime_ ? endTime - *startTime_ : 0;
        finishing_ = sink_->finish(endTime);
        finishing_->then(this, [this, seconds](QFuture<QString> done) {
            ended_ = true;
            try {
                const QString url = done.result();
                completion_(End::finished(url, seconds));
            } catch (...) {
                completion_(End::failed(std::current_exception(), sink_->url()));
            }
        });
    });
}

bool RecordingSession::closeNow(double limitSeconds) {
    if (!finishing_) {
        if (!startTime_) {
            sink_->cancel();
            return false;
        }
        // The capture threads may still run; what they hand the sink after this is ignored.
        finishing_ = sink_->finish(now());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, limitSeconds));
    while (!finishing_->isFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finishing_->isFinished()) return false;
    try {
        finishing_->result();
        return true;
    } catch (...) {
        return false;
    }
}

void RecordingSession::tearDown() {
    if (ticker_) {
        ticker_->stop();
        ticker_->deleteLater();
        ticker_ = nullptr;
    }
    if (rings_) {
        rings_->stop();
        rings_.reset();
    }
    observers_.reset();
    for (QPointer<QWidget>* window : {&border_, &countdownWindow_}) {
        if (*window) {
            (*window)->close();
            (*window)->deleteLater();
        }
        *window = nullptr;
    }
    bar_.reset();
}

}  // namespace pelvane
