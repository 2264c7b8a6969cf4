#pragma once

#include "Models/RawEnum.h"

namespace pelvane {

// How far back the history lists captures.
PELVANE_RAW_ENUM(HistoryRetention, day, week, month, forever)

}  // namespace pelvane
