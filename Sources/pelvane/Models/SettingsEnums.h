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

}  // namespace pelvane
