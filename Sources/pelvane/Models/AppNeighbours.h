#pragma once

#include "Models/CaptureControl.h"
#include "Models/SettingsTab.h"

#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace pelvane {

// The history panel as the tray, the hotkeys and start-up reach it.
class HistoryPanelControl {
public:
    virtual ~HistoryPanelControl() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;

    std::function<void(const QImage& image, double scale)> onEdit;
    std::function<void(const QString& path, CaptureKind kind)> onTrim;
    std::function<void(const QString& videoPath)> onMakeGIF;
};

// The windows and services start-up and the tray reach beyond the capture coordinator. Each member is
// set; the inert set logs that the part is not available in this build.
struct AppNeighbours {
    std::function<void(std::optional<SettingsTab>)> showSettings;
    std::function<void()> startUpdater;
    std::function<void()> checkForUpdates;
    std::function<bool()> takeReopenAfterInstall;
    std::function<void()> showReportWindow;
    std::function<void(const QString& reference)> showReceiptPreview;
    std::shared_ptr<HistoryPanelControl> history;

    static AppNeighbours inert();
};

// A capture coordinator that only logs; stands in where capture is not available.
class InertCaptureControl : public CaptureControl {
public:
    void captureRegion(bool allDisplays, CaptureIntent intent) override;
    void captureRegionDelayed() override;
    void captureWindow() override;
    void recordGIF(RecordingArea area, const QString& hint) override;
    void recordVideo(RecordingArea area, const QString& hint) override;
    ActiveRecording* recording() const override { return nullptr; }
    void startVideo(const Rect&, QScreen*, std::optional<bool>, RecordingDone done) override;
    void startGIF(const Rect&, QScreen*, std::optional<bool>, RecordingDone done) override;
    void recoverRecordings() override {}
    void openEditor(const QImage& image, double scale) override;
    void openTrim(const QString& path, CaptureKind kind) override;
    void makeGIF(const QString& videoPath, std::optional<TimeRange> range) override;
    QFuture<WindowTestCapture> testWindowCapture(uint32_t windowID, const WindowCapture::Options& options) override;
};

}  // namespace pelvane
