#include "VideoWriting/MediaDuration.h"

#include "Platform/RegularFile.h"
#include "VideoWriting/MovieReading.h"
#include "VideoWriting/Mp4Fragments.h"

#include <cmath>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

// What the boxes of a fragmented movie say; nothing for any other file.
std::optional<Mp4Fragments::Scan> fragments(const std::string& path, bool stopAtQuit) {
    const int fd = RegularFile::open(path.c_str());
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<Mp4Fragments::Scan> found;
    if (::fstat(fd, &status) == 0) found = Mp4Fragments::scan(fd, status.st_size, stopAtQuit);
    ::close(fd);
    if (found && !found->fragmented) return std::nullopt;
    return found;
}

}  // namespace

double mediaDuration(const std::string& path, bool stopAtQuit) {
    using Depth = MovieReading::Depth;
    // A recording's times are those of its fragments: a damaged sound track or decode time stretches what FFmpeg
    // makes of the file, and its pictures play no further than the whole fragments reach. Yet a file in which
    // FFmpeg finds no picture plays for no length, whatever its fragments say.
    if (const std::optional<Mp4Fragments::Scan> scan = fragments(path, stopAtQuit)) {
        if (!std::isfinite(scan->pictureSeconds) || scan->pictureSeconds <= 0) return 0;
        // Without a key picture of their own, they play only after one in damage passed over; and damage in the
        // file, passed over or after them, may stop FFmpeg before any of them. None plays when the file's first
        // picture doesn't decode. A whole file costs no decoding: FFmpeg's header, which holds every fragment's
        // boxes, must give it pictures whose parameter sets and first picture read as written (only a fault there
        // has that picture decoded).
        const bool whole = scan->keyPicture && !scan->skipped && scan->complete;
        const MovieReading read = readMovie(path, whole ? Depth::header : Depth::firstPicture, stopAtQuit);
        return (whole ? read.pictures : read.info.playable) ? scan->pictureSeconds : 0;
    }
    // The first video track's own length, when FFmpeg finds pictures in it.
    const MovieReading read = readMovie(path, Depth::length, stopAtQuit);
    return read.pictures ? read.trackSeconds : 0;
}

}  // namespace pelvane
