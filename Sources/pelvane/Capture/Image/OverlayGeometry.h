#pragma once

#include "Models/CaptureIntent.h"
#include "Annotation/ResizeHandle.h"
#include "Capture/Shared/ScreenSnapshot.h"
#include "Models/SettingsEnums.h"
#include "Platform/Rect.h"

#include <QSize>
#include <QString>
#include <optional>
#include <vector>

namespace pelvane {

// The selection overlay's rules and layout, in the space of the frames they are given (y up: the overlay
// canvas's desktop pixels over its unit, or global points). Pure, so they can be checked without a display.
namespace OverlayGeometry {

// Selections narrower or lower than this cancel the capture.
inline constexpr double minimumSide = 4;

// How a rubber band ends at mouse up.
enum class Ending { cancel, area, arm };

// The rectangle spanned by the two corners.
Rect rubberBand(Point start, Point current);

// A pointer position with the display's far edges made reachable: the pointer's last column or row on a
// display (one pixel at its scale) stands for the display's right or bottom edge, so a drag can take
// in the whole display.
// `pixel`, when given, is one pixel's side in the snapshots' space on every display.
Point reachEdges(Point point, const std::vector<ScreenSnapshot>& snapshots, std::optional<double> pixel = std::nullopt);

// Too small (or no start) cancels; the text intent and the after-capture mode give a plain area; an
// image selection in the on-screen mode is armed.
Ending ending(std::optional<Point> start, Point end, CaptureIntent intent, EditMode mode);

// "W × H" of an image's pixel size.
QString sizeText(QSize pixels);

// The frame of the first snapshot holding the point; with no snapshots `bounds`; else the nearest frame
// (the first of equally near ones).
Rect screenFrameNear(Point point, const std::vector<ScreenSnapshot>& snapshots, const Rect& bounds);

// The union of the snapshot frames (the null rectangle when there are none).
Rect bounds(const std::vector<ScreenSnapshot>& snapshots);

// The size chip right of the selection, its top level with the selection's top, kept 4 points inside the
// limit's right and top edges.
Rect sizeChipFrame(const Rect& selection, Size chip, const Rect& limit);

// The hint pill's text for the intent.
QString hintText(CaptureIntent intent);

// The hint pill centred 60 points below the top of the screen, for text of the given measured size.
Rect hintFrame(const Rect& screenFrame, Size text);

// The armed selection for a wanted rectangle: standardised (a drag past the opposite edge flips it),
// cut to `bounds`, at least 4 points each way and still inside `bounds`. A rectangle that misses the
// bounds altogether gives `current`.
Rect applyResize(const Rect& wanted, const Rect& bounds, const Rect& current);

// The rectangle a drag of `handle` by `offset` makes of `start` (edges move, the rest stays).
Rect resizedByHandle(ResizeHandle handle, const Rect& start, Size offset);

// `start` moved by `offset` and kept inside `bounds`.
Rect movedInside(const Rect& start, Size offset, const Rect& bounds);

// The side of a handle's hit square, centred on the handle's point.
inline constexpr double handleHitSide = 26;

// The first handle, in handle order, whose hit square holds the point.
std::optional<ResizeHandle> handleAt(Point point, const Rect& rect);

// The on-screen toolbar's frame for the selection `r` (global points): at least 480 wide and 40 high,
// below the selection, else above, else inside its bottom edge, 18 points from things, within `limit`.
// `unitsPerPoint` sizes those points in the space of `r` (the fitting width is in points).
Rect toolbarFrame(const Rect& r, double fittingWidth, const Rect& limit, double unitsPerPoint = 1);

// A size typed in pixels as the armed selection: points at `scale`, at least 4, limited by `bounds` to the
// right of and below the top-left corner, which stays.
Rect sizedSelection(const Rect& armed, int64_t width, int64_t height, double scale, const Rect& bounds);

}  // namespace OverlayGeometry

}  // namespace pelvane
