#pragma once

#include "Models/RawEnum.h"

namespace pelvane {

// What a capture or saved file holds.
PELVANE_RAW_ENUM(CaptureKind, image, text, gif, video)

}  // namespace pelvane
