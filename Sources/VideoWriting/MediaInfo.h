#pragma once

#include <string>

namespace pelvane {

// What a movie file says about itself, read without decoding more than its first video frame.
struct MediaInfo {
    std::string codecTag = "?";  // the first video track's sample entry ("hvc1", "avc1"); "?" without one
    int width = 0;               // the first video track's natural size; 0 × 0 without one
    int height = 0;
    float framesPerSecond = 0;   // its nominal frame rate
    int audioTracks = 0;
    bool playable = false;       // it opens and its first video frame decodes
    bool read = false;           // the decoders loaded and the file could be read, movie or not
};

// Safe to call from any thread; a file that does not open gives the defaults. With `stopAtQuit`, the quit ends
// the reading at once, as a file that can't be read.
MediaInfo readMediaInfo(const std::string& path, bool stopAtQuit = false);

}  // namespace pelvane
