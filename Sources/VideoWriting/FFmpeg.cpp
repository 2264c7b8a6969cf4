#include "VideoWriting/FFmpeg.h"

namespace pelvane::ff {

const LazyLibrary& libraries() {
    static const LazyLibrary libraries(
        "FFmpeg", {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                   "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
                   "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR)});
    return libraries;
}

}  // namespace pelvane::ff
