#include "VideoWriting/FFmpeg.h"

#include "Platform/Shutdown.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::ff {

const LazyLibrary& libraries() {
    static const LazyLibrary libraries(
        "FFmpeg", {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                   "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
                   "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR)},
        &routeLog);
    return libraries;
}

namespace {

constexpr const char* movieFormats = "mov,mp4,m4a,3gp,3g2,mj2";

uintptr_t nowMs() {
    return uintptr_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The deadline travels in the callback's own pointer, with whether the quit stops the reading in its lowest
// bit: nothing needs freeing with the context, whoever closes it.
void* deadline(bool stopAtQuit) { return reinterpret_cast<void*>(((nowMs() + movieStepLimitMs) << 1) | uintptr_t(stopAtQuit)); }

bool stopped(uintptr_t bits) { return ((bits & 1) && Shutdown::begun()) || nowMs() > (bits >> 1); }

// FFmpeg asks this between its reads and in its slow loops: nonzero ends the step with AVERROR_EXIT.
int interrupt(void* opaque) { return stopped(reinterpret_cast<uintptr_t>(opaque)) ? 1 : 0; }

}  // namespace

int openRegularFile(const char* path) {
    // Its -errno is FFmpeg's AVERROR(errno).
    return RegularFile::open(path);
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int openMovie(AVFormatContext** context, const char* path, bool stopAtQuit) {
    *context = nullptr;
    const int fd = openRegularFile(path);
    if (fd < 0) return fd;
    // FFmpeg opens the file again through the descriptor, so that what it reads is the file checked here,
    // whatever is put in its place meanwhile.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    *context = ff::avformat_alloc_context();
    if (!*context) return AVERROR(ENOMEM);
    (*context)->interrupt_callback.callback = &interrupt;
    (*context)->interrupt_callback.opaque = deadline(stopAtQuit);
    AVDictionary* options = nullptr;
    ff::av_dict_set(&options, "format_whitelist", movieFormats, 0);
    ff::av_dict_set(&options, "protocol_whitelist", "file", 0);
    // A movie may name other files or addresses for its tracks: they stay unfollowed, as FFmpeg's defaults
    // have it, said here so that they stay so.
    ff::av_dict_set(&options, "enable_drefs", "0", 0);
    ff::av_dict_set(&options, "use_absolute_path", "0", 0);
    // The file protocol by name, never one a path like "http:x" would name.
    const std::string url = "file:" + descriptorPath(fd);
    const int result = ff::avformat_open_input(context, url.c_str(), ff::av_find_input_format("mov"), &options);
    ff::av_dict_free(&options);
    return result;
}

void renewMovieDeadline(AVFormatContext* context) {
    if (!context) return;
    context->interrupt_callback.opaque = deadline(reinterpret_cast<uintptr_t>(context->interrupt_callback.opaque) & 1);
}

bool movieStopped(const AVFormatContext* context) {
    return context && stopped(reinterpret_cast<uintptr_t>(context->interrupt_callback.opaque));
}

bool probesAsMovie(int fd) {
    // As FFmpeg guesses a file's kind when none is given: from its first 2 KiB, settled there by a score
    // above AVPROBE_SCORE_RETRY; a name without an extension (a descriptor's) adds nothing.
    constexpr int probeSize = 2048;
    uint8_t buffer[probeSize + AVPROBE_PADDING_SIZE] = {};
    ssize_t got;
    do got = ::pread(fd, buffer, probeSize, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    AVProbeData probe{"", buffer, int(got), nullptr};
    int score = AVPROBE_SCORE_RETRY;
    const AVInputFormat* format = ff::av_probe_input_format2(&probe, 1, &score);
    return format && std::strcmp(format->name, movieFormats) == 0;
}

bool looksLikeAnotherFormat(const char* path) {
    constexpr int probeSize = 4096;
    const int fd = openRegularFile(path);
    if (fd < 0) return false;
    uint8_t buffer[probeSize + AVPROBE_PADDING_SIZE] = {};
    ssize_t got;
    do got = ::pread(fd, buffer, probeSize, 0);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    // No name: the ".mp4" it was given would count for the movie demuxer.
    AVProbeData probe{"", buffer, int(got), nullptr};
    // Only a sure recognition counts, not one of the weak guesses some demuxers make of any bytes.
    int score = AVPROBE_SCORE_EXTENSION;
    const AVInputFormat* format = ff::av_probe_input_format2(&probe, 1, &score);
    return format && std::strcmp(format->name, movieFormats) != 0;
}

}  // namespace pelvane::ff
