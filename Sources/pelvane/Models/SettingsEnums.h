#pragma once

#include "Models/RawEnum.h"

namespace pelvane {

// Image file format of saved captures.
PELVANE_RAW_ENUM(SaveFormat, png, jpeg, heic)
// Where a selected area is annotated.
PELVANE_RAW_ENUM(EditMode, onScreen, afterCapture)
// What happens to a finished recording.
PELVANE_RAW_ENUM(RecordingAction, copy, save, trim)
// The configured upload target.
PELVANE_RAW_ENUM(CloudProvider, none, r2, s3Compatible)
// The screen edge the history panel slides in from.
PELVANE_RAW_ENUM(HistoryEdge, right, left, top)
// How far back the history lists captures.
PELVANE_RAW_ENUM(HistoryRetention, day, week, month, forever)

}  // namespace pelvane
