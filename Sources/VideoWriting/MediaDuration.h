#pragma once

#include <string>

namespace pelvane {

// How long a movie file's pictures play, in seconds, without decoding them: for a fragmented movie as far as the
// pictures of its whole fragments reach, whatever damage its other tracks or boxes hold; for another movie, its
// first video track's length. 0 when none can be told: also when FFmpeg finds no picture in the file, or its
// reading is stopped (by its time limit, or by the quit with `stopAtQuit`). Safe to call from any thread.
double mediaDuration(const std::string& path, bool stopAtQuit = false);

}  // namespace pelvane
