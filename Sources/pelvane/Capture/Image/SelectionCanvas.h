#pragma once

#include "Capture/Shared/CaptureIntent.h"
#include "Capture/Shared/RegionResult.h"
#include "Models/SettingsEnums.h"
#include "Platform/Rect.h"

#include <QObject>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane {

class SelectorView;

// The one selection model behind every screen's overlay view: the rubber band in global points, the size
// readout and the rules that end it. A selection that would be armed for on-screen editing ends as a
// plain area, since there is no on-screen editor yet.
class SelectionCanvas : public QObject {
    Q_OBJECT
public:
    using ResultHandler = std::function<void(const RegionResult&)>;

    SelectionCanvas(std::vector<ScreenSnapshot> snapshots, CaptureIntent intent, EditMode mode, ResultHandler onResult,
                    QObject* parent = nullptr);

    const std::vector<ScreenSnapshot>& snapshots() const { return snapshots_; }
    const Rect& bounds() const { return bounds_; }
    CaptureIntent intent() const { return intent_; }
    // The selection held for on-screen editing; never set while that editing does not exist.
    std::optional<Rect> armedRect() const { return std::nullopt; }
    // Delivers a result through the overlay's one exit.
    void deliver(const RegionResult& result) const;

    void addSurface(SelectorView* view) { surfaces_.push_back(view); }
    const std::vector<SelectorView*>& surfaces() const { return surfaces_; }

    void mouseDown(Point point);
    void mouseDragged(Point point);
    void mouseUp(Point point);
    // One Escape step: with no text being typed and no annotation selected, it cancels.
    void escapeStep();

private:
    void show(const Rect& rect);

    std::vector<ScreenSnapshot> snapshots_;
    Rect bounds_;
    CaptureIntent intent_;
    EditMode mode_;
    ResultHandler onResult_;
    std::vector<SelectorView*> surfaces_;
    std::optional<Point> startPoint_;
    std::optional<Point> currentPoint_;
};

}  // namespace pelvane
