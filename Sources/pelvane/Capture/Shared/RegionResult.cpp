/*
 * Writes a selection result as short text for the log, formatting the rectangle once for both
 * kinds that carry one and leaving it out when cancelled.
 */
#include "Capture/Shared/RegionResult.h"

namespace pelvane {

QString RegionResult::description() const {
    const QString r = QStringLiteral("%1,%2,%3,%4").arg(rect.minX()).arg(rect.minY()).arg(rect.width()).arg(rect.height());
    switch (kind) {
    case Kind::selected: return QStringLiteral("selected(%1, action %2)").arg(r).arg(static_cast<int>(action.kind));
    case Kind::area: return QStringLiteral("area(%1)").arg(r);
    case Kind::cancelled: break;
    }
    return QStringLiteral("cancelled");
}

}  // namespace pelvane
