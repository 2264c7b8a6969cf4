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
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pelvane {

namespace {

// Set in the environment of the reading process.
constexpr char jobVariable[] = "PELVANE_READ_MOVIE";

// The answer's one line: read, playable, pictures, width, height, frames per second, audio tracks, the sample
// entry's tag as a number, the track's seconds.
constexpr char answerFormat[] = "%d %d %d %d %d %la %d %u %la\n";

// Whether the stream's first picture decodes, from `pending` on when it holds the stream's first packet.
bool decodesFirstFrame(ff::Movie& movie, int index, AVPacket* pending = nullptr) {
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
            if (pending && pending->data) ff::av_packet_move_ref(packet, pending);
            else if (movie.readPacket(packet) < 0) break;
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

// Whether a decoder opens for the stream as its header gives it.
bool opensDecoder(const AVStream* stream) {
    const AVCodecParameters* parameters = stream->codecpar;
    const AVCodec* codec = ff::avcodec_find_decoder(parameters->codec_id);
    if (!codec) return false;
    AVCodecContext* decoder = ff::avcodec_alloc_context3(codec);
    const bool opened = decoder && ff::avcodec_parameters_to_context(decoder, parameters) >= 0 &&
                        ff::avcodec_open2(decoder, codec, nullptr) >= 0;
    ff::avcodec_free_context(&decoder);
    return opened;
}

// Whether the video's parameter sets, and the first of its pictures the file gives, read without a fault in their
// syntax: what a decoder is told before it decodes, read as written (FFmpeg's filter that reads the headers and
// passes the packet on as it is) and nothing decoded. That first picture is left in `first`. Only H.264 and HEVC
// are read; of any other codec, nothing is.
bool picturesRead(ff::Movie& movie, int index, AVPacket* first) {
    const AVCodecParameters* parameters = movie->streams[index]->codecpar;
    const bool ours = parameters->codec_id == AV_CODEC_ID_H264 || parameters->codec_id == AV_CODEC_ID_HEVC;
    const AVBitStreamFilter* filter = ours ? ff::av_bsf_get_by_name("trace_headers") : nullptr;
    if (!filter) return false;
    AVBSFContext* reading = nullptr;
    bool read = false;
    if (ff::av_bsf_alloc(filter, &reading) >= 0 && ff::avcodec_parameters_copy(reading->par_in, parameters) >= 0 &&
        ff::av_bsf_init(reading) >= 0) {
        for (int packets = 0; packets < 500; ++packets) {
            if (movie.readPacket(first) < 0) break;
            if (first->stream_index != index) {
                ff::av_packet_unref(first);
                continue;
            }
            AVPacket* copy = ff::av_packet_clone(first);
            read = copy && ff::av_bsf_send_packet(reading, copy) >= 0 && ff::av_bsf_receive_packet(reading, copy) >= 0;
            ff::av_packet_free(&copy);
            break;
        }
    }
    ff::av_bsf_free(&reading);
    return read;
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
    // Its samples count only when a decoder takes the track as its header describes it: a sample entry or
    // parameter sets that are damaged leave FFmpeg no picture. Opening the decoder decodes none.
    if (video >= 0 && ff::avformat_index_get_entries_count(context->streams[video]) > 0)
        answer.reading.pictures = opensDecoder(context->streams[video]);
    // Where the header alone is asked for, its word is taken only when the pictures' parameter sets and the first
    // picture read as written: a fault there, which the decoder may or may not get past, is settled by decoding
    // that picture. A recording of ours reads cleanly, and is decoded nowhere.
    if (answer.reading.pictures && depth == MovieReading::Depth::header) {
        AVPacket* first = ff::av_packet_alloc();
        if (!first || !picturesRead(movie, video, first))
            answer.reading.pictures = first && decodesFirstFrame(movie, video, first);
        ff::av_packet_free(&first);
    }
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

// Sends `bytes` on the socket, with a descriptor when `fd` is one.
bool sendOn(int socket, const void* bytes, size_t size, int fd) {
    iovec part{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent == ssize_t(size);
    }
}

// Whether this process was started as the reading process: the variable alone is not enough, a user or a parent
// may have it set, and then the program runs as it would without it and hands it on to nothing it starts.
bool startedToRead() {
    if (!std::getenv(jobVariable)) return false;
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET) return true;
    ::unsetenv(jobVariable);
    return false;
}

// In the reading process, before anything else of the program runs: its standard input is a socket on which each
// request comes as the depth in one byte with the file's descriptor, and gets one line in answer. It ends when the
// socket closes, also in the middle of a reading: a caller killed outright leaves no reading behind.
[[gnu::constructor(101)]] void answerIfAsked() {
    if (!startedToRead()) return;
    std::thread([] {
        for (;;) {
            pollfd closed{STDIN_FILENO, 0, 0};
            if (::poll(&closed, 1, -1) > 0 && (closed.revents & (POLLHUP | POLLERR | POLLNVAL))) ::_exit(0);
        }
    }).detach();
    for (;;) {
        char depth = 0;
        iovec part{&depth, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ::_exit(0);
        int fd = -1;
        if (const cmsghdr* header = CMSG_FIRSTHDR(&message);
            header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
        const Answer answer =
            fd < 0 ? Answer{}
                   : readHere(ff::descriptorPath(fd).c_str(), MovieReading::Depth(std::clamp(int(depth), 0, 2)));
        if (fd >= 0) ::close(fd);
        const MediaInfo& info = answer.reading.info;
        char line[256];
        const int length = std::snprintf(line, sizeof line, answerFormat, int(info.read), int(info.playable),
                                         int(answer.reading.pictures), info.width, info.height,
                                         double(info.framesPerSecond), info.audioTracks, answer.tag,
                                         answer.reading.trackSeconds);
        if (length <= 0 || !sendOn(STDIN_FILENO, line, size_t(length), -1)) ::_exit(1);
    }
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
    // All of the line, up to its end: a line cut short or with more in it is no answer.
    int end = -1;
    const std::string format = std::string(answerFormat, sizeof answerFormat - 2) + "%n";
    if (line.empty() || line.back() != '\n' ||
        std::sscanf(line.c_str(), format.c_str(), &read, &playable, &pictures, &info.width, &info.height,
                    &framesPerSecond, &info.audioTracks, &answer.tag, &answer.reading.trackSeconds, &end) != 9 ||
        size_t(end) + 1 != line.size())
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

// The one reading process, started with the first reading and used by one reading at a time: started again
// after one was ended. It ends by itself with the program, whose end closes its socket.
struct Reader {
    std::timed_mutex mutex;
    pid_t pid = -1;
    int socket = -1;

    bool start() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
        const Descriptor theirs{ends[1]};
        socket = ends[0];
        // Above the descriptors the process gets, so that it is not put over one of them there.
        const Descriptor given{::fcntl(theirs.fd, F_DUPFD_CLOEXEC, 10)};
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        if (given.fd < 0 || ::posix_spawn_file_actions_init(&actions) != 0) return end();
        if (::posix_spawnattr_init(&attributes) != 0) {
            ::posix_spawn_file_actions_destroy(&actions);
            return end();
        }
        ::posix_spawn_file_actions_adddup2(&actions, given.fd, STDIN_FILENO);
        // Nothing else of this process's goes with it, whether or not it was opened to close on exec.
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        // It starts with no signal blocked or handled, whatever this thread has.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string job = std::string(jobVariable) + "=1";
        std::vector<char*> environment;
        for (char** variable = environ; variable && *variable; ++variable)
            if (std::strncmp(*variable, job.c_str(), sizeof jobVariable) != 0) environment.push_back(*variable);
        environment.push_back(const_cast<char*>(job.c_str()));
        environment.push_back(nullptr);
        char name[] = "pelvane-movie-reader";
        char* const arguments[] = {name, nullptr};
        if (::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environment.data()) != 0) pid = -1;
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        return pid > 0 || end();
    }

    // Ends it at once, whatever it is doing; false.
    bool end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (socket >= 0) ::close(socket);
        pid = -1;
        socket = -1;
        return false;
    }
};

Reader& reader() {
    // Never destroyed: a reading may still run while the process ends.
    static Reader* one = new Reader;
    return *one;
}

}  // namespace

MovieReading readMovie(const std::string& path, MovieReading::Depth depth, bool stopAtQuit) {
    using Clock = std::chrono::steady_clock;
    MovieReading nothing;
    const auto stopped = [stopAtQuit] { return stopAtQuit && Shutdown::begun(); };
    if (stopped()) return nothing;
    const Descriptor file{ff::openRegularFile(path.c_str())};
    if (file.fd < 0) return nothing;
    // The quit is looked at every few milliseconds, also while another reading runs.
    constexpr auto slice = std::chrono::milliseconds(20);
    Reader& reader = pelvane::reader();
    std::unique_lock lock(reader.mutex, std::defer_lock);
    while (!lock.try_lock_for(slice))
        if (stopped()) return nothing;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ff::movieStepLimitMs);
    const char request = char(depth);
    // A reader that has ended is started again.
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (reader.pid < 0 && !reader.start()) return nothing;
        sent = sendOn(reader.socket, &request, 1, file.fd);
        if (!sent) reader.end();
    }
    if (!sent) return nothing;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (stopped() || left <= 0) break;
        pollfd ready{reader.socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::min<long long>(left, slice.count())));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        // The answer is one short line: anything longer is not one.
        char line[256];
        ssize_t got;
        do got = ::recv(reader.socket, line, sizeof line - 1, MSG_TRUNC);
        while (got < 0 && errno == EINTR);
        // Nothing: the reader ended (FFmpeg crashed on the file).
        if (got <= 0 || got >= ssize_t(sizeof line)) break;
        line[got] = 0;
        const std::optional<Answer> parsed = parse(line);
        return parsed ? parsed->reading : nothing;
    }
    reader.end();
    return nothing;
}

}  // namespace pelvane
