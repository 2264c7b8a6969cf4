#pragma once

#include "Platform/Rect.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

namespace pelvane {

// The frame around the live text field: an accent outline with a move grip on each side, a resize grip
// at its lower right corner and an emoji button above it. Drags and clicks on those parts become the
// callbacks; every other press falls through to the field and the canvas. It follows the field's
// geometry. Part geometry is in the box's own points with y up, as the editor works.
class TextEditBox : public QWidget {
    Q_OBJECT
public:
    enum class Part { move, resize, emoji };

    // Placed in the field's parent, just below the field.
    explicit TextEditBox(QWidget* field);

    std::function<void(Size)> onMove;        // step since the last report, y up
    std::function<void()> onResizeBegin;
    std::function<void(Size)> onResize;      // whole way since the press, x right and y down
    std::function<void()> onEmoji;

    // Takes the frame the field's frame calls for.
    void follow();
    // Field pixels a point of the box's geometry takes: a box drawn across screens of different scales
    // keeps one size on all of them.
    void setScale(double scale);
    // The centre of a part (a side grip for a move), in this widget's coordinates.
    QPointF centreOf(Part part) const;

    // Geometry for a box of `size` (y up).
    static Rect content(Size size);
    static Rect outline(Size size);
    static Rect resizeGrip(Size size);
    static Rect emojiButton(Size size);
    static std::pair<Point, Point> sideGrips(Size size);
    static std::optional<Part> partAt(Point point, Size size);
    // The box's frame (y up) around a field's frame.
    static Rect frameAround(const Rect& field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The widget's size and a point in it in the box's points, y up.
    Size boxSize() const;
    Point boxPoint(QPointF local) const;
    void updateMask();

    QPointer<QWidget> field_;
    std::optional<Part> dragging_;
    QPointF lastPoint_;
    QPointF startPoint_;
    double scale_ = 1;
};

}  // namespace pelvane
