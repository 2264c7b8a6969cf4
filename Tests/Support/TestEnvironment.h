#pragma once

#include <QString>

namespace pelvane::test {

// Folders of the source and build trees, for fixtures and helper programs.
QString sourceDir();
QString binaryDir();
// True when a real X display is available (the test desktop of `make test`).
bool hasDisplay();

}  // namespace pelvane::test
