#include "VideoWriting/MediaDuration.h"

#include "VideoWriting/FFmpeg.h"

#include <algorithm>
#include <cmath>

namespace pelvane {

double mediaDuration(const std::string& path) {
    try {
        ff::load();
    } catch (const std::exception&) {
        return 0;
    }
    AVFormatContext* context = nullptr;
    if (ff::openMovie(&context, path.c_str()) < 0) return 0;
    double seconds = 0;
    if (ff::avformat_find_stream_info(context, nullptr) >= 0 && !ff::movieStopped(context)) {
        if (context->duration != AV_NOPTS_VALUE && context->duration > 0) {
            seconds = static_cast<double>(context->duration) / AV_TIME_BASE;
        } else {
            // Fragmented files carry no container duration: the longest stream counts.
            for (unsigned i = 0; i < context->nb_streams; ++i) {
                const AVStream* stream = context->streams[i];
                if (stream->duration == AV_NOPTS_VALUE) continue;
                seconds = std::max(seconds, static_cast<double>(stream->duration) * av_q2d(stream->time_base));
            }
        }
    }
    ff::avformat_close_input(&context);
    return std::isfinite(seconds) ? seconds : 0;
}

}  // namespace pelvane
