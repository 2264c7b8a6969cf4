#pragma once

#include "Annotation/Annotation.h"
#include "Annotation/AnnotationSurface.h"
#include "Annotation/AnnotationToolbar.h"
#include "Annotation/CursorArea.h"
#include "Annotation/EditorAction.h"
#include "Annotation/EditorInput.h"
#include "Annotation/TextOptions.h"
#include "Annotation/Tool.h"
#include "Annotation/ResizeHandle.h"
#include "Models/Hotkey.h"

#include <QColor>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane {

class AppSettings;

// The one controller behind the editor window and the overlay's selection: it owns the annotations,
// the redo stack, the drawing in progress, the selection and the text being typed, and turns pointer,
// key and scroll input and toolbar actions into edits. It draws nothing itself; everything visible goes
// out through the surface. Coordinates are the host's points with y up. Main thread only.
class AnnotationEditor {
public:
    // The live text field while a text is typed. The host shows it at `frame` (its own coordinates) with its
    // text, and passes typing back through setTextFieldString() and textFieldCommand().
    using TextField = TextFieldState;
    enum class TextFieldCommand { insertNewline, cancelOperation };

    // Reads the starting colour and stroke width; writes the stroke width back when scrolling sets it.
    explicit AnnotationEditor(AppSettings& settings);

    // Set by the host; neither is owned, and the host keeps them alive while the editor lives.
    AnnotationSurface* surface = nullptr;
    AnnotationToolbar* toolbar = nullptr;
    Rect canvas;
    std::function<void(const EditorAction&)> onOutput;
    std::function<void(Tool)> onToolChange;
    // Written by the host on every pointer move.
    Point lastMouseLocation;

    // The text look new text starts with, shared by every editor of the run.
    static TextOptions& lastTextOptions();

    Tool currentTool() const { return currentTool_; }
    void setCurrentTool(Tool tool);

    const std::vector<Annotation>& annotations() const { return annotations_; }
    const std::vector<Annotation>& redoStack() const { return redoStack_; }
    const std::optional<Annotation>& inProgress() const { return inProgress_; }
    const std::optional<Point>& pencilLastPoint() const { return pencilLastPoint_; }
    std::optional<int> selectedAnnotationIndex() const { return selected_; }
    const std::optional<TextField>& textField() const { return textField_; }
    const std::optional<Point>& textOrigin() const { return textOrigin_; }
    const QColor& currentColor() const { return currentColor_; }
    const QColor& highlightColor() const { return highlightColor_; }
    double strokeWidth() const { return strokeWidth_; }
    const TextOptions& textOptions() const { return textOptions_; }
    double mosaicBlock() const { return mosaicBlock_; }
    int64_t sequenceCounter() const { return sequenceCounter_; }
    double sequenceRadius() const { return sequenceRadius_; }
    std::optional<int> lastBubble() const { return lastBubble_; }
    // The index of the bubble that scrolling and colour changes act on.
    std::optional<int> selectedBubble() const;

    // Each returns whether the editor used the input.
    bool mouseDown(Point point);
    bool mouseDragged(Point point, uint64_t modifierFlags);
    bool mouseUp(Point point);
    bool keyDown(const KeyInput& key);
    bool scrollWheel(const WheelInput& wheel);
    double wholeSteps(const WheelInput& wheel);
    // Whether a scroll would size something, so a host with the none or move tool should pass it here.
    bool scrollSizesSelection() const;
    // Modifier keys changed: Shift or Option switches a freehand stroke in progress to a straight one.
    bool flagsChanged(uint64_t modifierFlags);
    // Escape in the host: drops the text being typed, else the selection; false when neither applied.
    bool cancel();

    std::vector<CursorArea> cursorRects() const;
    void handleToolbarAction(const EditorAction& action);
    void clearSelection();
    void syncTextOptions();
    void updateAnnotation(Point point, bool shiftHeld);

    // Text entry.
    void commitPendingText();
    void endTextEdit();
    void applyTextOptions(const TextOptions& options);
    void setTextFieldString(const QString& string);
    // The host's bounds changed under the text being typed (its selection was resized): it takes its place in
    // the new ones.
    void setTextBounds(const Rect& bounds);
    // The frame around the field: a move by `offset` since the last report, a resize by the pointer's
    // offset since the resize began (x right, y down).
    void moveTextField(Size offset);
    void beginTextResize();
    void resizeText(Size offset);
    void textFieldCommand(TextFieldCommand command);
    // The field's frame in the editor's space for a width, as tall as the lines its text wraps into.
    Rect textFieldFrame(double width) const;
    // How wide the text's lines may run: from the text to the right edge it keeps within.
    double textWrapWidth() const;

    // Copies of all annotations in the image space of `rect`: points from its top-left corner, y down.
    std::vector<Annotation> annotationsInImageSpace(const Rect& rect) const;
    static Annotation translateToImageSpace(const Annotation& annotation, const Rect& rect);

private:
    bool selectionValid() const;
    std::optional<int> pointHandleAt(Point point, const Annotation& annotation) const;
    std::optional<ResizeHandle> annotationHandleAt(Point point, const Rect& rect) const;
    void select(int index);
    void showSelectionOutline(int index);
    void beginAnnotation(Point point);
    void finalizeAnnotation();
    static bool isMeaningful(const Annotation& annotation);
    void placeSequenceBubble(Point point);
    void deleteSelectedAnnotation();
    void removedAnnotation(int index);
    void recolorSelection(const QColor& color);
    void renderAnnotations();
    void renderPreview();
    void showReadout(const char* label, double value);
    void beginTextEdit(Point point);
    void styleTextField();
    // Lays the field out for its text: wrapped at the right edge, as wide as its longest line and a line
    // taller for each line; in a host's bounds it takes the place TextPlacement gives it.
    void resizeTextFieldToFit();
    // The host's bounds' right edge, else 4 points short of the canvas's.
    double textRightEdge() const;
    void performShortcut(EditorShortcut shortcut);
    void showTextField();

    AppSettings& settings_;
    Tool currentTool_ = Tool::none;
    std::vector<Annotation> annotations_;
    std::vector<Annotation> redoStack_;
    std::optional<Annotation> inProgress_;
    std::optional<Point> drawAnchor_;
    QColor previewStroke_;
    double previewWidth_ = 3;
    QColor previewFill_ = Qt::transparent;
    std::vector<Point> pencilPoints_;
    std::optional<Point> pencilLastPoint_;
    std::optional<int> selected_;
    std::optional<Point> moveStartMouse_;
    std::optional<Annotation> moveStartAnnotation_;
    std::optional<int> activePointHandle_;
    std::optional<ResizeHandle> activeAnnotationHandle_;
    std::optional<Rect> annotationResizeStartBounds_;
    std::optional<Point> annotationResizeStartMouse_;
    std::optional<Annotation> annotationResizeStartAnnotation_;
    QColor currentColor_;
    QColor highlightColor_;
    double strokeWidth_;
    TextOptions textOptions_;
    double mosaicBlock_ = 16;
    int64_t sequenceCounter_ = 1;
    double sequenceRadius_ = 14;
    std::optional<TextField> textField_;
    std::function<Rect(const Rect&)> textToLocal_;
    std::optional<Point> textOrigin_;
    // Where the user put the text: the press that opened it, or where a drag of its box last left it. Its
    // place in the bounds is taken from here each time, so it goes back as the text shrinks or the bounds grow.
    std::optional<Point> textAnchor_;
    std::optional<Rect> textBounds_;
    double textResizeStart_ = 20;
    std::optional<int> lastBubble_;
    double scrollGathered_ = 0;
};

}  // namespace pelvane
