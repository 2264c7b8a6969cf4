#pragma once

#include "Models/RawEnum.h"

namespace pelvane {

// The pages of the settings window, in the order the window lists them.
PELVANE_RAW_ENUM(SettingsTab, general, screenshots, recording, history, appearance, shortcuts, cloud, updates, about)

}  // namespace pelvane
