/*
 * Gives start-up, the tray and the capture callers something to call when the real windows,
 * services and coordinator are absent. What the user could ask for, such as a capture or a window,
 * writes one info line through a shared log channel and returns. Calls that owe an answer still
 * give one: a recording start reports an empty result to its callback, and a test capture hands
 * back a failed future. No call here opens a window or keeps any state.
 */
#include "Models/AppNeighbours.h"

#include "Models/AppError.h"
#include "Platform/Log.h"

namespace pelvane {

namespace {

const Log& log() {
    static const Log l = appLog("AppDelegate");
    return l;
}

void unavailable(const char* what) { log().info("%s is not available in this build", what); }

class InertHistoryPanel : public HistoryPanelControl {
public:
    void show() override { unavailable("the history panel"); }
    void hide() override {}
    bool isVisible() const override { return false; }
};

}  // namespace

AppNeighbours AppNeighbours::inert() {
    AppNeighbours n;
    n.showSettings = [](std::optional<SettingsTab>) { unavailable("the settings window"); };
    // An empty lambda, not an unset member: calling an empty std::function throws
    // std::bad_function_call.
    n.startUpdater = [] {};
    n.checkForUpdates = [] { unavailable("the updater"); };
    n.takeReopenAfterInstall = [] { return false; };
    n.showReportWindow = [] { unavailable("the report window"); };
    n.showReceiptPreview = [](const QString&) { unavailable("the report window"); };
    // Copies of the struct share this one panel. Its onEdit, onTrim and onMakeGIF stay unset, and
    // the inert panel does not call them.
    n.history = std::make_shared<InertHistoryPanel>();
    return n;
}

void InertCaptureControl::captureRegion(bool, CaptureIntent) { unavailable("area capture"); }
void InertCaptureControl::captureRegionDelayed() { unavailable("delayed capture"); }
void InertCaptureControl::captureWindow() { unavailable("window capture"); }
void InertCaptureControl::recordGIF(RecordingArea, const QString&) { unavailable("GIF recording"); }
void InertCaptureControl::recordVideo(RecordingArea, const QString&) { unavailable("video recording"); }
void InertCaptureControl::startVideo(const Rect&, QScreen*, std::optional<bool>, RecordingDone done) {
    unavailable("video recording");
    // Runs before startVideo returns, so a caller must be ready for the answer inside its own
    // call. An empty callback is passed over, since calling it would throw.
    if (done) done(std::nullopt);
}
void InertCaptureControl::startGIF(const Rect&, QScreen*, std::optional<bool>, RecordingDone done) {
    unavailable("GIF recording");
    if (done) done(std::nullopt);
}
void InertCaptureControl::openEditor(const QImage&, double) { unavailable("the editor window"); }
void InertCaptureControl::openTrim(const QString&, CaptureKind) { unavailable("the trim window"); }
void InertCaptureControl::makeGIF(const QString&, std::optional<TimeRange>) { unavailable("GIF making"); }

QFuture<WindowTestCapture> InertCaptureControl::testWindowCapture(uint32_t, const WindowCapture::Options&) {
    unavailable("window capture");
    // The future is already finished when returned; asking it for its result rethrows the AppError
    // in the caller.
    return QtFuture::makeExceptionalFuture<WindowTestCapture>(std::make_exception_ptr(AppError::captureFailed(
        SystemError(QStringLiteral("pelvane"), 0, QStringLiteral("Window capture is not available in this build.")))));
}

}  // namespace pelvane
