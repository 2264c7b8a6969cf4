/*
 * Works out where the panel stands by placing the glass at its edge of the usable screen area,
 * then growing the window's frame around it by the insets, which are wider on the side facing the
 * middle of the screen.
 */
#include "UI/History/HistoryPanelGeometry.h"

#include <cmath>

namespace pelvane {

HistoryPanelGeometry HistoryPanelGeometry::make(const Rect& v, HistoryEdge edge) {
    HistoryPanelGeometry g;
    const int m = int(margin), inner = int(innerMargin);
    switch (edge) {
    case HistoryEdge::right:
        g.glass = Rect(v.maxX() - railWidth - margin, v.minY() + margin, railWidth, v.height() - 2 * margin);
        g.insets = QMargins(inner, m, m, m);
        break;
    case HistoryEdge::left:
        g.glass = Rect(v.minX() + margin, v.minY() + margin, railWidth, v.height() - 2 * margin);
        g.insets = QMargins(m, m, inner, m);
        break;
    case HistoryEdge::top:
        g.glass = Rect(v.minX() + margin, v.maxY() - stripHeight - margin, v.width() - 2 * margin, stripHeight);
        g.insets = QMargins(m, m, m, inner);
        break;
    }
    // With y up, the bottom inset lowers the frame's origin. For a 1920 x 1080 area at (0, 0) and
    // the right edge, the glass starts at x 1568, so the frame starts at 1544 and is 24 + 340 + 12
    // = 376 wide.
    const QMargins& i = g.insets;
    g.frame = Rect(g.glass.minX() - i.left(), g.glass.minY() - i.bottom(), i.left() + g.glass.width() + i.right(),
                   i.bottom() + g.glass.height() + i.top());
    const int w = int(std::lround(g.frame.width())), h = int(std::lround(g.frame.height()));
    g.offscreen = edge == HistoryEdge::right ? QPoint(w, 0) : edge == HistoryEdge::left ? QPoint(-w, 0) : QPoint(0, -h);
    return g;
}

}  // namespace pelvane
