#include "Capture/Image/SelectionCanvas.h"

#include "Capture/Image/OverlayGeometry.h"
#include "Capture/Image/SelectorView.h"

namespace pelvane {

SelectionCanvas::SelectionCanvas(std::vector<ScreenSnapshot> snapshots, CaptureIntent intent, EditMode mode,
                                 ResultHandler onResult, QObject* parent)
    : QObject(parent), snapshots_(std::move(snapshots)), bounds_(OverlayGeometry::bounds(snapshots_)),
      intent_(intent), mode_(mode), onResult_(std::move(onResult)) {}

void SelectionCanvas::deliver(const RegionResult& result) const {
    if (onResult_) onResult_(result);
}

void SelectionCanvas::mouseDown(Point pointer) {
    const Point point = OverlayGeometry::reachEdges(pointer, snapshots_);
    startPoint_ = point;
    currentPoint_ = point;
    show(OverlayGeometry::rubberBand(point, point));
}

void SelectionCanvas::mouseDragged(Point pointer) {
    if (!startPoint_) return;
    const Point point = OverlayGeometry::reachEdges(pointer, snapshots_);
    currentPoint_ = point;
    show(OverlayGeometry::rubberBand(*startPoint_, point));
}

void SelectionCanvas::mouseUp(Point pointer) {
    const Point point = OverlayGeometry::reachEdges(pointer, snapshots_);
    const Rect rect = startPoint_ ? OverlayGeometry::rubberBand(*startPoint_, point) : Rect();
    switch (OverlayGeometry::ending(startPoint_, point, intent_, mode_)) {
    case OverlayGeometry::Ending::cancel: deliver(RegionResult::cancelled()); return;
    case OverlayGeometry::Ending::area:
    case OverlayGeometry::Ending::arm: deliver(RegionResult::area(rect, snapshots_)); return;
    }
}

void SelectionCanvas::escapeStep() { deliver(RegionResult::cancelled()); }

void SelectionCanvas::show(const Rect& rect) {
    const QString text = OverlayGeometry::sizeText(rect, snapshots_);
    const Rect limit = OverlayGeometry::screenFrameNear(Point{rect.maxX(), rect.maxY()}, snapshots_, bounds_);
    for (SelectorView* view : surfaces_) {
        view->renderSelection(rect);
        view->renderSizeReadout(text, rect, limit);
    }
}

}  // namespace pelvane
