#pragma once

#include "Models/RawEnum.h"

namespace pelvane {

// The editor's tools. No setting stores one: every editor starts from `none`.
PELVANE_RAW_ENUM(Tool, none, move, pencil, highlight, line, arrow, rect, ellipse, text, sequence, mosaic)

}  // namespace pelvane
