/*
 * Turns pointer and key input from all the overlay views into one selection and ends it with a
 * result. A press, drags and a release first draw a rubber band; the release then cancels,
 * delivers a plain area or arms the selection. Once armed, input goes to the resize handles, the
 * annotation editor or a move of the selection, and the editor draws back through this class onto
 * every view. Geometry is kept in canvas units and multiplied by the unit again whenever a result
 * or an image size needs desktop pixels. Views must be added before input arrives, since drawing
 * only reaches the ones registered.
 */
#include "Capture/Image/SelectionCanvas.h"

#include "Annotation/AnnotationLayers.h"
#include "Capture/Image/OverlayGeometry.h"
#include "Capture/Image/SelectorView.h"
#include "Capture/Shared/RegionCompositor.h"
#include "Models/AppSettings.h"
#include "Editor/EditorToolbar.h"
#include "Editor/TextEditBox.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {
constexpr uint16_t escapeKeyCode = 53;
}

SelectionCanvas::SelectionCanvas(std::vector<ScreenSnapshot> snapshots, CaptureIntent intent, EditMode mode,
                                 AppSettings& settings, ResultHandler onResult, QObject* parent, double unit)
    : QObject(parent), snapshots_(std::move(snapshots)), intent_(intent), mode_(mode), onResult_(std::move(onResult)),
      settings_(settings), editor_(settings) {
    place(unit);
    editor_.surface = this;
    QPointer<SelectionCanvas> self(this);
    editor_.onOutput = [self](const EditorAction& action) {
        if (self) self->output(action);
    };
}

// The toolbar lives in a view that outlives the capture (views are kept for the next one).
SelectionCanvas::~SelectionCanvas() {
    // The editor is a member and outlives this body, so it lets go of the toolbar before the
    // toolbar is deleted.
    editor_.toolbar = nullptr;
    delete toolbar_.data();
}

EditorToolbar* SelectionCanvas::toolbar() const { return toolbar_.data(); }

void SelectionCanvas::deliver(const RegionResult& result) const {
    if (onResult_) onResult_(result);
}

// Changes the canvas's unit; zero, negative or non-finite units become 1. Frames are worked out
// afresh from the desktop rectangles, so repeated calls don't compound: a desktop of 3840 × 2160
// pixels at unit 2 gets a frame of 1920 × 1080. Rectangles already held in the old unit are the
// caller's to convert.
void SelectionCanvas::place(double unit) {
    unit_ = unit > 0 && std::isfinite(unit) ? unit : 1;
    placed_ = snapshots_;
    for (ScreenSnapshot& s : placed_) s.frame = s.desktop.scaledBy(1 / unit_);
    bounds_ = OverlayGeometry::bounds(placed_);
}

// Looks the display up by exact frame, so the argument should come from screenFrameNear(). A
// display of scale 2 on a canvas of unit 1 gives 2 units per point; an unknown frame gives 1.
double SelectionCanvas::unitsPerPoint(const Rect& frame) const {
    for (const ScreenSnapshot& s : placed_)
        if (s.frame == frame && s.scale > 0) return s.scale / unit_;
    return 1;
}

// Dereferences the armed selection without a test. The rectangle goes back to desktop pixels to
// match the snapshots, while the annotations go along in image space.
RegionResult SelectionCanvas::selectedResult(const EditorAction& action) const {
    return RegionResult::selected(armedRect_->scaledBy(unit_), snapshots_, action,
                                  editor_.annotationsInImageSpace(*armedRect_), unit_);
}

// Closing the toolbar, or any action with nothing armed, counts as a cancel.
void SelectionCanvas::output(const EditorAction& action) {
    if (armedRect_ && action.kind != EditorAction::Kind::close) deliver(selectedResult(action));
    else deliver(RegionResult::cancelled());
}

void SelectionCanvas::mouseDown(Point pointer) {
    if (armedRect_) {
        editor_.lastMouseLocation = pointer;
        // Handles are tried before the editor, so a press on a grip resizes even where a drawing
        // lies under it.
        if (const auto handle = OverlayGeometry::handleAt(pointer, *armedRect_)) {
            activeHandle_ = handle;
            resizeStartRect_ = armedRect_;
            resizeStartMouse_ = pointer;
            return;
        }
        // The selection moves only if the editor left the press unused, the move tool is chosen
        // and the press is inside.
        if (editor_.mouseDown(pointer)) return;
        if (editor_.currentTool() == Tool::move && armedRect_->contains(pointer)) {
            moveStartRect_ = armedRect_;
            moveStartMouse_ = pointer;
        }
        return;
    }
    // One desktop pixel is 1 / unit canvas units, half a unit at unit 2.
    const Point point = OverlayGeometry::reachEdges(pointer, placed_, 1 / unit_);
    startPoint_ = point;
    currentPoint_ = point;
    show(OverlayGeometry::rubberBand(point, point));
}

void SelectionCanvas::mouseDragged(Point pointer, uint64_t modifierFlags) {
    if (armedRect_) editor_.lastMouseLocation = pointer;
    // The offset is measured from the press and applied to the rectangle as it was then. Steps
    // that were cut at the desktop's edge therefore don't add up, and the selection follows the
    // pointer back.
    if (activeHandle_ && resizeStartRect_ && resizeStartMouse_) {
        const Size offset{pointer.x - resizeStartMouse_->x, pointer.y - resizeStartMouse_->y};
        applyResize(OverlayGeometry::resizedByHandle(*activeHandle_, *resizeStartRect_, offset));
        return;
    }
    if (moveStartRect_ && moveStartMouse_) {
        const Size offset{pointer.x - moveStartMouse_->x, pointer.y - moveStartMouse_->y};
        applyResize(OverlayGeometry::movedInside(*moveStartRect_, offset, bounds_));
        return;
    }
    if (armedRect_) {
        editor_.mouseDragged(pointer, modifierFlags);
        return;
    }
    // A drag with no press before it, such as one begun elsewhere, draws nothing.
    if (!startPoint_) return;
    const Point point = OverlayGeometry::reachEdges(pointer, placed_, 1 / unit_);
    currentPoint_ = point;
    show(OverlayGeometry::rubberBand(*startPoint_, point));
}

void SelectionCanvas::mouseUp(Point pointer) {
    // A finished resize or move ends here and never reaches the editor, which didn't take the
    // press either.
    if (activeHandle_) {
        activeHandle_.reset();
        resizeStartRect_.reset();
        resizeStartMouse_.reset();
        invalidateCursors();
        return;
    }
    if (moveStartRect_) {
        moveStartRect_.reset();
        moveStartMouse_.reset();
        invalidateCursors();
        return;
    }
    if (armedRect_) {
        editor_.lastMouseLocation = pointer;
        editor_.mouseUp(pointer);
        return;
    }
    const Point point = OverlayGeometry::reachEdges(pointer, placed_, 1 / unit_);
    const Rect rect = startPoint_ ? OverlayGeometry::rubberBand(*startPoint_, point) : Rect();
    // The minimum holds in points of the image the band makes, whichever display's units the band is in.
    const double k = unit_ / RegionCompositor::outputScale(rect, placed_);
    const auto inPoints = [k](Point p) { return Point{p.x * k, p.y * k}; };
    const std::optional<Point> start = startPoint_ ? std::optional<Point>(inPoints(*startPoint_)) : std::nullopt;
    switch (OverlayGeometry::ending(start, inPoints(point), intent_, mode_)) {
    case OverlayGeometry::Ending::cancel: deliver(RegionResult::cancelled()); return;
    case OverlayGeometry::Ending::area: deliver(RegionResult::area(rect.scaledBy(unit_), snapshots_)); return;
    case OverlayGeometry::Ending::arm: arm(rect); return;
    }
}

// Escape is always consumed here. Other keys are reported as unhandled until a selection is armed.
bool SelectionCanvas::keyDown(const KeyInput& key) {
    if (key.keyCode == escapeKeyCode) {
        escapeStep();
        return true;
    }
    return armedRect_ && editor_.keyDown(key);
}

bool SelectionCanvas::scrollWheel(const WheelInput& wheel) { return armedRect_ && editor_.scrollWheel(wheel); }

void SelectionCanvas::flagsChanged(uint64_t modifierFlags) {
    if (armedRect_) editor_.flagsChanged(modifierFlags);
}

// The editor returns true when it had something to end, which uses up this step. Before arming,
// the first Escape cancels at once.
void SelectionCanvas::escapeStep() {
    if (armedRect_ && editor_.cancel()) return;
    deliver(RegionResult::cancelled());
}

std::optional<std::vector<CursorArea>> SelectionCanvas::cursorRects() const {
    if (!armedRect_) return std::nullopt;
    std::vector<CursorArea> areas = editor_.cursorRects();
    constexpr double side = OverlayGeometry::handleHitSide;
    // The squares have the same side as the hit test in handleAt(), so the resize cursor shows
    // where a press would resize: a handle at x 100 covers 87 to 113.
    for (const ResizeHandle handle : ResizeHandle::allCases()) {
        const Point p = handle.point(*armedRect_);
        areas.push_back({Rect(p.x - side / 2, p.y - side / 2, side, side), handle.cursor()});
    }
    return areas;
}

void SelectionCanvas::arm(const Rect& band) {
    // From here on a unit is a point of the image the selection makes.
    Rect rect = band;
    // Keeps the same desktop pixels under a new unit. A band 200 units wide at unit 2 covers 400
    // pixels; with an output scale of 1 it becomes 400 units wide. The views learn the new unit
    // before they are given the converted rectangle.
    if (const double s = RegionCompositor::outputScale(band, placed_); s != unit_) {
        rect = band.scaledBy(unit_ / s);
        place(s);
        for (SelectorView* view : surfaces_) view->setUnit(unit_);
    }
    armedRect_ = rect;
    editor_.canvas = rect;
    for (SelectorView* view : surfaces_) view->renderSelection(rect, true);
    showToolbar(rect);
    updateSizeReadout(rect);
    invalidateCursors();
}

void SelectionCanvas::showToolbar(const Rect& rect) {
    // Built once and then only moved. Its actions go to the editor, except a typed size, which
    // changes the selection itself.
    if (!toolbar_) {
        QPointer<SelectionCanvas> self(this);
        toolbar_ = new EditorToolbar(settings_, true, [self](const EditorAction& action) {
            if (!self) return;
            if (action.kind == EditorAction::Kind::setSize) self->setSize(action.width, action.height);
            else self->editor_.handleToolbarAction(action);
        });
        editor_.toolbar = toolbar_;
        toolbar_->setSelectedColor(editor_.currentColor());
        toolbar_->onWidthChange = [self] {
            if (self && self->armedRect_) self->repositionToolbar(*self->armedRect_);
        };
        // The rectangle tool, as if its chip had been pressed.
        toolbar_->setSelectedTool(Tool::rect);
        editor_.handleToolbarAction(EditorAction::selectTool(Tool::rect));
        editor_.syncTextOptions();
    }
    repositionToolbar(rect);
}

void SelectionCanvas::repositionToolbar(const Rect& rect) {
    if (!toolbar_) return;
    // y points up, so minY is the bottom edge: the screen under the middle of that edge limits the
    // toolbar, as its first choice of place is below the selection.
    const Rect limit = OverlayGeometry::screenFrameNear(Point{rect.midX(), rect.minY()}, placed_, bounds_);
    const Rect frame = OverlayGeometry::toolbarFrame(rect, toolbar_->fittingWidth(), limit, unitsPerPoint(limit));
    // The toolbar's own centre picks the view that hosts it, as it may lie on a different screen
    // from most of the selection.
    SelectorView* view = surfaceNear(frame.center());
    if (!view) return;
    toolbarFrame_ = frame;
    view->hostToolbar(toolbar_, frame);
}

// The shared path for handle drags, moves and typed sizes. The new rectangle is stored before the
// text bounds are asked for, because textBounds() reads it and is empty when nothing is armed.
void SelectionCanvas::applyResize(const Rect& wanted) {
    if (!armedRect_) return;
    const Rect rect = OverlayGeometry::applyResize(wanted, bounds_, *armedRect_);
    armedRect_ = rect;
    editor_.canvas = rect;
    for (SelectorView* view : surfaces_) view->renderSelection(rect, true);
    // A text being typed moves with the selection's edges, as the image it goes into does.
    editor_.setTextBounds(*textBounds());
    updateSizeReadout(rect);
    repositionToolbar(rect);
    invalidateCursors();
}

// The armed unit is the image's output scale, so 800 typed pixels at unit 2 make a selection 400
// units wide.
void SelectionCanvas::setSize(int64_t width, int64_t height) {
    if (!armedRect_) return;
    applyResize(OverlayGeometry::sizedSelection(*armedRect_, width, height, unit_, bounds_));
}

void SelectionCanvas::updateSizeReadout(const Rect& rect) {
    // The size of the image the selection makes, as the capture will lay it out.
    const QSize size = RegionCompositor::layout(rect.scaledBy(unit_), snapshots_).size;
    const QString text = OverlayGeometry::sizeText(size);
    // The top right corner chooses the screen, since the size chip sits beside it.
    const Rect limit = OverlayGeometry::screenFrameNear(Point{rect.maxX(), rect.maxY()}, placed_, bounds_);
    for (SelectorView* view : surfaces_) view->renderSizeReadout(text, rect, limit, unitsPerPoint(limit));
    // There is no toolbar yet while the band is being drawn.
    if (toolbar_) toolbar_->setCurrentSize(size.width(), size.height());
}

void SelectionCanvas::show(const Rect& rect) {
    for (SelectorView* view : surfaces_) view->renderSelection(rect, false);
    updateSizeReadout(rect);
}

// Null only when no view is registered. If no view's frame equals the nearest display's, the first
// view is used.
SelectorView* SelectionCanvas::surfaceNear(Point point) const {
    if (surfaces_.empty()) return nullptr;
    const Rect frame = OverlayGeometry::screenFrameNear(point, placed_, bounds_);
    for (SelectorView* view : surfaces_)
        if (view->screenFrame() == frame) return view;
    return surfaces_.front();
}

void SelectionCanvas::renderPreview(const std::optional<QPainterPath>& path, const QColor& stroke, double width,
                                    const QColor& fill) {
    // Views that have no annotation layers are skipped, here and in the calls below.
    for (SelectorView* view : surfaces_)
        if (AnnotationLayers* layers = view->layers()) layers->renderPreview(path, stroke, width, fill);
}

void SelectionCanvas::renderMosaicPreview(const std::optional<Rect>& frame, double block) {
    for (SelectorView* view : surfaces_)
        if (AnnotationLayers* layers = view->layers()) layers->renderMosaicPreview(frame, block);
}

void SelectionCanvas::renderAnnotations(const std::vector<Annotation>& annotations) {
    for (SelectorView* view : surfaces_)
        if (AnnotationLayers* layers = view->layers()) layers->renderAnnotations(annotations);
}

void SelectionCanvas::renderAnnotationSelection(const std::optional<Rect>& rect) {
    for (SelectorView* view : surfaces_)
        if (AnnotationLayers* layers = view->layers()) layers->renderAnnotationSelection(rect);
}

void SelectionCanvas::renderPointHandles(const std::optional<std::vector<Point>>& points) {
    for (SelectorView* view : surfaces_)
        if (AnnotationLayers* layers = view->layers()) layers->renderPointHandles(points);
}

void SelectionCanvas::showHUD(const QString& text, Point point) {
    // All views get the same display frame, the one nearest the point, so they agree on where the
    // message goes.
    const Rect frame = OverlayGeometry::screenFrameNear(point, placed_, bounds_);
    for (SelectorView* view : surfaces_)
        if (AnnotationLayers* layers = view->layers()) layers->showHUD(text, point, frame);
}

void SelectionCanvas::invalidateCursors() {
    for (SelectorView* view : surfaces_) view->invalidateCursors();
}

// Chooses the view that takes the typing and remembers it for renderTextField(), which hides the
// field if there is none. The returned function turns canvas rectangles into that view's own
// coordinates: with its screen starting at x 1920, x 2000 becomes 80.
std::optional<TextHost> SelectionCanvas::textHost(Point point) {
    SelectorView* view = surfaceNear(point);
    if (!view) return std::nullopt;
    QPointer<SelectorView> target(view);
    textView_ = view;
    return TextHost{[target](const Rect& r) {
                        if (!target) return r;
                        const Point origin = target->screenFrame().origin;
                        return r.offsetBy(-origin.x, -origin.y);
                    },
                    textBounds()};
}

std::optional<Rect> SelectionCanvas::textBounds() const {
    if (!armedRect_) return std::nullopt;
    // The text stays inside the selection, 4 points short of its right edge, so the image holds all of it;
    // it may cross onto another screen, whose view shows that part. The box's grips and emoji button (in the
    // canvas's units on every screen) stay on the desktop.
    const Rect grips = TextEditBox::frameAround(Rect(0, 0, 0, 0));
    // The frame around an empty rectangle gives the room the box needs on each side. If it ran
    // from -10 to 30 across, a desktop from 0 to 1000 would leave 10 to 970 for the text.
    const Rect desktop(bounds_.minX() - grips.minX(), bounds_.minY() - grips.minY(), bounds_.width() - grips.width(),
                       bounds_.height() - grips.height());
    const Rect& a = *armedRect_;
    // A selection at the minimum width of 4 leaves a width of 0, not a negative one.
    const Rect bounds = Rect(a.minX(), a.minY(), std::max(a.width() - 4, 0.0), a.height()).intersection(desktop);
    // When nothing is left after the cut, the whole selection serves as the bounds.
    return bounds.isNull() ? a : bounds;
}

void SelectionCanvas::renderTextField(const std::optional<TextFieldState>& field) {
    if (!field || !textView_) {
        for (SelectorView* view : surfaces_) view->hideTextField();
        return;
    }
    // The field's frame is in its host's coordinates; every screen its box reaches shows it, the host
    // taking the typing.
    const Point host = textView_->screenFrame().origin;
    // Goes from the host's coordinates to canvas space and then, in the loop, to each view's own.
    // With the host at x 1920, a field at 80 lies at 2000 on the canvas, and a view starting at 0
    // draws it at 2000.
    const Rect frame = field->frame.offsetBy(host.x, host.y);
    const Rect box = TextEditBox::frameAround(frame);
    for (SelectorView* view : surfaces_) {
        const Rect screen = view->screenFrame();
        const bool typing = view == textView_;
        // The host keeps its field even if the box lies off its screen, because hiding it would
        // stop the typing.
        if (!typing && !box.intersects(screen)) {
            view->hideTextField();
            continue;
        }
        TextFieldState here = *field;
        here.frame = frame.offsetBy(-screen.minX(), -screen.minY());
        view->showTextField(here, typing);
    }
    // Runs after the loop, when the other views have their fields, so the caret and selection
    // reach ones just shown.
    if (textView_->textField()) mirrorMarks(textView_->textField()->marks());
}

// Copies from the field being typed in to the visible fields of the other views. The source is
// left out so that it isn't fed its own marks.
void SelectionCanvas::mirrorMarks(const LiveTextField::Marks& marks) {
    for (SelectorView* view : surfaces_)
        if (view != textView_ && view->textField() && view->textField()->isVisible()) view->textField()->mirror(marks);
}

}  // namespace pelvane
