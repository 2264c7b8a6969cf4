#pragma once

#include <string>

namespace pelvane {

// A movie file's duration in seconds, from its container and streams without decoding frames; 0 when it
// cannot be read or is not a finite number. Safe to call from any thread.
double mediaDuration(const std::string& path);

}  // namespace pelvane
