#pragma once

#include "Models/RawEnum.h"

namespace pelvane {

// The nine settings pages.
PELVANE_RAW_ENUM(SettingsTab, general, screenshots, recording, history, appearance, shortcuts, cloud, updates, about)

}  // namespace pelvane
