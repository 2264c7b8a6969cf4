#pragma once

#include "Annotation/Annotation.h"
#include "Annotation/EditorAction.h"
#include "Capture/Shared/ScreenSnapshot.h"
#include "Platform/Rect.h"

#include <QString>
#include <vector>

namespace pelvane {

// What the selection overlay hands back. `rect` is in desktop pixels (see ScreenSpace) and `snapshots` is
// the full list the overlay was opened with, in order; the annotations' points are `annotationScale`
// pixels each.
struct RegionResult {
    enum class Kind { selected, area, cancelled };
    Kind kind = Kind::cancelled;
    Rect rect;
    std::vector<ScreenSnapshot> snapshots;
    EditorAction action;                  // selected
    std::vector<Annotation> annotations;  // selected; in the selection's image space
    double annotationScale = 1;

    static RegionResult selected(Rect rect, std::vector<ScreenSnapshot> snapshots, EditorAction action,
                                 std::vector<Annotation> annotations, double annotationScale = 1) {
        RegionResult r;
        r.kind = Kind::selected;
        r.rect = rect;
        r.snapshots = std::move(snapshots);
        r.action = action;
        r.annotations = std::move(annotations);
        r.annotationScale = annotationScale;
        return r;
    }
    static RegionResult area(Rect rect, std::vector<ScreenSnapshot> snapshots) {
        RegionResult r;
        r.kind = Kind::area;
        r.rect = rect;
        r.snapshots = std::move(snapshots);
        return r;
    }
    static RegionResult cancelled() { return RegionResult(); }

    // For the log: "cancelled", "area(x,y,w,h)" or "selected(x,y,w,h, action n)".
    QString description() const;
};

}  // namespace pelvane
