#include "VideoWriting/MovieReading.h"

#include "Platform/Shutdown.h"
#include "VideoWriting/FFmpeg.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pelvane {

namespace {

// Set in the environment of a reading process: the pid of the process that waits for it, and the depth.
constexpr char jobVariable[] = "PELVANE_READ_MOVIE";

// The answer's one line: read, playable, pictures, width, height, frames per second, audio tracks, the sample
// entry's tag as a number, the track's seconds.
constexpr char answerFormat[] = "%d %d %d %d %d %la %d %u %la\n";

// Whether the stream's first picture decodes.
bool decodesFirstFrame(ff::Movie& movie, int index) {
    const AVStream* stream = movie->streams[index];
    const AVCodec* codec = ff::avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return false;
    AVCodecContext* decoder = ff::avcodec_alloc_context3(codec);
    bool decoded = false;
    AVPacket* packet = ff::av_packet_alloc();
    AVFrame* frame = ff::av_frame_alloc();
    if (decoder && packet && frame && ff::avcodec_parameters_to_context(decoder, stream->codecpar) >= 0 &&
        ff::avcodec_open2(decoder, codec, nullptr) >= 0) {
        int packets = 0;
        for (; !decoded && packets < 500; ff::av_packet_unref(packet)) {
            if (movie.readPacket(packet) < 0) break;
            if (packet->stream_index == index) {
                ++packets;
                if (ff::avcodec_send_packet(decoder, packet) >= 0 && ff::avcodec_receive_frame(decoder, frame) >= 0) decoded = true;
            }
        }
        if (!decoded && ff::avcodec_send_packet(decoder, nullptr) >= 0 && ff::avcodec_receive_frame(decoder, frame) >= 0)
            decoded = true;
    }
    ff::av_frame_free(&frame);
    ff::av_packet_free(&packet);
    ff::avcodec_free_context(&decoder);
    return decoded;
}

struct Answer {
    MovieReading reading;
    unsigned tag = 0;  // the sample entry's four characters, first in the lowest byte
};

// The reading itself, in the reading process.
Answer readHere(const char* path, MovieReading::Depth depth) {
    Answer answer;
    MediaInfo& info = answer.reading.info;
    try {
        ff::load();
    } catch (const std::exception&) {
        return answer;
    }
    // Damaged files make FFmpeg talk: nobody reads it here.
    ff::av_log_set_callback([](void*, int, const char*, va_list) {});
    ff::Movie movie;
    if (const int error = movie.open(path); error < 0) {
        // Contents that are no movie say so, unless they are of another kind FFmpeg knows; a file that can't be
        // read, or whose reading took too long, says nothing about them.
        info.read = (error == AVERROR_INVALIDDATA || error == AVERROR_EOF) && !ff::looksLikeAnotherFormat(path);
        return answer;
    }
    info.read = true;
    const AVFormatContext* context = movie.context();
    int video = -1;
    for (unsigned i = 0; i < context->nb_streams && video < 0; ++i)
        if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = int(i);
    // Of a fragmented movie, the header read takes in every fragment's boxes.
    if (video >= 0) answer.reading.pictures = ff::avformat_index_get_entries_count(context->streams[video]) > 0;
    if (depth != MovieReading::Depth::header && movie.readStreamInfo() >= 0) {
        video = -1;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVCodecParameters* p = context->streams[i]->codecpar;
            if (p->codec_type == AVMEDIA_TYPE_AUDIO) ++info.audioTracks;
            if (p->codec_type == AVMEDIA_TYPE_VIDEO && video < 0) video = int(i);
        }
        if (video >= 0) {
            const AVStream* stream = context->streams[video];
            answer.tag = stream->codecpar->codec_tag;
            info.width = stream->codecpar->width;
            info.height = stream->codecpar->height;
            const AVRational rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
            info.framesPerSecond = rate.den ? float(av_q2d(rate)) : 0.f;
            // The track's own length, not the container's, which the longest track gives.
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
                answer.reading.trackSeconds = double(stream->duration) * av_q2d(stream->time_base);
            if (depth == MovieReading::Depth::firstPicture) info.playable = decodesFirstFrame(movie, video);
        }
    }
    // Facts read only in part say nothing.
    if (!info.playable && movie.stopped()) answer = Answer{};
    return answer;
}

// In a reading process, before anything else of the program runs: reads the file on its standard input, writes
// the answer on its standard output and ends.
[[gnu::constructor(101)]] void answerIfAsked() {
    const char* job = std::getenv(jobVariable);
    if (!job) return;
    long long waiter = 0;
    int depth = 0;
    if (std::sscanf(job, "%lld %d", &waiter, &depth) != 2) ::_exit(2);
    // Ends with the thread that waits for it, however that one ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != pid_t(waiter)) ::_exit(2);
    const Answer answer = readHere("/proc/self/fd/0", MovieReading::Depth(std::clamp(depth, 0, 2)));
    const MediaInfo& info = answer.reading.info;
    char line[256];
    const int length = std::snprintf(line, sizeof line, answerFormat, int(info.read), int(info.playable),
                                     int(answer.reading.pictures), info.width, info.height, double(info.framesPerSecond),
                                     info.audioTracks, answer.tag, answer.reading.trackSeconds);
    for (int at = 0; length > 0 && at < length;) {
        const ssize_t put = ::write(STDOUT_FILENO, line + at, size_t(length - at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) ::_exit(1);
        at += int(put);
    }
    ::_exit(0);
}

std::string tagText(unsigned tag) {
    if (!tag) return "?";
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = char((tag >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

std::optional<Answer> parse(const std::string& line) {
    Answer answer;
    MediaInfo& info = answer.reading.info;
    int read = 0, playable = 0, pictures = 0;
    double framesPerSecond = 0;
    if (std::sscanf(line.c_str(), answerFormat, &read, &playable, &pictures, &info.width, &info.height, &framesPerSecond,
                    &info.audioTracks, &answer.tag, &answer.reading.trackSeconds) != 9)
        return std::nullopt;
    info.read = read;
    info.playable = playable;
    answer.reading.pictures = pictures;
    info.framesPerSecond = float(framesPerSecond);
    info.codecTag = tagText(answer.tag);
    if (!std::isfinite(answer.reading.trackSeconds) || answer.reading.trackSeconds < 0) answer.reading.trackSeconds = 0;
    return answer;
}

// Closes a descriptor once, when its owner goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Starts the reading process on the file behind `file`; its answer comes through `answer`. Its pid, or -1.
pid_t spawnReading(int file, int answer, MovieReading::Depth depth) {
    // Above the descriptors the process gets, so that neither is put over the other there.
    const Descriptor in{::fcntl(file, F_DUPFD_CLOEXEC, 10)}, out{::fcntl(answer, F_DUPFD_CLOEXEC, 10)};
    if (in.fd < 0 || out.fd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    ::posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
    // It starts with no signal blocked or handled, whatever this thread has.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string job = std::string(jobVariable) + "=" + std::to_string(::getpid()) + " " + std::to_string(int(depth));
    std::vector<char*> environment;
    for (char** variable = environ; variable && *variable; ++variable)
        if (std::strncmp(*variable, job.c_str(), sizeof jobVariable) != 0) environment.push_back(*variable);
    environment.push_back(const_cast<char*>(job.c_str()));
    environment.push_back(nullptr);
    char name[] = "pelvane-movie-reading";
    char* const arguments[] = {name, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environment.data()) != 0) pid = -1;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

MovieReading readMovie(const std::string& path, MovieReading::Depth depth, bool stopAtQuit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ff::movieStepLimitMs);
    MovieReading nothing;
    if (stopAtQuit && Shutdown::begun()) return nothing;
    const Descriptor file{ff::openRegularFile(path.c_str())};
    if (file.fd < 0) return nothing;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nothing;
    const Descriptor answer{ends[0]};
    pid_t pid;
    {
        const Descriptor writing{ends[1]};
        pid = spawnReading(file.fd, writing.fd, depth);
    }
    if (pid < 0) return nothing;
    // The answer is one short line: anything longer is not one.
    std::string line;
    bool ended = false;
    for (;;) {
        if (stopAtQuit && Shutdown::begun()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // The quit is looked at every few milliseconds.
        pollfd ready{answer.fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::min<long long>(left, 20)));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        char bytes[256];
        const ssize_t got = ::read(answer.fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended = true;
            break;
        }
        line.append(bytes, size_t(got));
        if (line.size() > 256) break;
    }
    // A process that ended has its status waiting; one that didn't ends now, whatever it is doing.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nothing;
    const std::optional<Answer> parsed = parse(line);
    return parsed ? parsed->reading : nothing;
}

}  // namespace pelvane
