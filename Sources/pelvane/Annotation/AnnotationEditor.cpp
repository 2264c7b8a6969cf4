/*
 * Turns pointer, key, wheel and toolbar input into a list of annotations, and tells a surface what
 * to draw. Pressing the mouse starts one kind of gesture, dragging updates it from stored start
 * values, and releasing ends it; a drawn shape lives in inProgress_ until it is large enough to
 * join annotations_. Selection and the last bubble are kept as indices into that list, so code
 * that removes entries must repair both. Text is typed in a separate field and becomes an
 * annotation when committed, which is why most actions commit it first. Y grows upward here, and
 * annotationsInImageSpace flips it for output.
 */
#include "Annotation/AnnotationEditor.h"

#include "Annotation/TextLook.h"
#include "Annotation/TextPlacement.h"
#include "Models/AppSettings.h"
#include "Models/Color.h"
#include "Platform/KeyTable.h"

#include <cmath>
#include <numbers>

namespace pelvane {

namespace {

constexpr uint16_t deleteKey = 51, forwardDeleteKey = 117, returnKey = 36;

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double roundHalfAway(double v) { return std::round(v); }
double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

QColor systemRed() { return QColor::fromRgbF(1.0, 0.231, 0.188); }

// An invalid colour is returned untouched, because setting an alpha on it would turn "no colour"
// into a real one.
QColor withHalfAlpha(const QColor& c) {
    if (!c.isValid()) return c;
    QColor half = c;
    half.setAlphaF(0.5f);
    return half;
}

}  // namespace

// One value shared by all editors in the process. The constructor copies it and applyTextOptions
// writes it back, so a new editor starts with the text size and style last used. It begins at size
// 20, plain.
TextOptions& AnnotationEditor::lastTextOptions() {
    static TextOptions options{20, TextStyle::plain, {}};
    return options;
}

AnnotationEditor::AnnotationEditor(AppSettings& settings)
    : settings_(settings),
      highlightColor_(Annotation::highlightYellow()),
      strokeWidth_(settings.strokeWidth()),
      textOptions_(lastTextOptions()) {
    // A stored hex string that does not parse gives an empty optional, and the editor then falls
    // back to red.
    const auto rgb = Rgb::fromHex(settings.defaultColorHex());
    currentColor_ = rgb ? rgb->toQColor() : systemRed();
    previewStroke_ = currentColor_;
}

// Choosing the tool already in use returns early, so onToolChange fires on real changes and not on
// repeated clicks.
void AnnotationEditor::setCurrentTool(Tool tool) {
    if (tool == currentTool_) return;
    currentTool_ = tool;
    if (onToolChange) onToolChange(tool);
}

// selected_ can hold an index that the list no longer covers, so callers check here before they
// subscript annotations_ with it.
bool AnnotationEditor::selectionValid() const {
    return selected_ && *selected_ >= 0 && *selected_ < static_cast<int>(annotations_.size());
}

// Finds the bubble that the wheel or a colour change should affect. A selected bubble wins; with
// the sequence tool active, the last one placed also counts, so it can still be adjusted although
// placing it leaves nothing selected. Both indices are checked for range and kind before use.
std::optional<int> AnnotationEditor::selectedBubble() const {
    auto isBubble = [this](std::optional<int> i) {
        return i && *i >= 0 && *i < static_cast<int>(annotations_.size()) &&
               annotations_[static_cast<size_t>(*i)].kind() == Annotation::Kind::sequence;
    };
    if (isBubble(selected_)) return selected_;
    if (currentTool_ == Tool::sequence && isBubble(lastBubble_)) return lastBubble_;
    return std::nullopt;
}

// MARK: - Handles and selection

std::optional<int> AnnotationEditor::pointHandleAt(Point point, const Annotation& annotation) const {
    const auto handles = annotation.pointHandles();
    if (!handles) return std::nullopt;
    // The order settles overlaps: when handles lie less than 20 apart, a point can be within 10 of
    // two of them, and index 1 then wins over 0 and 2.
    for (int i : {1, 0, 2})
        if (distance((*handles)[static_cast<size_t>(i)], point) <= 10) return i;
    return std::nullopt;
}

std::optional<ResizeHandle> AnnotationEditor::annotationHandleAt(Point point, const Rect& rect) const {
    for (ResizeHandle h : ResizeHandle::allCases()) {
        const Point c = h.point(rect);
        // A 16 by 16 square centred on the handle. On a small annotation these squares overlap,
        // and the first match in allCases order is taken.
        if (Rect(c.x - 8, c.y - 8, 16, 16).contains(point)) return h;
    }
    return std::nullopt;
}

// The toolbar's text options depend on what is selected, so they are refreshed, but only when the
// index really changes. Drawing the outline is left to the caller.
void AnnotationEditor::select(int index) {
    const bool changed = selected_ != index;
    selected_ = index;
    if (changed) syncTextOptions();
}

void AnnotationEditor::showSelectionOutline(int index) {
    if (index < 0 || index >= static_cast<int>(annotations_.size()) || !surface) return;
    const Annotation& a = annotations_[static_cast<size_t>(index)];
    // An annotation shows either point handles or a bounding outline. The other kind is cleared
    // first, or the marks of the previous selection would stay on screen.
    if (const auto handles = a.pointHandles()) {
        surface->renderAnnotationSelection(std::nullopt);
        surface->renderPointHandles(handles);
    } else {
        surface->renderPointHandles(std::nullopt);
        surface->renderAnnotationSelection(a.boundingRect());
    }
    surface->invalidateCursors();
}

// Also drops any move or resize in progress, since those hold copies of the annotation that was
// selected. The state is reset even without a surface; only the drawing calls need one.
void AnnotationEditor::clearSelection() {
    const bool had = selected_.has_value();
    selected_.reset();
    // Runs after the reset, because syncTextOptions reads selected_ to decide what the toolbar
    // shows.
    if (had) syncTextOptions();
    moveStartMouse_.reset();
    moveStartAnnotation_.reset();
    activeAnnotationHandle_.reset();
    annotationResizeStartBounds_.reset();
    annotationResizeStartMouse_.reset();
    annotationResizeStartAnnotation_.reset();
    if (!surface) return;
    surface->renderAnnotationSelection(std::nullopt);
    surface->renderPointHandles(std::nullopt);
    surface->invalidateCursors();
}

// The bubble index would otherwise point at another annotation once an earlier one is gone.
void AnnotationEditor::removedAnnotation(int index) {
    // Call this after each removal, with the index the annotation had. With the last bubble at 3,
    // removing 1 moves it to 2, removing 3 forgets it, and removing 5 leaves it alone.
    if (!lastBubble_) return;
    if (*lastBubble_ == index)
        lastBubble_.reset();
    else if (*lastBubble_ > index)
        --*lastBubble_;
}

// The annotation goes on the redo stack, so a redo brings it back, at the end of the list. The
// index is copied first because clearSelection empties selected_.
void AnnotationEditor::deleteSelectedAnnotation() {
    if (!selectionValid()) return;
    const int index = *selected_;
    redoStack_.push_back(annotations_[static_cast<size_t>(index)]);
    annotations_.erase(annotations_.begin() + index);
    removedAnnotation(index);
    clearSelection();
    renderAnnotations();
}

// MARK: - Rendering

void AnnotationEditor::renderAnnotations() {
    if (!surface) return;
    surface->renderAnnotations(annotations_);
    surface->invalidateCursors();
}

// With nothing in progress the path stays empty, and passing that on is how finalizeAnnotation
// takes the preview away.
void AnnotationEditor::renderPreview() {
    if (!surface) return;
    std::optional<QPainterPath> path;
    if (inProgress_) path = inProgress_->path();
    surface->renderPreview(path, previewStroke_, previewWidth_, previewFill_);
}

// Shows a whole number even when the stored value is not one: a text size of 23.33 reads "Text
// 23pt".
void AnnotationEditor::showReadout(const char* label, double value) {
    if (!surface) return;
    surface->showHUD(QString::fromLatin1(label) + QString::number(static_cast<qint64>(roundHalfAway(value))) +
                         QStringLiteral("pt"),
                     lastMouseLocation);
}

// MARK: - Pointer

bool AnnotationEditor::mouseDown(Point p) {
    // Point handles are tested before the tool is looked at, so a line or arrow just drawn can be
    // adjusted at once while its drawing tool is still active.
    if (selectionValid()) {
        if (const auto handle = pointHandleAt(p, annotations_[static_cast<size_t>(*selected_)])) {
            // Committing appends to the end of annotations_, so the selected index still refers to
            // the same annotation afterwards.
            commitPendingText();
            activePointHandle_ = handle;
            return true;
        }
    }
    if (currentTool_ == Tool::move) {
        if (selectionValid()) {
            const Annotation& a = annotations_[static_cast<size_t>(*selected_)];
            const Rect bounds = a.boundingRect();
            // Annotations with point handles are adjusted through those alone, so the eight-way
            // resize is offered just to the others.
            if (!a.pointHandles()) {
                if (const auto handle = annotationHandleAt(p, bounds)) {
                    activeAnnotationHandle_ = handle;
                    annotationResizeStartBounds_ = bounds;
                    annotationResizeStartMouse_ = p;
                    // The gesture keeps a copy of the annotation, its bounds and the mouse
                    // position from this moment. Each drag event recomputes from them, so rounding
                    // and the minimum size do not build up.
                    annotationResizeStartAnnotation_ = a;
                    return true;
                }
            }
        }
        // Searches from the end, so where annotations overlap the one added last is picked.
        for (int i = static_cast<int>(annotations_.size()) - 1; i >= 0; --i) {
            if (!annotations_[static_cast<size_t>(i)].hitTest(p)) continue;
            commitPendingText();
            select(i);
            moveStartMouse_ = p;
            moveStartAnnotation_ = annotations_[static_cast<size_t>(i)];
            showSelectionOutline(i);
            return true;
        }
        if (canvas.contains(p)) {
            commitPendingText();
            clearSelection();
            // The single case that returns false: a move-tool press on empty canvas. The selection
            // is cleared first, and the caller learns that the press was not used.
            return false;
        }
        return true;
    }
    // The old field is committed before a new one opens, since both use the same text state and
    // the typed string would be lost.
    if (currentTool_ == Tool::text && canvas.contains(p)) {
        commitPendingText();
        beginTextEdit(p);
        return true;
    }
    if (currentTool_ == Tool::sequence && canvas.contains(p)) {
        commitPendingText();
        // Cleared before placing, so that selectedBubble falls through to the bubble just placed
        // and the wheel sizes that one.
        clearSelection();
        placeSequenceBubble(p);
        return true;
    }
    if (currentTool_ != Tool::none && currentTool_ != Tool::text && canvas.contains(p)) {
        commitPendingText();
        clearSelection();
        beginAnnotation(p);
        return true;
    }
    // With no tool active, a press still finishes open text.
    if (currentTool_ == Tool::none) commitPendingText();
    return true;
}

// Creates the shape with zero size at the press point; updateAnnotation then stretches it from
// drawAnchor_. The tools that return early do not draw by dragging and leave inProgress_ as it
// was.
void AnnotationEditor::beginAnnotation(Point p) {
    drawAnchor_ = p;
    switch (currentTool_) {
    case Tool::none:
    case Tool::move:
    case Tool::text:
    case Tool::sequence: return;
    case Tool::pencil:
    case Tool::highlight:
        // The freehand points are kept apart from the annotation's own, so a constrained straight
        // line can replace the visible stroke without losing the path.
        pencilPoints_ = {p};
        pencilLastPoint_ = p;
        inProgress_ = currentTool_ == Tool::pencil ? Annotation::pencil({p}, currentColor_, strokeWidth_)
                                                   : Annotation::highlight({p}, highlightColor_, 18);
        break;
    case Tool::line: inProgress_ = Annotation::line(p, p, currentColor_, strokeWidth_); break;
    case Tool::arrow: inProgress_ = Annotation::arrow(p, p, currentColor_, strokeWidth_); break;
    case Tool::rect: inProgress_ = Annotation::rect({p.x, p.y, 0, 0}, currentColor_, strokeWidth_); break;
    case Tool::ellipse: inProgress_ = Annotation::ellipse({p.x, p.y, 0, 0}, currentColor_, strokeWidth_); break;
    case Tool::mosaic: inProgress_ = Annotation::mosaic({p.x, p.y, 0, 0}, mosaicBlock_); break;
    }
    // The preview's look is set separately from the annotation. The highlight width of 18 must
    // match the width given to Annotation::highlight above, or the stroke would change thickness
    // on release.
    if (currentTool_ == Tool::mosaic) {
        previewWidth_ = 1.5;
        previewStroke_ = QColor::fromRgbF(1, 1, 1, 0.8f);
        previewFill_ = QColor::fromRgbF(0, 0, 0, 0.15f);
    } else if (currentTool_ == Tool::highlight) {
        previewWidth_ = 18;
        previewStroke_ = highlightColor_;
        previewFill_ = Qt::transparent;
    } else {
        previewWidth_ = strokeWidth_;
        previewStroke_ = currentColor_;
        previewFill_ = Qt::transparent;
    }
    renderPreview();
}

// The gestures are tried in a fixed order: point handle, resize, move, then drawing. False means
// that no gesture was active. The first three need a valid selection, and drawing needs
// inProgress_.
bool AnnotationEditor::mouseDragged(Point p, uint64_t modifierFlags) {
    if (activePointHandle_ && selectionValid()) {
        Annotation& a = annotations_[static_cast<size_t>(*selected_)];
        // Works on the live annotation without a start copy, because the handle takes the
        // pointer's absolute position and so no offset can add up.
        a = a.movingPointHandle(*activePointHandle_, p);
        renderAnnotations();
        showSelectionOutline(*selected_);
        return true;
    }
    if (activeAnnotationHandle_ && annotationResizeStartBounds_ && annotationResizeStartMouse_ &&
        annotationResizeStartAnnotation_ && selectionValid()) {
        const double dx = p.x - annotationResizeStartMouse_->x, dy = p.y - annotationResizeStartMouse_->y;
        const Rect& b = *annotationResizeStartBounds_;
        // Y grows upward, so the top handles change maxY and the bottom ones minY. Dragging the
        // top handle with dy = 10 on bounds from 100 to 200 gives 100 to 210 and leaves the bottom
        // edge in place.
        double minX = b.minX(), maxX = b.maxX(), minY = b.minY(), maxY = b.maxY();
        switch (*activeAnnotationHandle_) {
        case ResizeHandle::topLeft: minX += dx; maxY += dy; break;
        case ResizeHandle::top: maxY += dy; break;
        case ResizeHandle::topRight: maxX += dx; maxY += dy; break;
        case ResizeHandle::right: maxX += dx; break;
        case ResizeHandle::bottomRight: maxX += dx; minY += dy; break;
        case ResizeHandle::bottom: minY += dy; break;
        case ResizeHandle::bottomLeft: minX += dx; minY += dy; break;
        case ResizeHandle::left: minX += dx; break;
        }
        // Neither side goes below 8. A box 100 wide whose right handle is dragged by -95 would be
        // 5 wide and is held at 8.
        const Rect r(minX, minY, std::max(std::abs(maxX - minX), 8.0), std::max(std::abs(maxY - minY), 8.0));
        annotations_[static_cast<size_t>(*selected_)] = annotationResizeStartAnnotation_->resized(r);
        renderAnnotations();
        showSelectionOutline(*selected_);
        return true;
    }
    if (selectionValid() && moveStartMouse_ && moveStartAnnotation_) {
        // Moves the copy taken at the press by the total offset. Pressed at (50, 50) and now at
        // (80, 40), the start copy is shifted by (30, -10), however many events came between.
        annotations_[static_cast<size_t>(*selected_)] =
            moveStartAnnotation_->translated({p.x - moveStartMouse_->x, p.y - moveStartMouse_->y});
        renderAnnotations();
        showSelectionOutline(*selected_);
        return true;
    }
    if (!inProgress_) return false;
    const bool constrained = (modifierFlags & (KeyTable::shiftFlag | KeyTable::optionFlag)) != 0;
    // Shift or option snaps a line or arrow to the nearest multiple of 45 degrees and keeps its
    // length. For an offset of (10, 3) the angle is about 17 degrees, which rounds to 0, so the
    // end lands about 10.44 to the right of the anchor, level with it.
    if (constrained && inProgress_->shaft() && drawAnchor_) {
        const double dx = p.x - drawAnchor_->x, dy = p.y - drawAnchor_->y;
        const double d = std::hypot(dx, dy);
        // At zero distance there is no direction to snap, and the point is used as it is.
        if (d > 0) {
            const double step = std::numbers::pi / 4;
            const double angle = roundHalfAway(std::atan2(dy, dx) / step) * step;
            p = {drawAnchor_->x + d * std::cos(angle), drawAnchor_->y + d * std::sin(angle)};
        }
    }
    updateAnnotation(p, constrained);
    return true;
}

void AnnotationEditor::updateAnnotation(Point p, bool shiftHeld) {
    if (!drawAnchor_) return;
    const Point a = *drawAnchor_;
    if (inProgress_) {
        Annotation& d = *inProgress_;
        if (auto* s = d.stroke()) {
            // A repeated position is not stored twice. This also lets flagsChanged call in with
            // the last point without lengthening the path.
            if (!pencilLastPoint_ || *pencilLastPoint_ != p) {
                pencilPoints_.push_back(p);
                pencilLastPoint_ = p;
            }
            // While constrained, the stroke is just anchor and pointer. The full path keeps
            // growing in pencilPoints_, so releasing the key brings the freehand line back.
            s->points = shiftHeld ? std::vector<Point>{a, p} : pencilPoints_;
        } else if (auto* shaft = d.shaft()) {
            shaft->to = p;
            // The shaft is laid out afresh on each update, so no bend is carried over into the new
            // position.
            shaft->bend.reset();
        } else if (d.outline() || d.kind() == Annotation::Kind::mosaic) {
            // Takes the smaller coordinates as origin, so a drag in any direction gives a
            // non-negative size.
            Rect frame(std::min(a.x, p.x), std::min(a.y, p.y), std::abs(p.x - a.x), std::abs(p.y - a.y));
            // The longer side sets a square that stays attached to the anchor. From (100, 100) to
            // (70, 120) the side is 30 and the square starts at (70, 100), growing left and up.
            if (shiftHeld) {
                const double m = std::max(std::abs(p.x - a.x), std::abs(p.y - a.y));
                frame = Rect(p.x < a.x ? a.x - m : a.x, p.y < a.y ? a.y - m : a.y, m, m);
            }
            if (auto* mosaic = d.as<Annotation::Mosaic>()) {
                mosaic->frame = frame;
                // A mosaic has its own preview call besides the outline, as its effect depends on
                // the block size as well as the frame.
                if (surface) surface->renderMosaicPreview(frame, mosaic->blockSize);
            } else {
                d.outline()->frame = frame;
            }
        }
    }
    previewStroke_ = inProgress_ ? inProgress_->strokeColor() : currentColor_;
    renderPreview();
}

// Ends whichever gesture is active, tested in the order mouseDragged uses. Handle and move
// gestures have already changed the annotation, so only their start state is dropped; a drawing
// still has to be accepted or discarded.
bool AnnotationEditor::mouseUp(Point) {
    if (activePointHandle_) {
        activePointHandle_.reset();
        if (surface) surface->invalidateCursors();
        return true;
    }
    if (activeAnnotationHandle_) {
        activeAnnotationHandle_.reset();
        annotationResizeStartBounds_.reset();
        annotationResizeStartMouse_.reset();
        annotationResizeStartAnnotation_.reset();
        if (surface) surface->invalidateCursors();
        return true;
    }
    if (moveStartMouse_) {
        moveStartMouse_.reset();
        moveStartAnnotation_.reset();
        return true;
    }
    if (inProgress_) {
        finalizeAnnotation();
        return true;
    }
    return false;
}

// Keeps stray clicks from leaving tiny shapes. A stroke needs two points, a shaft a length of 4,
// and outlines and mosaics 4 in both directions, so a 50 by 3 rectangle is discarded.
bool AnnotationEditor::isMeaningful(const Annotation& a) {
    if (const auto* s = a.stroke()) return s->points.size() >= 2;
    if (const auto* s = a.shaft()) return distance(s->from, s->to) >= 4;
    if (const auto* o = a.outline()) return o->frame.width() >= 4 && o->frame.height() >= 4;
    if (const auto* m = a.as<Annotation::Mosaic>()) return m->frame.width() >= 4 && m->frame.height() >= 4;
    if (const auto* t = a.as<Annotation::Text>()) return !t->string.isEmpty();
    return true;
}

void AnnotationEditor::finalizeAnnotation() {
    if (inProgress_ && isMeaningful(*inProgress_)) {
        annotations_.push_back(*inProgress_);
        // A new annotation starts a new line of history, so what was undone before can no longer
        // be redone.
        redoStack_.clear();
        renderAnnotations();
        // Lines and arrows are selected straight away so that their point handles show. Other
        // shapes stay unselected.
        if (inProgress_->shaft()) {
            select(static_cast<int>(annotations_.size()) - 1);
            showSelectionOutline(*selected_);
        }
    }
    // Runs for rejected shapes too, so nothing from this drag reaches the next one. The preview is
    // redrawn after the reset, since it is the empty inProgress_ that clears it.
    inProgress_.reset();
    drawAnchor_.reset();
    pencilPoints_.clear();
    pencilLastPoint_.reset();
    renderPreview();
    if (surface) surface->renderMosaicPreview(std::nullopt, 0);
}

void AnnotationEditor::placeSequenceBubble(Point p) {
    annotations_.push_back(Annotation::sequence(sequenceCounter_, p, currentColor_, sequenceRadius_));
    redoStack_.clear();
    // Remembered by index instead of by selection, so the bubble can be sized or recoloured while
    // the sequence tool stays active.
    lastBubble_ = static_cast<int>(annotations_.size()) - 1;
    ++sequenceCounter_;
    renderAnnotations();
}

// Lets pressing or releasing shift or option change a stroke at once, without waiting for the
// mouse to move. Other shapes pick up the change on the next drag event.
bool AnnotationEditor::flagsChanged(uint64_t modifierFlags) {
    if (!inProgress_ || !inProgress_->stroke() || !pencilLastPoint_) return false;
    updateAnnotation(*pencilLastPoint_, (modifierFlags & (KeyTable::shiftFlag | KeyTable::optionFlag)) != 0);
    return true;
}

// Undoes one layer per call: an open text field is dropped without being committed, and only a
// later call clears the selection. False tells the caller that there was nothing to cancel.
bool AnnotationEditor::cancel() {
    if (textField_) {
        endTextEdit();
        return true;
    }
    if (selected_) {
        clearSelection();
        return true;
    }
    return false;
}

// MARK: - Cursors

std::vector<CursorArea> AnnotationEditor::cursorRects() const {
    std::vector<CursorArea> areas;
    Qt::CursorShape canvasCursor = Qt::CrossCursor;
    if (currentTool_ == Tool::none || currentTool_ == Tool::move) canvasCursor = Qt::ArrowCursor;
    if (currentTool_ == Tool::text) canvasCursor = Qt::IBeamCursor;
    areas.push_back({canvas, canvasCursor});
    if (currentTool_ == Tool::move)
        for (const Annotation& a : annotations_) areas.push_back({a.boundingRect().insetBy(-6, -6), Qt::OpenHandCursor});
    if (!selectionValid()) return areas;
    const Annotation& a = annotations_[static_cast<size_t>(*selected_)];
    // The 20 by 20 squares enclose the radius of 10 used by pointHandleAt, and the 16 by 16 ones
    // below equal those in annotationHandleAt. Change each pair together, or the cursor will not
    // match what a press does.
    if (const auto handles = a.pointHandles()) {
        for (const Point& p : *handles) areas.push_back({Rect(p.x - 10, p.y - 10, 20, 20), Qt::ArrowCursor});
        return areas;
    }
    const Rect bounds = a.boundingRect();
    for (ResizeHandle h : ResizeHandle::allCases()) {
        const Point c = h.point(bounds);
        areas.push_back({Rect(c.x - 8, c.y - 8, 16, 16), h.cursor()});
    }
    return areas;
}

// MARK: - Keys

void AnnotationEditor::performShortcut(EditorShortcut shortcut) {
    switch (shortcut) {
    case EditorShortcut::undo: handleToolbarAction(EditorAction::undo()); break;
    case EditorShortcut::redo: handleToolbarAction(EditorAction::redo()); break;
    case EditorShortcut::text:
        handleToolbarAction(EditorAction::selectTool(Tool::text));
        // The toolbar did not start this action, so it has to be told which tool to mark.
        if (toolbar) toolbar->setSelectedTool(Tool::text);
        break;
    case EditorShortcut::copy:
    case EditorShortcut::save:
    case EditorShortcut::upload: {
        // Text still being typed must be in the list before the output is made.
        commitPendingText();
        const EditorAction action = shortcut == EditorShortcut::copy   ? EditorAction::copy()
                                    : shortcut == EditorShortcut::save ? EditorAction::save()
                                                                       : EditorAction::upload();
        if (onOutput) onOutput(action);
        break;
    }
    }
}

bool AnnotationEditor::keyDown(const KeyInput& key) {
    // Comes before the shortcuts, so with a valid selection a delete key removes the annotation
    // even if a shortcut uses the same key.
    if ((key.keyCode == deleteKey || key.keyCode == forwardDeleteKey) && selectionValid()) {
        deleteSelectedAnnotation();
        return true;
    }
    // Keeps bits 17 to 31 and drops the rest, so lower flag bits cannot stop a hotkey from
    // matching. The comparison below is exact: an extra modifier within the kept bits means no
    // match.
    const uint64_t flags = key.flags & 0xFFFE0000ull & 0xFFFFFFFFull;
    const EditorShortcutMap& stored = settings_.editorShortcuts();
    for (EditorShortcut shortcut : allCases<EditorShortcut>()) {
        // A stored hotkey replaces the default. One stored as unset turns the shortcut off, since
        // the default is not tried again.
        const auto it = stored.find(shortcut);
        const bool isStored = it != stored.end();
        const Hotkey hotkey = isStored ? it->second : defaultHotkey(shortcut);
        if (hotkey.isUnset()) continue;
        if (hotkey.keyCode != key.keyCode || hotkey.modifierFlagsRaw != flags) continue;
        // A bare key is typing while a field is open.
        const bool bare = isStored ? hotkey.modifierFlagsRaw == 0 : shortcut == EditorShortcut::text;
        // Leaves the loop instead of going on to the next shortcut. The return key test below also
        // requires a closed field, so the method returns false and the key is left for typing.
        if (textField_ && bare) break;
        performShortcut(shortcut);
        return true;
    }
    if (key.keyCode == returnKey && !textField_) {
        if (onOutput) onOutput(EditorAction::copy());
        return true;
    }
    return false;
}

// MARK: - Scrolling

double AnnotationEditor::wholeSteps(const WheelInput& wheel) {
    if (wheel.momentum) return 0;
    if (wheel.precise) {
        // A new gesture starts from zero, so a remainder from the last one cannot trigger a step
        // early.
        if (wheel.phaseBegan) scrollGathered_ = 0;
        const double total = scrollGathered_ + wheel.deltaY;
        const double steps = std::trunc(total / 6);
        scrollGathered_ = total - steps * 6;
        return steps;
    }
    if (wheel.deltaY > 0) return 1;
    if (wheel.deltaY < 0) return -1;
    return 0;
}

// Answers whether scrolling now would size text or a bubble, without changing anything. An open
// field, a bubble from selectedBubble, the sequence tool and a selected text all count.
bool AnnotationEditor::scrollSizesSelection() const {
    if (textField_ || selectedBubble() || currentTool_ == Tool::sequence) return true;
    return selectionValid() && annotations_[static_cast<size_t>(*selected_)].kind() == Annotation::Kind::text;
}

bool AnnotationEditor::scrollWheel(const WheelInput& wheel) {
    const double n = wholeSteps(wheel);
    // Too little movement for a step still counts as handled, so the caller does not use the event
    // for something else.
    if (n == 0) return true;
    // An open field takes the wheel ahead of any selection. Otherwise a bubble comes first, then a
    // selected text, and after that the active tool decides.
    if (!textField_) {
        if (const auto bubble = selectedBubble()) {
            auto& b = *annotations_[static_cast<size_t>(*bubble)].as<Annotation::Sequence>();
            // Rounds before stepping, so sizes land on whole numbers: 14.6 plus one step is 16.
            // The result stays between 8 and 40 and is also the radius of the next bubble.
            const double r = clamp(roundHalfAway(b.radius) + n, 8, 40);
            sequenceRadius_ = r;
            b.radius = r;
            renderAnnotations();
            if (selected_ == bubble) showSelectionOutline(*bubble);
            showReadout("Bubble ", r);
            return true;
        }
        if (selectionValid()) {
            if (const auto* t = annotations_[static_cast<size_t>(*selected_)].as<Annotation::Text>()) {
                TextOptions o = t->options;
                o.size = clamp(roundHalfAway(o.size) + n, 10, 80);
                applyTextOptions(o);
                showReadout("Text ", o.size);
                return true;
            }
        }
    }
    if (currentTool_ == Tool::none) return false;
    if (currentTool_ == Tool::text || textField_) {
        TextOptions o = textOptions_;
        o.size = clamp(roundHalfAway(o.size) + n, 10, 80);
        applyTextOptions(o);
        showReadout("Text ", o.size);
        return true;
    }
    if (currentTool_ == Tool::mosaic) {
        // Scrolling during a mosaic drag changes the shape being drawn as well as the size for
        // later ones.
        auto* dragged = inProgress_ ? inProgress_->as<Annotation::Mosaic>() : nullptr;
        const double b = clamp(roundHalfAway(dragged ? dragged->blockSize : mosaicBlock_) + n, 4, 80);
        mosaicBlock_ = b;
        if (dragged) dragged->blockSize = b;
        showReadout("Pixel ", b);
        return true;
    }
    if (currentTool_ == Tool::sequence) {
        sequenceRadius_ = clamp(roundHalfAway(sequenceRadius_) + n, 8, 40);
        showReadout("Bubble ", sequenceRadius_);
        return true;
    }
    const double w = clamp(roundHalfAway(strokeWidth_) + n, 1, 30);
    strokeWidth_ = w;
    // The constructor reads the stroke width from these settings, so the value is stored there as
    // well as in this editor.
    settings_.setStrokeWidth(w);
    previewWidth_ = w;
    if (inProgress_) {
        // Applies the new width to the shape being drawn. The requires test is settled at compile
        // time for each payload type, so types without a width member are skipped.
        std::visit(
            [w](auto& p) {
                if constexpr (requires { p.width; }) p.width = w;
            },
            inProgress_->payload);
    }
    renderPreview();
    showReadout("Width ", w);
    return true;
}

// MARK: - Toolbar actions

void AnnotationEditor::handleToolbarAction(const EditorAction& action) {
    switch (action.kind) {
    case EditorAction::Kind::selectTool: {
        commitPendingText();
        // Read before the tool changes, because the toolbar colour has to be switched back when
        // the highlighter is left.
        const bool wasHighlight = currentTool_ == Tool::highlight;
        setCurrentTool(action.tool);
        // Runs after the tool change, because clearing refreshes the text options from
        // currentTool_. The move tool keeps the selection, so a line just drawn can go on being
        // edited.
        if (action.tool != Tool::move) clearSelection();
        // clearSelection refreshes the options only if something was selected, so the new tool
        // needs this call of its own.
        syncTextOptions();
        if (toolbar) {
            if (action.tool == Tool::highlight)
                toolbar->setSelectedColor(highlightColor_);
            else if (wasHighlight)
                toolbar->setSelectedColor(currentColor_);
        }
        if (surface) surface->invalidateCursors();
        break;
    }
    case EditorAction::Kind::selectColor:
        // The highlighter has its own colour at half alpha. Choosing one leaves currentColor_, the
        // open field and the selection alone.
        if (currentTool_ == Tool::highlight) {
            highlightColor_ = action.color.isValid() ? withHalfAlpha(action.color) : action.color;
            previewStroke_ = highlightColor_;
            renderPreview();
            break;
        }
        currentColor_ = action.color;
        previewStroke_ = action.color;
        renderPreview();
        styleTextField();
        recolorSelection(action.color);
        break;
    case EditorAction::Kind::setSize: break;
    case EditorAction::Kind::setTextOptions: applyTextOptions(action.textOptions); break;
    case EditorAction::Kind::undo:
        if (annotations_.empty()) break;
        redoStack_.push_back(annotations_.back());
        annotations_.pop_back();
        // After the pop, the list's size equals the index of the annotation just removed.
        removedAnnotation(static_cast<int>(annotations_.size()));
        if (selected_ && *selected_ >= static_cast<int>(annotations_.size())) clearSelection();
        renderAnnotations();
        break;
    case EditorAction::Kind::redo:
        if (redoStack_.empty()) break;
        annotations_.push_back(redoStack_.back());
        redoStack_.pop_back();
        renderAnnotations();
        break;
    case EditorAction::Kind::copy:
    case EditorAction::Kind::save:
    case EditorAction::Kind::upload:
    case EditorAction::Kind::copyText:
    case EditorAction::Kind::close:
        commitPendingText();
        if (onOutput) onOutput(action);
        break;
    }
}

void AnnotationEditor::recolorSelection(const QColor& color) {
    // An open field has already taken the new colour through styleTextField, so the selection is
    // left as it is.
    if (textField_) return;
    std::optional<int> target = selectionValid() ? selected_ : selectedBubble();
    if (!target) return;
    Annotation& a = annotations_[static_cast<size_t>(*target)];
    a = a.recolored(color);
    renderAnnotations();
    // A bubble found through lastBubble_ is not selected, so it gets no outline.
    if (target == selected_) showSelectionOutline(*target);
}

// A selected text shows its own options; without one, the text tool shows those for the next text.
// In other cases the toolbar is given no options.
void AnnotationEditor::syncTextOptions() {
    if (!toolbar) return;
    if (selectionValid())
        if (const auto* t = annotations_[static_cast<size_t>(*selected_)].as<Annotation::Text>()) {
            toolbar->showTextOptions(t->options);
            return;
        }
    if (currentTool_ == Tool::text)
        toolbar->showTextOptions(textOptions_);
    else
        toolbar->showTextOptions(std::nullopt);
}

// MARK: - Text entry

double AnnotationEditor::textRightEdge() const { return textBounds_ ? textBounds_->maxX() : canvas.maxX() - 4; }

double AnnotationEditor::textWrapWidth() const {
    return TextPlacement::wrapWidth(textOrigin_ ? textOrigin_->x : 0, textRightEdge(), textOptions_);
}

Rect AnnotationEditor::textFieldFrame(double width) const {
    const TextLook::Margins m = TextLook::margins(textOptions_.style, textOptions_.size);
    const double lineHeight = std::ceil(TextLook::measure(QStringLiteral("Ag"), textOptions_).height);
    // A line for each line the text wraps into.
    const double height =
        textField_ ? std::max(lineHeight, std::ceil(TextLook::measure(textField_->text.string, textOptions_,
                                                                      textWrapWidth()).height))
                   : lineHeight;
    const Point origin = textOrigin_.value_or(Point{});
    // The origin is the top left of the text box and y grows upward, so the margin and the height
    // are subtracted to reach the field's lower edge.
    return {origin.x + m.horizontal - 2, origin.y - m.vertical - height, width, height};
}

void AnnotationEditor::beginTextEdit(Point p) {
    if (!surface) return;
    const auto host = surface->textHost(p);
    if (!host) return;
    const double h = TextLook::boxSize(QStringLiteral("Ag"), textOptions_).height;
    // Raises the top by half a line box, so the first line is centred vertically on the click.
    textOrigin_ = Point{p.x, p.y + h / 2};
    // The anchor is where the user wants the text and the origin is where it fits. Keeping both
    // lets the layout start again from the wanted place on each change.
    textAnchor_ = textOrigin_;
    // A host without a conversion gets one that returns the rectangle unchanged, so
    // resizeTextFieldToFit can rely on having a function to call.
    textToLocal_ = host->toLocal ? host->toLocal : [](const Rect& r) { return r; };
    textBounds_ = host->bounds;
    textField_ = TextField{};
    styleTextField();
}

void AnnotationEditor::styleTextField() {
    if (!textField_) return;
    textField_->text.options = textOptions_;
    textField_->text.color = currentColor_;
    resizeTextFieldToFit();
}

// Lays the open field out again after a change of string, style, bounds or position. The order
// matters: the origin is settled first, the wrap width depends on it, and the frame depends on
// both.
void AnnotationEditor::resizeTextFieldToFit() {
    if (!textField_ || !textOrigin_ || !textToLocal_) return;
    const TextLook::Margins m = TextLook::margins(textOptions_.style, textOptions_.size);
    const double right = textRightEdge();
    Point& origin = *textOrigin_;
    if (textBounds_) {
        // From where the user put it: near the right edge the field keeps its 40 points; the text then takes
        // its place in the bounds.
        origin = textAnchor_.value_or(origin);
        // Leaves 40 for the field. With a right edge of 500 and a horizontal margin of 6, the
        // origin goes no further than 456, so the field starts at 460.
        origin.x = std::min(origin.x, right - (m.horizontal - 2) - 40);
        origin = TextPlacement::place(textField_->text.string, textOptions_, origin, *textBounds_);
    }
    const QString& string = textField_->text.string;
    const double wrap = textWrapWidth();
    const double textWidth = TextLook::measure(string, textOptions_, wrap).width;
    const double fieldX = origin.x + m.horizontal - 2;
    // The text width plus 8, limited by the room up to the right edge, but at least 40. Text 100
    // wide asks for 108; with 90 left it gets 90, and with 20 left it still gets 40.
    const double width = std::min(std::max(textWidth + 8, 40.0), std::max(right - fieldX, 40.0));
    textField_->text.origin = origin;
    textField_->text.wrapWidth = wrap;
    textField_->frame = textToLocal_(textFieldFrame(width));
    showTextField();
}

void AnnotationEditor::showTextField() {
    if (surface) surface->renderTextField(textField_);
}

void AnnotationEditor::setTextFieldString(const QString& string) {
    if (!textField_) return;
    textField_->text.string = string;
    resizeTextFieldToFit();
}

// Only for a field that opened with bounds. The new layout starts from the anchor, so text pushed
// aside by narrow bounds can return when they widen.
void AnnotationEditor::setTextBounds(const Rect& bounds) {
    if (!textField_ || !textBounds_) return;
    textBounds_ = bounds;
    resizeTextFieldToFit();
}

void AnnotationEditor::moveTextField(Size offset) {
    if (!textField_ || !textOrigin_) return;
    // The box goes from where it shows, and the text then belongs where it was dragged to.
    textAnchor_ = Point{textOrigin_->x + offset.width, textOrigin_->y + offset.height};
    textOrigin_ = textAnchor_;
    resizeTextFieldToFit();
}

// Must come before resizeText, whose offset is measured from the start of the drag and added to
// this size.
void AnnotationEditor::beginTextResize() { textResizeStart_ = textOptions_.size; }

void AnnotationEditor::resizeText(Size offset) {
    TextOptions o = textOptions_;
    // A third of the summed offset: from size 20, a drag of (15, 15) adds 10 and gives 30. The
    // result stays between 10 and 80.
    o.size = clamp(textResizeStart_ + (offset.width + offset.height) / 3, 10, 80);
    applyTextOptions(o);
    showReadout("Text ", o.size);
}

// A newline finishes the text, so typing it does not add a line. Any other command discards the
// field.
void AnnotationEditor::textFieldCommand(TextFieldCommand command) {
    if (command == TextFieldCommand::insertNewline)
        commitPendingText();
    else
        endTextEdit();
}

void AnnotationEditor::commitPendingText() {
    if (!textField_ || !textOrigin_) return;
    // The text as the field showed it, its lines wrapping where they did there.
    const Annotation::Text text = textField_->text;
    endTextEdit();
    // An empty field disappears without adding an annotation, and the redo stack survives.
    if (text.string.isEmpty()) return;
    annotations_.push_back(Annotation::text(text.string, text.origin, textOptions_, currentColor_, text.wrapWidth));
    redoStack_.clear();
    renderAnnotations();
}

// Drops the field and all its layout state without saving the text. The surface is then given the
// empty field, but only if one was open.
void AnnotationEditor::endTextEdit() {
    const bool wasOpen = textField_.has_value();
    textField_.reset();
    textOrigin_.reset();
    textAnchor_.reset();
    textBounds_.reset();
    textToLocal_ = nullptr;
    if (wasOpen) showTextField();
}

// Options go to one place. With no field open and a text selected, that annotation alone changes.
// Otherwise they become the defaults for this editor and later ones, and restyle the open field if
// there is one.
void AnnotationEditor::applyTextOptions(const TextOptions& options) {
    const auto* selectedText =
        !textField_ && selectionValid() ? annotations_[static_cast<size_t>(*selected_)].as<Annotation::Text>() : nullptr;
    if (selectedText) {
        annotations_[static_cast<size_t>(*selected_)].as<Annotation::Text>()->options = options;
        renderAnnotations();
        showSelectionOutline(*selected_);
    } else {
        textOptions_ = options;
        lastTextOptions() = options;
        styleTextField();
    }
    if (toolbar) toolbar->showTextOptions(options);
}

// MARK: - Image space

Annotation AnnotationEditor::translateToImageSpace(const Annotation& annotation, const Rect& r) {
    const double minX = r.minX(), maxY = r.maxY();
    auto point = [&](Point p) { return Point{p.x - minX, maxY - p.y}; };
    // Flipping y turns the upper edge into the origin, so maxY is used: a frame at (130, 440)
    // sized 50 by 40 becomes (30, 20) with the same size.
    auto frame = [&](const Rect& f) { return Rect(f.minX() - minX, maxY - f.maxY(), f.width(), f.height()); };
    Annotation out = annotation;
    std::visit(
        [&](auto& p) {
            using T = std::decay_t<decltype(p)>;
            // Tests for base classes, so every payload derived from Stroke, Shaft or Outline is
            // covered by one branch. A type that matches no branch is treated as having a centre,
            // and will not compile if it lacks one.
            if constexpr (std::is_base_of_v<Annotation::Stroke, T>) {
                for (Point& q : p.points) q = point(q);
            } else if constexpr (std::is_base_of_v<Annotation::Shaft, T>) {
                p.from = point(p.from);
                p.to = point(p.to);
                if (p.bend) p.bend = point(*p.bend);
            } else if constexpr (std::is_base_of_v<Annotation::Outline, T> || std::is_same_v<T, Annotation::Mosaic>) {
                p.frame = frame(p.frame);
            } else if constexpr (std::is_same_v<T, Annotation::Text>) {
                p.origin = point(p.origin);
            } else {
                p.center = point(p.center);
            }
        },
        out.payload);
    return out;
}

// Keeps the order of the list and leaves the editor's own annotations unchanged. Text in an open
// field is not included until it has been committed.
std::vector<Annotation> AnnotationEditor::annotationsInImageSpace(const Rect& rect) const {
    std::vector<Annotation> out;
    out.reserve(annotations_.size());
    for (const Annotation& a : annotations_) out.push_back(translateToImageSpace(a, rect));
    return out;
}

}  // namespace pelvane
