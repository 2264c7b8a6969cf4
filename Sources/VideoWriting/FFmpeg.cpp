#include "VideoWriting/FFmpeg.h"

#include "Platform/Shutdown.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct Movie::Deadline {
    int limitMs = movieStepLimitMs;
    bool stopAtQuit = false;
    std::atomic<int64_t> endMs{0};
    // Set once the callback has stopped a step.
    std::atomic<bool> stopped{false};

    void renew() { endMs.store(nowMs() + limitMs, std::memory_order_relaxed); }
    bool due() const { return (stopAtQuit && Shutdown::begun()) || nowMs() > endMs.load(std::memory_order_relaxed); }
};

namespace {

// FFmpeg asks this between its reads and in its slow loops, through whichever copy of the callback it holds:
// nonzero ends the step with AVERROR_EXIT.
int interrupt(void* opaque) {
    auto* deadline = static_cast<Movie::Deadline*>(opaque);
    if (!deadline->due()) return 0;
    deadline->stopped.store(true, std::memory_order_relaxed);
    return 1;
}

}  // namespace

int openRegularFile(const char* path) {
    // Its -errno is FFmpeg's AVERROR(errno).
    return RegularFile::open(path);
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Movie::Movie() : deadline_(std::make_unique<Deadline>()) {}

Movie::~Movie() { close(); }

Movie::Movie(Movie&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), deadline_(std::move(other.deadline_)) {}

Movie& Movie::operator=(Movie&& other) noexcept {
    if (this != &other) {
        close();
        context_ = std::exchange(other.context_, nullptr);
        deadline_ = std::move(other.deadline_);
    }
    return *this;
}

int Movie::open(const char* path, bool stopAtQuit, int stepLimitMs) {
    close();
    if (!deadline_) deadline_ = std::make_unique<Deadline>();
    deadline_->limitMs = stepLimitMs;
    deadline_->stopAtQuit = stopAtQuit;
    deadline_->stopped = false;
    const int fd = openRegularFile(path);
    if (fd < 0) return fd;
    // FFmpeg opens the file again through the descriptor, so that what it reads is the file checked here,
    // whatever is put in its place meanwhile.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    context_ = ff::avformat_alloc_context();
    if (!context_) return AVERROR(ENOMEM);
    // Copied into the file's I/O layer by the open: what the copies share is the deadline's address.
    context_->interrupt_callback.callback = &interrupt;
    context_->interrupt_callback.opaque = deadline_.get();
    AVDictionary* options = nullptr;
    ff::av_dict_set(&options, "format_whitelist", movieFormats, 0);
    ff::av_dict_set(&options, "protocol_whitelist", "file", 0);
    // A movie may name other files or addresses for its tracks: they stay unfollowed, as FFmpeg's defaults
    // have it, said here so that they stay so.
    ff::av_dict_set(&options, "enable_drefs", "0", 0);
    ff::av_dict_set(&options, "use_absolute_path", "0", 0);
    // The file protocol by name, never one a path like "http:x" would name.
    const std::string url = "file:" + descriptorPath(fd);
    deadline_->renew();
    // On failure FFmpeg frees the context and clears the pointer.
    const int result = ff::avformat_open_input(&context_, url.c_str(), ff::av_find_input_format("mov"), &options);
    ff::av_dict_free(&options);
    // A header read in part is no movie, nor a sign that the file is none.
    if (stopped()) {
        close();
        return AVERROR_EXIT;
    }
    return result;
}

int Movie::readStreamInfo() {
    if (!context_) return AVERROR(EINVAL);
    if (stopped()) return AVERROR_EXIT;
    renew();
    const int result = ff::avformat_find_stream_info(context_, nullptr);
    return stopped() ? AVERROR_EXIT : result;
}

int Movie::readPacket(AVPacket* packet) {
    if (!context_) return AVERROR(EINVAL);
    // Once a step was stopped, where the demuxer stands says nothing.
    if (stopped()) return AVERROR_EXIT;
    renew();
    const int result = ff::av_read_frame(context_, packet);
    if (!stopped()) return result;
    // Cut short, it would come flagged as damaged.
    if (result >= 0) ff::av_packet_unref(packet);
    return AVERROR_EXIT;
}

int Movie::seek(int stream, int64_t timestamp, int flags) {
    if (!context_) return AVERROR(EINVAL);
    if (stopped()) return AVERROR_EXIT;
    renew();
    const int result = ff::av_seek_frame(context_, stream, timestamp, flags);
    return stopped() ? AVERROR_EXIT : result;
}

void Movie::renew() {
    if (deadline_) deadline_->renew();
}

bool Movie::stopped() const { return deadline_ && deadline_->stopped.load(std::memory_order_relaxed); }

void Movie::close() {
    if (context_) ff::avformat_close_input(&context_);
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
