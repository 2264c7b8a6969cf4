#include "VideoWriting/FFmpeg.h"

namespace pelvane::ff {

const LazyLibrary& libraries() {
    static const LazyLibrary libraries(
        "FFmpeg", {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                   "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
                   "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR)});
    return libraries;
}

int openMovie(AVFormatContext** context, const char* path) {
    AVDictionary* options = nullptr;
    ff::av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    ff::av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int result = ff::avformat_open_input(context, path, nullptr, &options);
    ff::av_dict_free(&options);
    return result;
}

}  // namespace pelvane::ff
