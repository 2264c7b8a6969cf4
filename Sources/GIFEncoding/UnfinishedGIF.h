#pragma once

#include <cstdint>
#include <string>

namespace pelvane {

// A GIF whose writer never finished it (the process was killed, the power went) holds its header and the
// frames written so far, possibly a frame cut off half way, and after a power loss possibly zeros where
// unwritten blocks were. Closing it keeps every whole frame: what follows the last one is cut away and
// the trailer written after it. A frame is whole when all its blocks are there and its codes reach the end
// code, which every frame of ours ends with.
namespace UnfinishedGIF {

struct Outcome {
    enum class Kind {
        finished,      // the file already ends with its trailer; nothing was changed
        closed,        // cut after its last whole frame and closed with the trailer
        noWholeFrame,  // not even one whole frame (or no GIF header); nothing was changed
        inUse,         // another process still writes it; nothing was changed
        failed,        // not a regular file of its own (a link, a hard link, a device), or a read or write failed
    };
    Kind kind = Kind::failed;
    int64_t frames = 0;  // whole frames in the file (finished or closed)
    double seconds = 0;  // how long they last
};

// Scans the file for whole frames and, when it is unfinished, closes it after the last one. The file is
// locked while it is read (a writer holding a lock on it makes this `inUse`) and read in small pieces, so
// a long GIF costs no more memory than a short one.
Outcome close(const std::string& path);

}  // namespace UnfinishedGIF

}  // namespace pelvane
