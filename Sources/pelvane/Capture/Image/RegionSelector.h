#pragma once

#include "Models/CaptureIntent.h"
#include "Capture/Shared/RegionResult.h"
#include "Capture/Shared/ScreenSnapshot.h"
#include "Platform/Log.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QScreen;

namespace pelvane {

class AppSettings;
class SelectionCanvas;
class SelectorView;

// Overlay windows kept between captures, hidden and holding no snapshot while no capture runs. A window
// keeps its painted buffer: fresh memory for it would cost the next hotkey more than the paint itself.
class SelectorWindowPool {
public:
    SelectorWindowPool() = default;
    ~SelectorWindowPool();
    SelectorWindowPool(const SelectorWindowPool&) = delete;
    SelectorWindowPool& operator=(const SelectorWindowPool&) = delete;

    // Makes a window for each screen that has none yet, native but not shown.
    void prepare();
    // A spare window that fits the screen, or a new one.
    SelectorView* take(QScreen* screen);
    // Takes an unloaded window back; one that no longer fits its screen goes.
    void giveBack(SelectorView* view);
    size_t spareCount() const { return spare_.size(); }

private:
    std::vector<QPointer<SelectorView>> spare_;
};

// The frozen-screen selector of an area capture: one overlay window per screen over its snapshot, a
// rubber band that may span screens, and exactly one result. While it is up it posts overlayDidPresent
// and overlayDidDismiss and answers overlayEscape, which the hotkeys send for the global Escape key.
class RegionSelector : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(const RegionResult&)>;

    // Windows come from `pool` and go back to it when given one, else they are made and deleted here.
    RegionSelector(std::vector<std::pair<QScreen*, ScreenSnapshot>> screens, CaptureIntent intent,
                   AppSettings& settings, Completion completion, QObject* parent = nullptr,
                   SelectorWindowPool* pool = nullptr);
    ~RegionSelector() override;

    // Shows the windows, observes Escape and posts overlayDidPresent.
    void present();

    const std::vector<SelectorView*>& windows() const { return windows_; }
    SelectionCanvas* canvas() const { return canvas_.get(); }
    bool didFinish() const { return didFinish_; }

private:
    void finish(const RegionResult& result);
    void handleEscape();
    SelectorView* windowUnderMouse() const;
    void releaseWindows();

    Log log_;
    std::vector<SelectorView*> windows_;
    Completion completion_;
    std::vector<std::pair<QScreen*, ScreenSnapshot>> screens_;
    std::unique_ptr<SelectionCanvas> canvas_;
    bool didFinish_ = false;
    QMetaObject::Connection escapeObserver_;
    CaptureIntent intent_;
    AppSettings& settings_;
    SelectorWindowPool* pool_;
};

}  // namespace pelvane
