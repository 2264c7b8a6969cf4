#pragma once

#include "Models/RawEnum.h"

namespace pelvane {

// The screen edge the history panel slides in from.
PELVANE_RAW_ENUM(HistoryEdge, right, left, top)

}  // namespace pelvane
