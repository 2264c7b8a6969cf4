#pragma once

#include "Annotation/AnnotationEditor.h"
#include "Annotation/AnnotationSurface.h"
#include "Annotation/CursorArea.h"
#include "Annotation/EditorInput.h"
#include "Models/CaptureIntent.h"
#include "Annotation/ResizeHandle.h"
#include "Capture/Shared/RegionResult.h"
#include "Editor/LiveTextField.h"
#include "Models/SettingsEnums.h"
#include "Platform/Rect.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane {

class AppSettings;
class EditorToolbar;
class SelectorView;

// The one selection model behind every screen's overlay view: the rubber band, the size readout and the
// rules that end it. Its space is desktop pixels divided by `unit()`: the scale of the screen under the
// pointer while the band is drawn, the selection's output scale once it is armed, so the drawing's sizes
// are points of the image it makes. An image selection in the on-screen edit mode is armed: it stays
// with eight resize handles, can be moved and resized, and carries the annotation editor, whose drawing
// every screen's view shows (so a drawing across two displays shows on both). A toolbar action or an
// editor shortcut ends it.
class SelectionCanvas : public QObject, public AnnotationSurface {
    Q_OBJECT
public:
    using ResultHandler = std::function<void(const RegionResult&)>;

    SelectionCanvas(std::vector<ScreenSnapshot> snapshots, CaptureIntent intent, EditMode mode, AppSettings& settings,
                    ResultHandler onResult, QObject* parent = nullptr, double unit = 1);
    ~SelectionCanvas() override;

    const std::vector<ScreenSnapshot>& snapshots() const { return snapshots_; }
    // Desktop pixels per unit of the canvas's space.
    double unit() const { return unit_; }
    // The armed selection as a result for `action`, the drawing with it; requires armedRect().
    RegionResult selectedResult(const EditorAction& action) const;
    const Rect& bounds() const { return bounds_; }
    CaptureIntent intent() const { return intent_; }
    // The selection held for on-screen editing; absent until armed.
    const std::optional<Rect>& armedRect() const { return armedRect_; }
    AnnotationEditor& editor() { return editor_; }
    // Delivers a result through the overlay's one exit.
    void deliver(const RegionResult& result) const;

    void addSurface(SelectorView* view) { surfaces_.push_back(view); }
    const std::vector<SelectorView*>& surfaces() const { return surfaces_; }

    void mouseDown(Point point);
    void mouseDragged(Point point, uint64_t modifierFlags = 0);
    void mouseUp(Point point);
    // Escape takes one step; other keys go to the editor while armed.
    bool keyDown(const KeyInput& key);
    bool scrollWheel(const WheelInput& wheel);
    void flagsChanged(uint64_t modifierFlags);
    // One Escape step: end the text edit, else clear the annotation selection, else cancel.
    void escapeStep();
    // The cursor areas (canvas space) while armed: the editor's, then the handle squares; nothing unarmed.
    std::optional<std::vector<CursorArea>> cursorRects() const;

    // The armed selection set to a wanted rectangle (held at 4 points, inside the displays).
    void applyResize(const Rect& rect);
    // A size typed in pixels: points at the selection's output scale, the top-left corner fixed.
    void setSize(int64_t width, int64_t height);

    // AnnotationSurface: every call reaches every screen's view.
    void renderPreview(const std::optional<QPainterPath>& path, const QColor& stroke, double width,
                       const QColor& fill) override;
    void renderMosaicPreview(const std::optional<Rect>& frame, double block) override;
    void renderAnnotations(const std::vector<Annotation>& annotations) override;
    void renderAnnotationSelection(const std::optional<Rect>& rect) override;
    void renderPointHandles(const std::optional<std::vector<Point>>& points) override;
    void showHUD(const QString& text, Point point) override;
    void invalidateCursors() override;
    std::optional<TextHost> textHost(Point point) override;
    void renderTextField(const std::optional<TextFieldState>& field) override;

    // The caret, selection or composed text of the field typed in changed: the views that show other parts of
    // its text show them too.
    void mirrorMarks(const LiveTextField::Marks& marks);

    // The view whose screen is nearest the point, else the first.
    SelectorView* surfaceNear(Point point) const;
    // The on-screen toolbar, made at the first arming; its frame in canvas space.
    EditorToolbar* toolbar() const;
    const std::optional<Rect>& toolbarFrame() const { return toolbarFrame_; }

private:
    void place(double unit);
    // Points of the display with frame `frame` (canvas space) as canvas units.
    double unitsPerPoint(const Rect& frame) const;
    void show(const Rect& rect);
    void arm(const Rect& rect);
    void updateSizeReadout(const Rect& rect);
    void output(const EditorAction& action);
    void showToolbar(const Rect& rect);
    void repositionToolbar(const Rect& rect);
    // Where a text typed on the armed selection keeps to; nothing unarmed.
    std::optional<Rect> textBounds() const;

    std::vector<ScreenSnapshot> snapshots_;
    // The snapshots with their frames in the canvas's space.
    std::vector<ScreenSnapshot> placed_;
    double unit_ = 1;
    Rect bounds_;
    CaptureIntent intent_;
    EditMode mode_;
    ResultHandler onResult_;
    std::vector<SelectorView*> surfaces_;
    AppSettings& settings_;
    AnnotationEditor editor_;
    QPointer<EditorToolbar> toolbar_;
    QPointer<SelectorView> textView_;
    std::optional<Rect> toolbarFrame_;
    std::optional<Point> startPoint_;
    std::optional<Point> currentPoint_;
    std::optional<Rect> armedRect_;
    std::optional<ResizeHandle> activeHandle_;
    std::optional<Rect> resizeStartRect_;
    std::optional<Point> resizeStartMouse_;
    std::optional<Rect> moveStartRect_;
    std::optional<Point> moveStartMouse_;
};

}  // namespace pelvane
