#pragma once

#include "HalvorUpdates/VersionNotes.h"

namespace pelvane {

// This program's release notes, newest version first.
namespace ReleaseNotes {
const halvor::VersionNotes::Table& notes();
}

}  // namespace pelvane
