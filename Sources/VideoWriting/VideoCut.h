#pragma once

#include <stdexcept>
#include <string>

namespace pelvane {

// A cut that could not be made; what() is one sentence for the user.
class VideoCutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies the part of a movie from `start` to `end` seconds into a new MP4 at `output` without re-encoding.
// Copying begins at the key frame before `start`; an edit list hides what lies before it, so the new file
// plays exactly the asked range. `output` must not exist yet (it is created 0600, never through a link).
// Throws VideoCutError; the input is never changed, and a partly written output is removed.
void cutVideo(const std::string& input, const std::string& output, double start, double end);

}  // namespace pelvane
