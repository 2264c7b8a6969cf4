#include "VideoWriting/MediaDuration.h"

#include "VideoWriting/FFmpeg.h"
#include "VideoWriting/MediaInfo.h"
#include "VideoWriting/Mp4Fragments.h"

#include <cmath>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

// What the boxes of a fragmented movie say; nothing for any other file.
std::optional<Mp4Fragments::Scan> fragments(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<Mp4Fragments::Scan> found;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) found = Mp4Fragments::scan(fd, status.st_size);
    ::close(fd);
    if (found && !found->fragmented) return std::nullopt;
    return found;
}

}  // namespace

double mediaDuration(const std::string& path, bool stopAtQuit) {
    // A recording's times are those of its fragments: a damaged sound track or decode time stretches what FFmpeg
    // makes of the file, and its pictures play no further than the whole fragments reach.
    if (const std::optional<Mp4Fragments::Scan> scan = fragments(path)) {
        if (!std::isfinite(scan->pictureSeconds) || scan->pictureSeconds <= 0) return 0;
        // Without a key picture of their own, they play only after one in damage passed over; and damage in the
        // file, passed over or after them, may stop FFmpeg before any of them. None plays when the file's first
        // picture doesn't decode. A whole file costs no decoding.
        if ((!scan->keyPicture || scan->skipped || !scan->complete) && !readMediaInfo(path, stopAtQuit).playable) return 0;
        return scan->pictureSeconds;
    }
    try {
        ff::load();
    } catch (const std::exception&) {
        return 0;
    }
    ff::Movie movie;
    if (movie.open(path.c_str(), stopAtQuit) < 0) return 0;
    const AVFormatContext* context = movie.context();
    double seconds = 0;
    if (movie.readStreamInfo() >= 0) {
        // The first video track's own length, not the container's, which the longest track gives.
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* stream = context->streams[i];
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
                seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
            break;
        }
    }
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

}  // namespace pelvane
