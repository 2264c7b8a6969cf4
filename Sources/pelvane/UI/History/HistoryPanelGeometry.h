#pragma once

#include "Models/SettingsEnums.h"
#include "Platform/Rect.h"

#include <QMargins>
#include <QPoint>

namespace pelvane {

// Where the history panel stands on a screen: all rectangles in global points with y up.
struct HistoryPanelGeometry {
    static constexpr double railWidth = 340;
    static constexpr double stripHeight = 240;
    static constexpr double margin = 12;
    static constexpr double innerMargin = 24;

    Rect glass;
    // The margins between the panel's edges and the glass (top, left, bottom, right as seen on screen).
    QMargins insets;
    Rect frame;
    // The content's way out, in Qt's y-down terms: the whole panel towards its edge.
    QPoint offscreen;

    static HistoryPanelGeometry make(const Rect& visibleFrame, HistoryEdge edge);
    bool operator==(const HistoryPanelGeometry&) const = default;
};

}  // namespace pelvane
