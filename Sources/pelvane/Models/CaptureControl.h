#pragma once

#include "Models/ActiveRecording.h"
#include "Models/CaptureIntent.h"
#include "Platform/Rect.h"

#include <QFuture>
#include <QImage>
#include <QString>
#include <functional>
#include <optional>

class QScreen;

namespace pelvane {

enum class CaptureKind;
namespace WindowCapture {
struct Options;
}

// A span of a video, in seconds.
struct TimeRange {
    double start = 0;
    double duration = 0;
    bool operator==(const TimeRange&) const = default;
};

// What the window self-test captured: the image and the window it came from.
struct WindowTestCapture {
    QImage image;
    uint32_t windowID = 0;
};

// What the tray, the hotkeys, start-up and the history reach of the capture coordinator.
class CaptureControl {
public:
    enum class RecordingArea { area, window, screen };

    virtual ~CaptureControl() = default;

    virtual void captureRegion(bool allDisplays, CaptureIntent intent) = 0;
    virtual void captureRegionDelayed() = 0;
    virtual void captureWindow() = 0;
    virtual void recordGIF(RecordingArea area, const QString& hint) = 0;
    virtual void recordVideo(RecordingArea area, const QString& hint) = 0;
    // The running recording, or nullptr.
    virtual ActiveRecording* recording() const = 0;
    // Whether the user is in the middle of something an update's restart would interrupt.
    virtual bool isBusy() const { return recording() != nullptr; }
    // Called once with the recording's file in the save folder, or with nothing when it was cancelled, failed
    // or could not be saved.
    using RecordingDone = std::function<void(const std::optional<QString>& file)>;
    // Records `rect` (global points) on `screen`; `countdown` overrides the setting when given.
    virtual void startVideo(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) = 0;
    virtual void startGIF(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) = 0;
    virtual void recoverRecordings() = 0;
    virtual void openEditor(const QImage& image, double scale) = 0;
    virtual void openTrim(const QString& path, CaptureKind kind) = 0;
    virtual void makeGIF(const QString& videoPath, std::optional<TimeRange> range) = 0;
    // Captures a window (0: the first on screen) with the options; writes and posts nothing.
    virtual QFuture<WindowTestCapture> testWindowCapture(uint32_t windowID, const WindowCapture::Options& options) = 0;
    // Saves every drawing still open in an editor window into the save folder, as Save does, before the
    // program quits; finishes once each save has succeeded or its failure was reported.
    virtual QFuture<void> saveOpenDrawings() { return QtFuture::makeReadyFuture(); }
    // Before the program quits: a running recording stops as Stop stops it and is saved where Stop saves it;
    // finishes once it is saved and announced or its failure told, at once when nothing records.
    virtual QFuture<void> saveRecordingBeforeQuit() { return QtFuture::makeReadyFuture(); }
    // The display is gone and the program cannot go on: a running recording's file is ended at once and made
    // whole within `limitSeconds`, without the event loop and without a window, and left where the next start
    // recovers it.
    virtual void keepRecordingNow(double limitSeconds) {}
    // Before a quit the user asked for: each editor window holding a drawing asks "Discard your drawing?" in
    // turn. `answer` hears true once every drawing was discarded (at once when there is none), false at the
    // first Cancel.
    virtual void askToDiscardDrawings(std::function<void(bool quit)> answer) { answer(true); }
};

inline constexpr const char* gifHint = "Drag over what to record as a GIF";
inline constexpr const char* videoHint = "Drag over what to record as a video";

}  // namespace pelvane
