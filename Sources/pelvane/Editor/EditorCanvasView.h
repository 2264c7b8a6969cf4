#pragma once

#include "Annotation/AnnotationSurface.h"
#include "Annotation/EditorZoom.h"
#include "Platform/Rect.h"

#include <QGraphicsView>
#include <QImage>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QGraphicsScene;

namespace pelvane {

class AnnotationEditor;
class AnnotationLayers;
class EmojiPicker;
class LiveTextField;
class TextEditBox;

// The editor window's canvas: the captured image with its live drawing, magnified and scrolled by a
// QGraphicsView and centred while it is smaller than the view. Pointer, key and scroll input goes to the
// annotation editor in the canvas's points (y up, the image's size in points); the scroll wheel zooms
// where the editor does not want it, and Space-drag pans. The live text field sits over the viewport
// and scales with the magnification.
class EditorCanvasView : public QGraphicsView, public AnnotationSurface {
    Q_OBJECT
public:
    static constexpr double minimumMagnification = 0.1;
    static constexpr double maximumMagnification = 8;

    explicit EditorCanvasView(QWidget* parent = nullptr);
    ~EditorCanvasView() override;

    // Shows `image` at `scale` pixels per point and sends input to `editor` (kept weakly: the owner
    // outlives the view or clears it).
    void setUp(const QImage& image, double scale, AnnotationEditor* editor);

    std::function<void()> onEscape;
    // A zoom gesture or an unclaimed scroll: magnify by the factor around a viewport point.
    std::function<void(double factor, QPointF at)> zoomBy;
    // The end of a pinch gesture.
    std::function<void()> onGestureEnd;
    // The pointer over the canvas in canvas points, or none when it left.
    std::function<void(std::optional<Point>)> onPointer;
    // The view changed size.
    std::function<void()> onResize;

    // The canvas in its own points: (0, 0, image width / scale, image height / scale).
    const Rect& bounds() const { return bounds_; }
    double magnification() const;
    // Magnifies, keeping the canvas point under the viewport point `anchor` in place (the view's centre
    // when none).
    void setMagnification(double magnification, std::optional<QPointF> anchor = std::nullopt);
    // The room the canvas may fill: the viewport's size without scrollers.
    QSizeF visibleSize() const;
    // Canvas points (y up) to viewport coordinates and back.
    QPointF toViewport(Point point) const;
    Point toCanvas(QPointF viewportPoint) const;
    bool spaceHeld() const { return spaceHeld_; }
    // Pans by a step in viewport pixels, as a Space-drag does.
    void pan(QPointF step);

    AnnotationLayers* layers() const { return layers_.get(); }
    LiveTextField* textField() const { return textField_; }
    TextEditBox* textBox() const { return textBox_; }

    // AnnotationSurface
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

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class CanvasItem;

    void escapeStep();
    void updateCursor(QPointF viewportPoint);
    void placeTextField();
    void showEmojiPicker();

    std::unique_ptr<QGraphicsScene> scene_;
    CanvasItem* item_ = nullptr;
    AnnotationEditor* editor_ = nullptr;
    std::unique_ptr<AnnotationLayers> layers_;
    Rect bounds_;
    double scale_ = 1;
    bool spaceHeld_ = false;
    std::optional<QPointF> panFrom_;
    std::optional<TextFieldState> field_;
    LiveTextField* textField_ = nullptr;
    TextEditBox* textBox_ = nullptr;
    EmojiPicker* emojiPicker_ = nullptr;
};

}  // namespace pelvane
