#pragma once

#include <string>

namespace pelvane {

// How long a movie file's pictures play, in seconds, without decoding them: for a fragmented movie as far as the
// pictures of its whole fragments reach, whatever damage its other tracks or boxes hold; for another movie, its
// first video track's length. 0 when none can be told. Safe to call from any thread. With `stopAtQuit`, the quit
// ends the reading at once, with 0.
double mediaDuration(const std::string& path, bool stopAtQuit = false);

}  // namespace pelvane
