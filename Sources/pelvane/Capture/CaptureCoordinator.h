#pragma once

#include "Editor/EditorWindow.h"
#include "Capture/Image/RegionSelector.h"
#include "Capture/Image/WindowCapture.h"
#include "Capture/Image/WindowPicker.h"
#include "Capture/RecordingCoordinator.h"
#include "Models/CaptureControl.h"
#include "Models/CaptureKind.h"
#include "Models/SettingsEnums.h"
#include "Capture/Shared/CaptureService.h"
#include "Capture/Shared/FocusTracker.h"
#include "Capture/Shared/OutputService.h"
#include "Capture/Shared/RegionResult.h"
#include "Capture/Text/TextRecognizer.h"
#include "Platform/Log.h"
#include "Services/Notifier.h"
#include "Services/Upload/UploadProvider.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QScreen;
class QTimer;

namespace pelvane {

class AppSettings;

// The one object through which every capture and recording starts and every captured image leaves: the
// area capture (one display or all, for an image or for text), the delayed and the window capture, the
// editor windows and the Copy, Save, Upload and Copy Text actions. Video and GIF recordings, their trimming
// and GIFs made from videos go to the RecordingCoordinator it owns, which shares its outputs and window
// picker. One capture or recording picker is up at a time: it remembers the application in front when one
// begins and gives focus back when it is over. Main thread only.
class CaptureCoordinator : public QObject, public CaptureControl {
    Q_OBJECT
public:
    using Notice = RecordingCoordinator::Notice;

    // Every empty member gets the program's own: the X server's displays and active window, the
    // notifier, the shutter sound, the history store, the upload service, Tesseract, the window picker
    // and window capture, the diagnostics diary and the editor window; `recording` those of the recordings.
    struct Collaborators {
        std::unique_ptr<CaptureServicing> capture;
        std::unique_ptr<FocusTracker> focus;
        std::function<bool()> screenAccess;
        OutputService::Collaborators output;
        Notice post;
        std::function<void(const std::exception&)> error;
        std::function<void()> shutter;
        std::function<void(const QString& file)> addFileToHistory;
        std::function<void(const QString& text)> addTextToHistory;
        std::function<UploadResult(const QImage&)> upload;
        // Puts a plain string on the clipboard.
        std::function<void(const QString&)> copyString;
        std::function<QFuture<TextRecognizer::Result>(const QImage&)> recognize;
        // The display a screen shows; 0 for none.
        std::function<uint32_t(const QScreen*)> displayID;
        std::function<void(WindowPicker::Completion)> pickWindow;
        std::function<QFuture<WindowCapture::Result>(uint32_t windowID, const WindowCapture::Options&)> captureWindow;
        EditorWindow::Factory editor;
        std::function<void(const QString&)> diary;
        RecordingCoordinator::Collaborators recording;
    };

    // The longest capture delay honoured, in seconds.
    static constexpr int64_t maximumDelaySeconds = 60;

    explicit CaptureCoordinator(AppSettings& settings, Collaborators collaborators = {}, QObject* parent = nullptr);
    ~CaptureCoordinator() override;

    void captureRegion(bool allDisplays, CaptureIntent intent) override;
    void captureRegionDelayed() override;
    void captureWindow() override;
    void recordGIF(RecordingArea area, const QString& hint) override;
    void recordVideo(RecordingArea area, const QString& hint) override;
    RecordingSession* recording() const override { return recordings_->recording(); }
    void startVideo(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) override;
    void startGIF(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) override;
    // Moves the videos an earlier run left into the save folder and removes its unfinished GIFs.
    void recoverRecordings() override;
    void openEditor(const QImage& image, double scale) override;
    // On the screen the image was taken from (the primary screen when null).
    void openEditor(const QImage& image, double scale, QScreen* screen);
    QFuture<void> saveOpenDrawings() override;
    QFuture<void> saveRecordingBeforeQuit() override;
    void keepRecordingNow(double limitSeconds) override;
    void askToDiscardDrawings(std::function<void(bool quit)> answer) override;
    void openTrim(const QString& path, CaptureKind kind) override;
    void makeGIF(const QString& videoPath, std::optional<TimeRange> range) override;
    QFuture<WindowTestCapture> testWindowCapture(uint32_t windowID, const WindowCapture::Options& options) override;

    void rememberFrontmost();
    void restorePreviousFrontmost();

    // Carries out an output action on an image; fails with the output or upload error. An Upload calls `kept`
    // once the image is in the save folder, before its transfer.
    QFuture<void> dispatch(const EditorAction& action, const QImage& image, double scale,
                           EditorWindow::Kept kept = {});
    // Reads the image's text or code onto the clipboard, with its notice; returns at once.
    void copyText(const QImage& image);

    // The delay of a delayed capture, in milliseconds: the setting clamped to 0…maximumDelaySeconds.
    static int64_t delayMilliseconds(int64_t seconds);
    // The notice of a Copy Text result: title, body, seconds and click.
    struct TextNotice {
        QString title;
        QString body;
        double duration = 2;
        Notifier::Action action;
        bool operator==(const TextNotice&) const = default;
    };
    static TextNotice textNotice(const TextRecognizer::Result& result);
    // The window capture's options from the settings; `shift` turns the transparency choice around.
    static WindowCapture::Options windowOptions(AppSettings& settings, bool shift);

    bool isCapturing() const { return isCapturing_; }
    RegionSelector* regionSelector() const { return regionSelector_.data(); }
    size_t openEditors() const { return editorWindows_.size(); }
    RecordingCoordinator& recordings() { return *recordings_; }
    bool isBusy() const override { return recording() || openEditors() > 0; }

private:
    void snapshotAll(const std::vector<QScreen*>& targets, CaptureIntent intent);
    void presentSelector(std::vector<std::pair<QScreen*, ScreenSnapshot>> taken, CaptureIntent intent);
    void snapshotFailed(const std::exception& error);
    void regionFinished(const RegionResult& result, CaptureIntent intent);
    void windowPicked(const std::optional<WindowPicker::Target>& target, uint64_t flags);
    void reportFailure(const char* what, const std::exception& error);
    void note(const QString& text) const;
    void releaseBuffers();
    // Asks the first editor window not in `asked` (windows opened meanwhile included), then the next.
    void askNextToDiscard(std::shared_ptr<std::vector<const EditorWindow*>> asked, std::function<void(bool)> answer);

    AppSettings& settings_;
    Log log_;
    Collaborators collaborators_;
    std::unique_ptr<OutputService> output_;
    std::unique_ptr<WindowPicker> windowPicker_;
    std::unique_ptr<SelectorWindowPool> overlayWindows_;
    QPointer<RegionSelector> regionSelector_;
    std::vector<std::unique_ptr<EditorWindow>> editorWindows_;
    bool isCapturing_ = false;
    std::optional<FocusTracker::Frontmost> previousFrontmost_;
    // Last, so it goes before the outputs and pickers it borrows.
    std::unique_ptr<RecordingCoordinator> recordings_;
};

}  // namespace pelvane
