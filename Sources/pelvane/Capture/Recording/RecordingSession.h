#pragma once

#include "Capture/Shared/RecordingSink.h"
#include "Models/ActiveRecording.h"
#include "Platform/InterruptionSource.h"
#include "Platform/Log.h"
#include "Platform/Rect.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QScreen;
class QTimer;
class QWidget;

namespace pelvane {

class ClickRings;
class RecordingControlBar;
struct SampleRouter;

// One live recording of a rectangle of one display: a border around it, an optional 3-2-1 countdown, then
// a stream of the area at the frame rate (and audio when asked) into the sink, a control bar with the
// elapsed time, click rings, and a watch on what interrupts it. It reports exactly one End, after its
// windows, timer, rings and watch are gone. Main thread only.
class RecordingSession : public QObject, public ActiveRecording {
    Q_OBJECT
public:
    struct Config {
        int64_t framesPerSecond = 60;
        double scale = 1;
        bool showsCursor = true;
        int64_t maxSeconds = 600;
        bool countdown = true;
        bool systemAudio = false;
        bool microphone = false;
        bool showClicks = false;
        bool operator==(const Config&) const = default;
    };

    struct End {
        enum class Kind { finished, failed, cancelled };
        Kind kind = Kind::cancelled;
        QString url;           // finished: the sink's file; failed: the sink's file, which may hold part of it
        double seconds = 0;    // finished: the recording's length
        std::exception_ptr error;  // failed
        static End finished(QString url, double seconds) { return {Kind::finished, std::move(url), seconds, {}}; }
        static End failed(std::exception_ptr error, QString url = {}) {
            return {Kind::failed, std::move(url), 0, std::move(error)};
        }
        static End cancelled() { return {}; }
    };
    using Completion = std::function<void(const End&)>;

    // What the session reaches outside itself; empty members get the system's.
    struct Environment {
        std::function<std::unique_ptr<InterruptionSource>()> interruptions;
        // The thermal notice: title, body, seconds.
        std::function<void(const QString&, const QString&, double)> post;
        // The host clock, in seconds.
        std::function<double()> clock;
    };

    RecordingSession(const Rect& rect, QScreen* screen, const Config& config, std::shared_ptr<RecordingSink> sink,
                     Completion completion, Environment environment = {});
    ~RecordingSession() override;

    // Shows the border, then counts down or starts the stream.
    void start();
    void stop() override;
    // Ends the recording and discards it; once only.
    void cancel();
    // For a program that cannot go on: ends the file now, unless its finish has begun, and waits up to
    // `limitSeconds` until it is whole, without the event loop and without touching a window. A recording that
    // has not begun is discarded. True when the file is whole.
    bool closeNow(double limitSeconds);

    // Pixel size of the frames: the integral area × scale, rounded, made even, at least 2 × 2.
    static QSize pixelSize(const Rect& rect, double scale);
    // Where the stream reads: the area in points from the top-left corner of the display's frame.
    static Rect sourceRect(const Rect& rect, const Rect& screenFrame);
    // The elapsed time as the bar shows it: "%d:%02d", minutes not folded into hours.
    static QString elapsedText(double seconds);

    const Rect& rect() const { return rect_; }
    const Config& config() const { return config_; }
    bool isEnding() const { return ending_; }
    bool isCapturing() const { return startTime_.has_value(); }
    // The windows while they exist, for tests: border, countdown, control bar.
    QWidget* border() const;
    QWidget* countdownWindow() const;
    RecordingControlBar* bar() const { return bar_.get(); }
    // Frames the stream grabbed and the frames the sample queue was too full to take.
    int64_t framesCaptured() const;
    int64_t framesDropped() const;

private:
    void runCountdown(int n);
    void showCountdown(int n);
    void beginStream();
    void streamStarted(double startTime);
    void startFailed(std::exception_ptr error);
    void streamFailed(const QString& error);
    void startTicker();
    void watchForInterruptions();
    void interrupted(InterruptionSource::Kind kind);
    void showBar();
    void finish();
    void cancelNow();
    void tearDown();
    double now() const;

    QSize pixelSize_;
    Log log_;
    Rect rect_;
    QPointer<QScreen> screen_;
    Config config_;
    std::shared_ptr<RecordingSink> sink_;
    std::optional<QFuture<QString>> finishing_;  // the sink's finish, once begun
    Completion completion_;
    Environment env_;
    std::shared_ptr<SampleRouter> output_;
    QPointer<QWidget> border_;
    std::unique_ptr<RecordingControlBar> bar_;
    QPointer<QWidget> countdownWindow_;
    std::optional<double> startTime_;
    QTimer* ticker_ = nullptr;
    bool ending_ = false;
    bool starting_ = false;
    bool ended_ = false;
    std::unique_ptr<InterruptionSource> observers_;
    std::unique_ptr<ClickRings> rings_;
};

}  // namespace pelvane
