#pragma once

#include "Platform/Rect.h"

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <vector>

class QScreen;

namespace pelvane {

// One display as the system sees it: frame in global points (y up from the bottom-left of the primary
// display) and scale in pixels per point.
struct DisplayInfo {
    QString name;
    Rect frame;
    double scale = 1;
    bool isPrimary = false;
    bool operator==(const DisplayInfo&) const = default;
};

// The one conversion between the system's global points and Qt's global coordinates (origin at the
// top-left of the primary screen's row, y down). Only the primary screen's bottom edge matters.
//
// A selection on the overlay is a rectangle of desktop pixels: the pixels of the X root that the pointer
// passes over, y up from the bottom of the primary display's pixels (on a primary at 1x they are its
// global points). Global points cannot hold it: Qt keeps each screen's origin in pixels and scales only
// its size, so the logical rectangles of monitors of different scales do not line up with what the
// pointer crosses. Each overlay view converts its own logical coordinates to and from desktop pixels
// through its screen (pixel origin + local × scale), here. The image of a selection is the screen's
// pixels one to one, tagged with the highest scale of the displays it spans.
class ScreenSpace {
public:
    // primaryQtGeometry: the primary screen's geometry in Qt's global coordinates.
    explicit ScreenSpace(QRectF primaryQtGeometry);

    // The space of the running application's screens.
    static ScreenSpace current();

    Point fromQt(QPointF p) const;
    QPointF toQt(Point p) const;
    Rect fromQt(const QRectF& r) const;
    QRectF toQt(const Rect& r) const;

    DisplayInfo display(const QScreen* screen) const;

    // The screen's rectangle in desktop pixels.
    Rect desktopFrame(const QScreen* screen) const;
    // Desktop pixels to the screen's logical coordinates (origin at its top-left, y down), and back.
    QPointF desktopToLocal(const QScreen* screen, Point p) const;
    Point localToDesktop(const QScreen* screen, QPointF local) const;
    // The screen's rectangle in X root pixels: Qt keeps its origin there and divides only its size by
    // the scale.
    static QRect pixelGeometry(const QScreen* screen);
    // A position in Qt's global coordinates as desktop pixels, through the screen holding it.
    Point desktopPoint(QPointF qtGlobal) const;
    // A position in X root pixels as desktop pixels.
    Point rootToDesktop(QPointF root) const;
    std::vector<DisplayInfo> displays() const;

    // The screen whose frame contains the point (global points), or nullptr.
    static QScreen* screenAt(Point p);
    // The screen holding the rectangle's centre, else the one it overlaps most, or nullptr.
    static QScreen* screenFor(const Rect& r);
    // The same for a rectangle of desktop pixels.
    static QScreen* screenForDesktop(const Rect& r);

private:
    // The primary screen's bottom edge in X pixels.
    double pixelBottom() const;

    QRectF primary_;
    double primaryScale_ = 1;
};

}  // namespace pelvane
