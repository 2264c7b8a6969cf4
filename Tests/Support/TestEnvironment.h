#pragma once

#include <QString>

namespace pelvane::test {

// Folders of the source and build trees, for fixtures and helper programs.
QString sourceDir();
QString binaryDir();
// The shared conformance data beside the repository (../shared/testdata), or empty when absent.
QString sharedTestData();
// True when a real X display is available (the test desktop of `make test`).
bool hasDisplay();

}  // namespace pelvane::test
