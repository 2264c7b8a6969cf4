#pragma once

#include "Platform/Rect.h"

#include <QPointF>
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
    std::vector<DisplayInfo> displays() const;

    // The screen whose frame contains the point (global points), or nullptr.
    static QScreen* screenAt(Point p);
    // The screen holding the rectangle's centre, else the one it overlaps most, or nullptr.
    static QScreen* screenFor(const Rect& r);

private:
    QRectF primary_;
};

}  // namespace pelvane
