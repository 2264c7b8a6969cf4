#pragma once

#include "Platform/Rect.h"

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QScreen;

namespace pelvane {


// Lets the user drag the area to record over the live screen under the mouse: one borderless window dims
// that screen (without a compositing manager it shows a frozen picture of it instead), shows the hint,
// and while dragging cuts the selection out, outlines it in red and shows its size. The selection stays on
// that screen: dragged past its edge, it stops there while the pointer goes on. It never takes the
// keyboard: Escape arrives as the global overlayEscape. Main thread only.
class LiveAreaPicker {
public:
    // The area in global points (integral, at least 16 × 16) and its screen; nothing for both on cancel.
    using Completion = std::function<void(std::optional<Rect>, QScreen*)>;

    LiveAreaPicker();
    ~LiveAreaPicker();

    void pick(const QString& hint, Completion completion);
    bool isPicking() const { return window_ != nullptr; }
    QWidget* window() const;
    // The area the border and the size text show while a drag is under way (global points).
    std::optional<Rect> dragged() const;

    // The selection of a drag between two points (y up), integral; absent when under 16 in either direction.
    static std::optional<Rect> selection(Point start, Point current);
    // The point moved onto the nearest edge of a screen's frame when it lies outside it.
    static Point inside(Point p, const Rect& frame);
    // The size text of a selection: "640 × 360".
    static QString sizeText(const Rect& selection);
    // The pill of the size text below the selection, in the screen's points (y up): right edges aligned,
    // at least 8 points above the bottom.
    static Rect sizePill(const Rect& selection, Size text);
    // The hint pill: centred, its bottom 80 points below the screen's top (at least 8 above the bottom).
    static Rect hintPill(const Size& screen, Size text);

private:
    void finish(std::optional<Rect> rect, QScreen* screen);

    QPointer<QWidget> window_;
    Completion completion_;
    QMetaObject::Connection escape_;
};

}  // namespace pelvane
