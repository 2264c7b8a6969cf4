#pragma once

#include "Platform/Rect.h"

#include <QImage>
#include <cstdint>

namespace pelvane {

// One frozen display: its pixels (rows top to bottom, shared, never changed), its frame in global points
// (y up from the bottom-left of the primary display) and its pixels per point.
//
// On X11 the image holds the X server's pixels of the monitor, and `scale` is Qt's device-pixel ratio of
// that screen, so frame × scale is the image's size. `desktop` is where those pixels lie on the desktop
// (desktop pixels, see ScreenSpace): the image's size at its place.
struct ScreenSnapshot {
    uint32_t displayID = 0;
    QImage image;
    Rect frame;
    double scale = 1;
    Rect desktop;

    bool operator==(const ScreenSnapshot& other) const {
        return displayID == other.displayID && image.cacheKey() == other.image.cacheKey() &&
               frame == other.frame && scale == other.scale && desktop == other.desktop;
    }
};

}  // namespace pelvane
