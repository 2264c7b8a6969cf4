#pragma once

#include "Annotation/Annotation.h"
#include "Platform/Rect.h"

#include <QColor>
#include <QPainterPath>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane {

// Where a live text field can be placed: the conversion of the editor's rectangles into the coordinates
// of the view that holds the field.
struct TextHost {
    std::function<Rect(const Rect&)> toLocal;
    // Where the field must stay whole, in the editor's space: its lines wrap at the right edge, and it moves
    // back from the bottom as it grows. Nothing where the field may go anywhere.
    std::optional<Rect> bounds;
};

// The live text field while a text is typed. The host shows the field at `frame` (its own coordinates, y up),
// takes the typing there and passes it back to the editor; the text itself it draws as `text` (the editor's
// space), exactly as the text will be drawn once committed.
struct TextFieldState {
    Annotation::Text text;
    Rect frame;
    bool operator==(const TextFieldState&) const = default;
};

// What the annotation editor asks of the view that shows its drawings (the editor canvas, the
// overlay's selection). Coordinates are the editor's points, y up.
class AnnotationSurface {
public:
    virtual ~AnnotationSurface() = default;

    // The drawing in progress; no path clears it.
    virtual void renderPreview(const std::optional<QPainterPath>& path, const QColor& stroke, double width,
                               const QColor& fill) = 0;
    // A live pixellated preview of `frame` at `block` points; no frame removes it.
    virtual void renderMosaicPreview(const std::optional<Rect>& frame, double block) = 0;
    // Exactly these annotations, bottom to top.
    virtual void renderAnnotations(const std::vector<Annotation>& annotations) = 0;
    // The selection outline and the eight resize handles; no rectangle hides them.
    virtual void renderAnnotationSelection(const std::optional<Rect>& rect) = 0;
    // Start, bend and end handles; no list hides them.
    virtual void renderPointHandles(const std::optional<std::vector<Point>>& points) = 0;
    // A short value read-out near `point`.
    virtual void showHUD(const QString& text, Point point) = 0;
    // Rebuild the cursor areas from the editor's cursorRects().
    virtual void invalidateCursors() = 0;
    // Where a text field at `point` should live; nothing when no view can take it.
    virtual std::optional<TextHost> textHost(Point point) = 0;
    // The text field opened, changed or closed (nothing).
    virtual void renderTextField(const std::optional<TextFieldState>& field) = 0;
};

}  // namespace pelvane
