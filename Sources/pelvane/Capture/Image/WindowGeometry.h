#pragma once

#include "Platform/Rect.h"
#include "Platform/ScreenSpace.h"

#include <QRect>
#include <QRectF>
#include <vector>

namespace pelvane {

// Window rectangles arrive from the X server in root pixels. Qt shows each screen at its own device
// pixel ratio: a screen keeps its native top-left corner in Qt's coordinates and shows its native pixels
// at 1/ratio. A window's points are taken on the screen that holds its centre, and its scale (pixels per
// point) is that screen's ratio; a window's image has its native pixel size, so image pixels / scale =
// its frame in points.
struct NativeScreen {
    QRect native;   // root pixels
    QRectF qt;      // Qt's global coordinates
    double scale = 1;
    bool operator==(const NativeScreen&) const = default;
};

class WindowGeometry {
public:
    WindowGeometry(std::vector<NativeScreen> screens, ScreenSpace space);
    // The running application's screens (main thread).
    static WindowGeometry current();

    // The screen holding the rectangle's centre; else the one it overlaps most; else the first; nullptr
    // when there are no screens.
    const NativeScreen* screenFor(const QRect& native) const;
    double scale(const QRect& native) const;
    // Root pixels to global points (y up).
    Rect points(const QRect& native) const;

private:
    std::vector<NativeScreen> screens_;
    ScreenSpace space_;
};

}  // namespace pelvane
