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
// The picture on screen at `start` is shown from the new file's time 0 until the next picture, however long
// before `start` it began (the movie's first picture, when that comes after `start`); copying begins at the
// key frame before it, and an edit list hides what it needs for decoding, so the new file plays exactly the
// asked range. The new file is read back before it is kept: it must show a picture from its start and last
// the range's length (up to the movie's end). `output` must not exist yet (it is created 0600, never through
// a link). Throws VideoCutError; the input is never changed, and a partly written or failed output is
// removed.
void cutVideo(const std::string& input, const std::string& output, double start, double end);

}  // namespace pelvane
