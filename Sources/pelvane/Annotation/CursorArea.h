#pragma once

#include "Platform/Rect.h"

#include <Qt>
#include <vector>

namespace pelvane {

// One area of a view and the cursor it shows.
struct CursorArea {
    Rect rect;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    bool operator==(const CursorArea&) const = default;
};

// The cursor at `point`: areas are added general first, specific last, so the last one that contains
// the point wins.
inline Qt::CursorShape cursorAt(const std::vector<CursorArea>& areas, Point point,
                                Qt::CursorShape fallback = Qt::ArrowCursor) {
    for (auto it = areas.rbegin(); it != areas.rend(); ++it)
        if (it->rect.contains(point)) return it->cursor;
    return fallback;
}

}  // namespace pelvane
