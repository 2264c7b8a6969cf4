#include "VideoWriting/VideoWriter.h"

#include "Platform/Shutdown.h"
#include "VideoWriting/AudioTrackEncoder.h"
#include "VideoWriting/FileOutput.h"
#include "VideoWriting/Mp4Fragments.h"
#include "VideoWriting/VideoEncoder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "VideoWriting/FFmpeg.h"
#include "VideoWriting/FFmpegLog.h"

namespace pelvane {

namespace {

std::string errorText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ff::av_strerror(averror, text, sizeof text);
    return text;
}

// Encoding may fall behind, since frames wait in the queue, but whoever captures them must be on time:
// the encoding thread, and every thread an encoder starts from it, runs at a lower priority than the
// process (by `encoderNiceness`, as far as the system allows). Only lowering it needs no privilege.
void yieldToCapture() {
    const auto thread = id_t(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, thread, std::min(current + VideoWriter::encoderNiceness, 19));
}

// At most this many blank pictures warm the encoder up: its look-ahead and frame threads take fewer.
constexpr int warmUpFrames = 32;

using Clock = std::chrono::steady_clock;

// The encoder and the muxer hold back a count of pictures, and a screen gives a picture only when something
// changes. Once a frame the file doesn't show is this old, repeats of the last picture push what is held back
// into it; a fragment closes at the latest half a second after its first packet; and the picture the writer
// holds last is written ahead of the muxer for as long as it stays on screen. So a file cut off at any moment
// holds what was shown until a second or so before.
constexpr double lagLimit = 0.6;
// A live HEVC encoder that still holds a frame this old while frames keep coming gets too little of the machine
// to push its full pipeline through in time: what it holds is drained into the file, and a shallow one goes on.
// A still screen's picture is left to repeats, which cost the encoder little.
constexpr double restartLimit = 1.2;
constexpr auto framesKeepComing = std::chrono::milliseconds(500);
// Repeats wait for the frames to pause this long: frames that keep coming faster push the pictures through by
// themselves, and an encoder that falls behind them must not be given repeats on top. Slower frames, as from
// typing or a ticking clock, leave the encoder idle between them, and repeats fill the slots in between.
constexpr auto pauseBeforeRepeats = std::chrono::milliseconds(50);
constexpr auto fragmentLimit = std::chrono::milliseconds(500);
// A picture the file shows no later than this long is written provisionally after the file's end, and its
// duration there is brought up to the present this often while it stays on screen.
constexpr double provisionalAfter = 0.3;
constexpr double provisionalRefresh = 0.5;

struct AudioTrack {
    std::unique_ptr<AudioTrackEncoder> encoder;
    AVStream* stream = nullptr;
};

// One unit of work for the encoding thread.
struct Item {
    bool isVideo = true;
    VideoFrame frame;
    int64_t pts = 0;  // video, in 1/600 s from the first frame
    std::vector<float> samples;
    int channels = 0;
    int sampleRate = 0;
    double time = 0;  // audio, host-clock seconds
    bool fromMicrophone = false;
};

enum class Command { none, finish, cancel };

}  // namespace

const char* VideoWriter::rawValue(Codec codec) { return codec == Codec::hevc ? "hevc" : "h264"; }

std::optional<VideoWriter::Codec> VideoWriter::codecFromRawValue(std::string_view raw) {
    if (raw == "hevc") return Codec::hevc;
    if (raw == "h264") return Codec::h264;
    return std::nullopt;
}

VideoWriter::WriterError VideoWriter::WriterError::cannotAddInput(const std::string& track) {
    return WriterError(Code::cannotAddInput, "The video writer couldn't add its " + track + " track.");
}
VideoWriter::WriterError VideoWriter::WriterError::cannotStart() {
    return WriterError(Code::cannotStart, "The video writer couldn't start.");
}
VideoWriter::WriterError VideoWriter::WriterError::cannotFinish() {
    return WriterError(Code::cannotFinish, "The video couldn't be finished.");
}
VideoWriter::WriterError VideoWriter::WriterError::noFrames() {
    return WriterError(Code::noFrames, "Nothing was recorded.");
}

VideoWriter::MediaError::MediaError(int averror) : std::runtime_error(errorText(averror)), averror_(averror) {}

int64_t VideoWriter::averageBitRate(const Options& options) {
    const int64_t pixelRate = options.width * options.height * options.framesPerSecond;
    const double raw = double(pixelRate) * (options.codec == Codec::hevc ? 0.06 : 0.1);
    if (raw <= 4'000'000) return 4'000'000;
    if (raw > 40'000'000) return 40'000'000;
    return int64_t(raw);
}

int64_t VideoWriter::maxKeyFrameInterval(const Options& options) { return 2 * options.framesPerSecond; }

struct VideoWriter::Impl {
    std::string path;
    Options options;
    int encoderThreads = 0;
    Tuning tuning = Tuning::live;
    std::atomic<bool> live{false};

    // Guarded by `lock`: the state every caller sees, and the queue to the encoding thread.
    std::mutex lock;
    std::condition_variable wake;
    bool started = false;
    bool finished = false;
    bool failed = false;
    Stats stats;
    double firstTime = 0;
    int64_t lastSlot = -1;  // on the frame-rate grid from the first frame
    bool lastSlotRepeats = false;  // the last slot went to a repeat
    double lastFrameTime = 0;  // of the newest frame offered, and when it came
    Clock::time_point lastFrameArrival;
    std::deque<Item> queue;
    int queuedFrames = 0;
    Command command = Command::none;
    double endTime = 0;
    Completion completion;  // of a finish that waits for the encoding thread
    Stats finishStats;

    // Owned by the encoding thread once it runs; read by others only after joining it.
    AVFormatContext* output = nullptr;
    AVStream* videoStream = nullptr;
    std::unique_ptr<VideoEncoder> video;
    AudioTrack systemAudio;
    AudioTrack microphone;
    AVPacket* heldPacket = nullptr;  // the last video packet, written once its duration is known
    bool holding = false;
    int64_t heldPts = 0;           // its time, in 1/600 s from the first frame
    struct Picture {
        int64_t pts = 0;
        bool repeat = false;
    };
    std::deque<Picture> inEncoder;  // the pictures the encoder holds
    bool heldRepeat = false;        // the held packet is a repeat's
    bool shallow = false;           // the encoder holds few pictures, or can't be made to
    int64_t newestFramePts = -1;    // of the newest frame (not repeat) given to the encoder
    bool pushed = false;           // repeats went in since the fragment last closed
    bool pictured = false;  // a frame has gone to the encoder, so there is a picture to repeat
    std::optional<Clock::time_point> fragmentSince;  // the first write since the last fragment closed
    int64_t videoPackets = 0;
    // The held packet as a fragment of its own after the muxer's data, so that a file cut off while it is on
    // screen shows it until about then. The muxer's next write overwrites it.
    FileOutput stream;         // the muxer's output
    int file = -1;             // the file, for writing it
    int64_t muxerEnd = 0;      // where the muxer's data ends
    uint32_t muxerFragments = 0;
    int64_t provisionalAt = -1;  // where it starts, while there is one
    int64_t provisionalEnd = 0;  // where it ends, or where the last one did
    int64_t heldCount = 0;       // packets held so far
    int64_t provisionalHeld = 0;  // which of them it holds
    int64_t provisionalUntil = -1;  // the end it gives the held picture, in 1/600 s
    bool provisionalFailed = false;
    int error = 0;
    bool removed = false;
    std::promise<void> warmed;
    std::shared_future<void> ready = warmed.get_future().share();
    std::thread worker;

    ~Impl() {
        ff::av_packet_free(&heldPacket);
        closeOutput();
    }

    void closeOutput() {
        if (file >= 0) ::close(file);
        file = -1;
        if (!output) return;
        stream.close();
        output->pb = nullptr;
        ff::avformat_free_context(output);
        output = nullptr;
    }

    void open();
    void run();
    double presentTime(Clock::time_point now) const;
    std::optional<int64_t> repeatSlot(Clock::time_point now, int64_t oldest, Clock::time_point& freeAt) const;
    std::optional<int64_t> unseenFrame(std::optional<int64_t>* nextFrame = nullptr) const;
    bool fallingBehind(Clock::time_point now) const;
    void goShallow();
    void encodeRepeat(int64_t pts);
    void closeFragment();
    void writeProvisional(int64_t until);
    void followMuxer();
    void process(Item& item);
    void writeVideoPacket(AVPacket* packet);
    void writeHeld(int64_t duration);
    void writeAudioPacket(AudioTrack& track, AVPacket* packet);
    void write(AVPacket* packet);
    void close(double end);
    std::exception_ptr outcome() const;
    void stopWorker(Command how, double end);
    void removeFile();
};

void VideoWriter::Impl::open() {
    ::unlink(path.c_str());
    int result = ff::avformat_alloc_output_context2(&output, nullptr, "mp4", path.c_str());
    if (result < 0 || !output) throw MediaError(result < 0 ? result : AVERROR(ENOMEM));
    heldPacket = ff::av_packet_alloc();
    if (!heldPacket) throw MediaError(AVERROR(ENOMEM));

    video = std::make_unique<VideoEncoder>(options, encoderThreads, tuning);
    videoStream = ff::avformat_new_stream(output, nullptr);
    if (!videoStream || ff::avcodec_parameters_from_context(videoStream->codecpar, video->context()) < 0)
        throw WriterError::cannotAddInput("video");
    videoStream->time_base = video->context()->time_base;
    // FFmpeg tags HEVC in MP4 as hev1 by default; players expect hvc1.
    if (options.codec == Codec::hevc) videoStream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

    // An audio track whose encoder cannot be opened is left out, and its samples are dropped.
    for (auto [wanted, track, channels] : {std::tuple{options.systemAudio, &systemAudio, 2},
                                           std::tuple{options.microphone, &microphone, 1}}) {
        if (!wanted) continue;
        try {
            track->encoder = std::make_unique<AudioTrackEncoder>(channels);
        } catch (const std::exception&) {
            continue;
        }
        track->stream = ff::avformat_new_stream(output, nullptr);
        if (!track->stream ||
            ff::avcodec_parameters_from_context(track->stream->codecpar, track->encoder->context()) < 0) {
            track->encoder.reset();
            track->stream = nullptr;
            continue;
        }
        track->stream->time_base = track->encoder->context()->time_base;
    }

    result = stream.open(path);
    if (result < 0) throw MediaError(result);
    output->pb = stream.io();
    AVDictionary* muxing = nullptr;
    ff::av_dict_set(&muxing, "movflags", "+empty_moov+default_base_moof", 0);
    ff::av_dict_set(&muxing, "frag_duration", "1000000", 0);
    result = ff::avformat_write_header(output, &muxing);
    ff::av_dict_free(&muxing);
    if (result < 0) {
        closeOutput();
        ::unlink(path.c_str());
        throw MediaError(result);
    }
    ff::avio_flush(output->pb);
    muxerEnd = ff::avio_seek(output->pb, 0, SEEK_CUR);
    file = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0);
}

void VideoWriter::Impl::run() {
    // Frames that arrive meanwhile wait in the queue; a finish or cancel cuts it short, so that whoever
    // waits for it is not held up.
    try {
        video->warmUp(warmUpFrames, [this] {
            std::lock_guard guard(lock);
            return command != Command::none;
        });
    } catch (const MediaError& failure) {
        error = failure.averror();
        std::lock_guard failedGuard(lock);
        failed = true;
    }
    warmed.set_value();
    for (;;) {
        std::unique_lock guard(lock);
        // Between frames: a repeat or the close of a fragment may fall due.
        std::optional<int64_t> repeatPts, provisionalPts;
        bool fragmentDue = false;
        if (command == Command::none && fallingBehind(Clock::now())) {
            guard.unlock();
            goShallow();
            continue;
        }
        while (queue.empty() && command == Command::none) {
            const Clock::time_point now = Clock::now();
            std::optional<Clock::time_point> due =
                live && fragmentSince ? std::optional(*fragmentSince + fragmentLimit) : std::nullopt;
            const auto after = [now](double seconds) {
                return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            };
            if (live && pictured && !error) {
                const double present = presentTime(now);
                std::optional<int64_t> nextFrame;
                const std::optional<int64_t> unseen = unseenFrame(&nextFrame);
                if (unseen) {
                    const double behind = present - double(*unseen) / VideoEncoder::timescale;
                    Clock::time_point repeatDue = std::max(after(lagLimit - behind), lastFrameArrival + pauseBeforeRepeats);
                    if (repeatDue <= now) {
                        if (const std::optional<int64_t> slot = repeatSlot(now, *unseen, repeatDue)) {
                            lastSlot = *slot;
                            lastSlotRepeats = true;
                            const int64_t fps = options.framesPerSecond;
                            repeatPts = (*slot * VideoEncoder::timescale + fps / 2) / fps;
                            break;
                        }
                    }
                    due = due ? std::min(*due, repeatDue) : repeatDue;
                }
                // Once a push is done, what it brought closes its fragment at once.
                if (pushed && fragmentSince && (!unseen || (due && *due > now))) due = now;
                // The held picture lasts until the next frame, or as far as is known until the present.
                if (holding && !provisionalFailed) {
                    const int64_t until =
                        nextFrame ? *nextFrame : int64_t(std::floor(present * VideoEncoder::timescale));
                    const int64_t since = provisionalUntil < 0 ? heldPts : provisionalUntil;
                    const double wait = provisionalUntil < 0 ? provisionalAfter : provisionalRefresh;
                    const double stale = double(until - since) / VideoEncoder::timescale;
                    if (until > heldPts && (stale >= wait || (nextFrame && provisionalUntil >= 0 && until != provisionalUntil))) {
                        provisionalPts = until;
                        break;
                    }
                    if (!nextFrame) {
                        const Clock::time_point provisionalDue = after(wait - stale);
                        due = due ? std::min(*due, provisionalDue) : provisionalDue;
                    }
                }
            }
            if (due && *due <= now) {
                fragmentDue = true;
                pushed = false;
                break;
            }
            if (due)
                wake.wait_until(guard, *due);
            else
                wake.wait(guard);
        }
        if (command == Command::cancel) return;
        if (repeatPts || provisionalPts || fragmentDue) {
            guard.unlock();
            try {
                if (repeatPts)
                    encodeRepeat(*repeatPts);
                else if (provisionalPts)
                    writeProvisional(*provisionalPts);
                else
                    closeFragment();
            } catch (const MediaError& failure) {
                error = failure.averror();
                std::lock_guard failedGuard(lock);
                failed = true;
            }
            continue;
        }
        if (queue.empty()) {
            const double end = endTime;
            const Stats stats = finishStats;
            // The completion may release the writer, so nothing here touches it afterwards.
            const Completion done = std::move(completion);
            guard.unlock();
            close(end);
            done(stats, outcome());
            return;
        }
        Item item = std::move(queue.front());
        queue.pop_front();
        if (item.isVideo) --queuedFrames;
        // Frames that arrived before finish but lie at or past its end time are cut, as is late audio.
        const bool pastEnd = command == Command::finish && item.isVideo && !std::isnan(endTime) &&
                             item.pts >= std::llround((endTime - firstTime) * VideoEncoder::timescale);
        // While frames keep the queue busy, a provisional the muxer wrote over is put back at once: the file's
        // end must not fall back to the time of pictures the encoder held through a still stretch.
        const double present = presentTime(Clock::now());
        guard.unlock();
        if (error || pastEnd) continue;
        try {
            process(item);
            if (live && holding && provisionalAt < 0 && !provisionalFailed) {
                std::optional<int64_t> nextFrame;
                unseenFrame(&nextFrame);
                const int64_t until = nextFrame ? *nextFrame : int64_t(std::floor(present * VideoEncoder::timescale));
                if (double(until - heldPts) / VideoEncoder::timescale >= provisionalAfter) writeProvisional(until);
            }
        } catch (const MediaError& failure) {
            error = failure.averror();
            std::lock_guard failedGuard(lock);
            failed = true;
        }
    }
}

// The present on the frames' clock, in seconds from the first frame, under the lock: the frames' clock is taken to
// run with the steady clock since the newest frame came.
double VideoWriter::Impl::presentTime(Clock::time_point now) const {
    return lastFrameTime + std::chrono::duration<double>(now - lastFrameArrival).count() - firstTime;
}

// The oldest frame (not repeat) whose picture the file doesn't show yet, and in `nextFrame` the first one the
// encoder holds, where the held picture ends.
std::optional<int64_t> VideoWriter::Impl::unseenFrame(std::optional<int64_t>* nextFrame) const {
    std::optional<int64_t> next;
    for (const Picture& picture : inEncoder)
        if (!picture.repeat) {
            next = picture.pts;
            break;
        }
    if (nextFrame) *nextFrame = next;
    return holding && !heldRepeat ? std::optional(heldPts) : next;
}

// Under the lock.
bool VideoWriter::Impl::fallingBehind(Clock::time_point now) const {
    if (!live || shallow || error || !pictured || options.codec != Codec::hevc || now - lastFrameArrival > framesKeepComing)
        return false;
    const std::optional<int64_t> unseen = unseenFrame();
    return unseen && presentTime(now) - double(*unseen) / VideoEncoder::timescale >= restartLimit;
}

// Swaps the encoder for a shallow one with the same parameter sets, which goes on from the last picture given
// once the old one is drained.
void VideoWriter::Impl::goShallow() {
    shallow = true;
    std::unique_ptr<VideoEncoder> next;
    try {
        next = std::make_unique<VideoEncoder>(options, encoderThreads, tuning, VideoEncoder::Depth::shallow);
    } catch (const std::exception&) {
        return;
    }
    const AVCodecContext* now = video->context();
    const AVCodecContext* then = next->context();
    if (now->extradata_size != then->extradata_size ||
        (now->extradata_size > 0 && std::memcmp(now->extradata, then->extradata, size_t(now->extradata_size)) != 0))
        return;
    try {
        next->continueFrom(*video);
        // What the old encoder holds comes out first, at its own pace; frames that arrive meanwhile wait, or are
        // dropped, as for any encoder that falls behind.
        video->flush([this](AVPacket* packet) { writeVideoPacket(packet); });
    } catch (const MediaError& failure) {
        error = failure.averror();
        std::lock_guard failedGuard(lock);
        failed = true;
        return;
    }
    video = std::move(next);
    inEncoder.clear();
}

// The slot of a repeat, under the lock. While a frame is held, a burst of repeats pushes it out and ends at the
// newest slot it may take, so the file keeps up with the time. Once only repeats are held, each goes at the
// present: spread over the time allowed, as few as the encoder's depth a second carry the file's end along.
// `oldest` is the time of the oldest picture not yet in the file. With no slot free yet, `freeAt` says when one
// will be.
std::optional<int64_t> VideoWriter::Impl::repeatSlot(Clock::time_point now, int64_t oldest,
                                                     Clock::time_point& freeAt) const {
    const double fps = double(options.framesPerSecond);
    // A slot behind the present, so that a frame on its way keeps its place.
    const auto latest = int64_t(std::floor(presentTime(now) * fps)) - 1;
    const int64_t burst = oldest <= newestFramePts ? int64_t(inEncoder.size()) : 0;
    const int64_t slot = std::max(lastSlot + 1, latest - burst);
    if (slot <= latest) return slot;
    const double wait = double(slot + 1) / fps - presentTime(now);
    freeAt = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(wait, 0.001)));
    return std::nullopt;
}

void VideoWriter::Impl::encodeRepeat(int64_t pts) {
    // A fresh encoder's first picture brings the last frame's picture into the file.
    inEncoder.push_back({pts, !video->startsStream()});
    pushed = true;
    video->repeat(pts, [this](AVPacket* packet) { writeVideoPacket(packet); });
}

void VideoWriter::Impl::closeFragment() {
    fragmentSince.reset();
    const int result = ff::av_write_frame(output, nullptr);
    if (result < 0) throw MediaError(result);
    ff::avio_flush(output->pb);
    if (output->pb->error < 0) throw MediaError(output->pb->error);
    followMuxer();
}

// Shows the held picture until `until` (1/600 s) in a file cut off now. A failed write is taken back and not
// tried again: the muxer's own writes say whether the file can still be written.
void VideoWriter::Impl::writeProvisional(int64_t until) {
    const int64_t end = ff::av_rescale_q(until, AVRational{1, VideoEncoder::timescale}, videoStream->time_base);
    const int64_t duration = std::clamp<int64_t>(end - heldPacket->pts, 1, UINT32_MAX);
    // One that holds an earlier packet goes: the muxer has that packet now.
    if (provisionalAt >= 0 && provisionalHeld != heldCount) {
        if (fragmentSince) closeFragment();
        provisionalAt = -1;
    }
    if (provisionalAt < 0) {
        // It follows the muxer's data, none of which may wait in the muxer then.
        if (fragmentSince) closeFragment();
        if (file < 0 || videoStream->time_base.num != 1 || heldPacket->size <= 0) {
            provisionalFailed = true;
            return;
        }
        const std::vector<uint8_t> sample = Mp4Fragments::lengthPrefixed(heldPacket->data, size_t(heldPacket->size));
        if (sample.empty()) {
            provisionalFailed = true;
            return;
        }
        const std::vector<uint8_t> bytes =
            Mp4Fragments::oneSampleFragment(muxerFragments + 1, uint32_t(videoStream->index + 1),
                                            uint64_t(std::max<int64_t>(heldPacket->dts, 0)), uint32_t(duration),
                                            heldPacket->flags & AV_PKT_FLAG_KEY, sample);
        const int64_t tail = muxerEnd + int64_t(bytes.size());
        if (::pwrite(file, bytes.data(), bytes.size(), muxerEnd) != ssize_t(bytes.size())) {
            (void)::ftruncate(file, muxerEnd);
            provisionalFailed = true;
            return;
        }
        // A longer one before it leaves nothing behind.
        if (provisionalEnd > tail) (void)::ftruncate(file, tail);
        provisionalAt = muxerEnd;
        provisionalEnd = tail;
        provisionalHeld = heldCount;
        provisionalUntil = until;
        return;
    }
    const std::array<uint8_t, 4> field = Mp4Fragments::durationBytes(uint32_t(duration));
    if (::pwrite(file, field.data(), field.size(), provisionalAt + Mp4Fragments::oneSampleDurationOffset) !=
        ssize_t(field.size())) {
        (void)::ftruncate(file, provisionalAt);
        provisionalAt = -1;
        provisionalFailed = true;
        return;
    }
    provisionalUntil = until;
}

// After the muxer wrote: a provisional fragment it wrote over is gone, and what of it lay past the muxer's data
// is cut off, so the file ends with the muxer's last fragment.
void VideoWriter::Impl::followMuxer() {
    const int64_t end = ff::avio_seek(output->pb, 0, SEEK_CUR);
    if (end <= muxerEnd) return;
    muxerEnd = end;
    ++muxerFragments;
    if (end < provisionalEnd) (void)::ftruncate(file, end);
    provisionalEnd = 0;
    provisionalAt = -1;
    provisionalUntil = -1;
}

void VideoWriter::Impl::process(Item& item) {
    if (item.isVideo) {
        inEncoder.push_back({item.pts, false});
        newestFramePts = item.pts;
        pictured = true;
        video->encode(item.frame, item.pts, [this](AVPacket* packet) { writeVideoPacket(packet); });
        return;
    }
    AudioTrack& track = item.fromMicrophone ? microphone : systemAudio;
    if (!track.encoder) return;
    const int64_t start = std::llround((item.time - firstTime) * AudioTrackEncoder::sampleRate);
    track.encoder->append(item.samples, item.channels, item.sampleRate, start,
                          [this, &track](AVPacket* packet) { writeAudioPacket(track, packet); });
}

void VideoWriter::Impl::writeVideoPacket(AVPacket* packet) {
    ff::av_packet_rescale_ts(packet, video->context()->time_base, videoStream->time_base);
    // Without B-frames packets come in presentation order, one for each picture, so each one ends where the
    // next begins.
    if (holding) writeHeld(packet->pts - heldPacket->pts);
    ff::av_packet_move_ref(heldPacket, packet);
    holding = true;
    if (!inEncoder.empty()) {
        heldPts = inEncoder.front().pts;
        heldRepeat = inEncoder.front().repeat;
        inEncoder.pop_front();
    }
    ++heldCount;
    provisionalUntil = -1;
}

void VideoWriter::Impl::writeHeld(int64_t duration) {
    heldPacket->duration = std::max<int64_t>(1, duration);
    heldPacket->stream_index = videoStream->index;
    holding = false;
    ++videoPackets;
    write(heldPacket);
}

void VideoWriter::Impl::writeAudioPacket(AudioTrack& track, AVPacket* packet) {
    ff::av_packet_rescale_ts(packet, track.encoder->context()->time_base, track.stream->time_base);
    packet->stream_index = track.stream->index;
    write(packet);
}

void VideoWriter::Impl::write(AVPacket* packet) {
    const int result = ff::av_write_frame(output, packet);
    ff::av_packet_unref(packet);
    if (result < 0) throw MediaError(result);
    // The muxer hands over whole fragments; pass each to the file at once so a crash keeps it.
    ff::avio_flush(output->pb);
    if (output->pb->error < 0) throw MediaError(output->pb->error);
    followMuxer();
    const Clock::time_point now = Clock::now();
    if (!fragmentSince)
        fragmentSince = now;
    else if (live && now - *fragmentSince >= fragmentLimit)
        closeFragment();
}

void VideoWriter::Impl::close(double end) {
    if (!error) {
        try {
            video->flush([this](AVPacket* packet) { writeVideoPacket(packet); });
            if (holding) {
                // The last frame lasts until the end time; a writer closed without one gives it one frame.
                const int64_t endPts =
                    std::isnan(end) ? heldPacket->pts + ff::av_rescale_q(1, AVRational{1, int(options.framesPerSecond)},
                                                                     videoStream->time_base)
                                    : ff::av_rescale_q(std::llround((end - firstTime) * VideoEncoder::timescale),
                                                   AVRational{1, VideoEncoder::timescale}, videoStream->time_base);
                // A frame encoded before the end time was known can lie past it; it is cut unless it is the
                // only one.
                if (heldPacket->pts < endPts || videoPackets == 0) {
                    writeHeld(endPts - heldPacket->pts);
                } else {
                    ff::av_packet_unref(heldPacket);
                    holding = false;
                }
            }
            const double seconds = std::isnan(end) ? 1e12 : end - firstTime;
            const int64_t endSample = std::llround(seconds * AudioTrackEncoder::sampleRate);
            for (AudioTrack* track : {&systemAudio, &microphone}) {
                if (!track->encoder) continue;
                track->encoder->flush(endSample, [this, track](AVPacket* packet) { writeAudioPacket(*track, packet); });
            }
            const int result = ff::av_write_trailer(output);
            if (result < 0) error = result;
            ff::avio_flush(output->pb);
            followMuxer();
        } catch (const MediaError& failure) {
            error = failure.averror();
        }
    }
    const int result = stream.close();
    output->pb = nullptr;
    if (result < 0 && !error) error = result;
}

std::exception_ptr VideoWriter::Impl::outcome() const {
    if (error) return std::make_exception_ptr(MediaError(error));
    if (videoPackets == 0) return std::make_exception_ptr(WriterError::cannotFinish());
    return nullptr;
}

void VideoWriter::Impl::removeFile() {
    closeOutput();
    if (!removed) ::unlink(path.c_str());
    removed = true;
}

void VideoWriter::Impl::stopWorker(Command how, double end) {
    {
        std::lock_guard guard(lock);
        command = how;
        endTime = end;
        if (how == Command::cancel) {
            queue.clear();
            queuedFrames = 0;
        }
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
}

void VideoWriter::loadCodecs() { ff::load(); }

VideoWriter::VideoWriter(std::string path, Options options, int encoderThreads, Tuning tuning)
    : impl_(std::make_unique<Impl>()) {
    loadCodecs();
    // The writer reports failures only by throwing; the libraries' own messages go to the log.
    routeFFmpegLog();
    impl_->path = std::move(path);
    impl_->options = options;
    impl_->encoderThreads = encoderThreads;
    impl_->tuning = tuning;
    // The encoders are opened on the encoding thread, after it has lowered its priority, so that the threads
    // they start take that priority too.
    std::promise<void> opening;
    std::future<void> opened = opening.get_future();
    impl_->worker = std::thread([impl = impl_.get(), &opening] {
        // The quit waits for the encoding thread, or ends the process without exit handlers if it can't.
        const Shutdown::Running counted;
        yieldToCapture();
        try {
            impl->open();
        } catch (...) {
            opening.set_exception(std::current_exception());
            return;
        }
        opening.set_value();
        impl->run();
    });
    try {
        opened.get();
    } catch (...) {
        impl_->worker.join();
        throw;
    }
}

VideoWriter::~VideoWriter() {
    bool keep;
    {
        std::lock_guard guard(impl_->lock);
        if (!impl_->finished) {
            impl_->finished = true;
            impl_->command = impl_->started ? Command::finish : Command::cancel;
            impl_->endTime = NAN;
            impl_->completion = [](Stats, std::exception_ptr) {};
        }
        keep = impl_->command == Command::finish;
    }
    impl_->wake.notify_all();
    if (impl_->worker.joinable()) {
        // A finish completion that drops the last reference runs on the encoding thread, which has nothing
        // left to do then.
        if (impl_->worker.get_id() == std::this_thread::get_id())
            impl_->worker.detach();
        else
            impl_->worker.join();
    }
    if (!keep) impl_->removeFile();
}

const std::string& VideoWriter::path() const { return impl_->path; }

void VideoWriter::waitUntilReady() const { impl_->ready.wait(); }

void VideoWriter::followLiveTime() {
    impl_->live = true;
    impl_->wake.notify_all();
}

int VideoWriter::queuedFrames() const {
    std::lock_guard guard(impl_->lock);
    return impl_->queuedFrames;
}

void VideoWriter::appendVideo(const VideoFrame& frame) {
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->finished) return;
        const bool usable = frame.bgra && frame.width > 0 && frame.height > 0 &&
                            frame.bytesPerRow >= frame.width * 4 && std::isfinite(frame.time);
        const bool first = !impl_->started && usable;
        if (first) {
            impl_->started = true;
            impl_->firstTime = frame.time;
        }
        if (usable && (first || frame.time > impl_->lastFrameTime)) {
            impl_->lastFrameTime = frame.time;
            impl_->lastFrameArrival = Clock::now();
        }
        // Frames go on a grid of the frame rate, so none is shown for less than a frame interval: a frame
        // that rounds onto the last one's slot takes the next slot if it came after it, and is dropped
        // otherwise. A frame thus moves later by less than one interval.
        int64_t slot = -1;
        if (impl_->started) {
            const double position = (frame.time - impl_->firstTime) * double(impl_->options.framesPerSecond);
            slot = std::llround(position);
            // Repeats fill the time between frames, so a frame that comes late onto theirs takes the next slot.
            if (slot <= impl_->lastSlot)
                slot = position > double(impl_->lastSlot) || impl_->lastSlotRepeats ? impl_->lastSlot + 1 : -1;
        }
        if (!usable || impl_->failed || impl_->queuedFrames >= queueCapacity || slot < 0) {
            ++impl_->stats.droppedFrames;
            return;
        }
        impl_->lastSlot = slot;
        impl_->lastSlotRepeats = false;
        const int64_t fps = impl_->options.framesPerSecond;
        const int64_t pts = (slot * VideoEncoder::timescale + fps / 2) / fps;
        ++impl_->stats.videoFrames;
        ++impl_->queuedFrames;
        Item item;
        item.frame = frame;
        item.pts = pts;
        impl_->queue.push_back(std::move(item));
    }
    impl_->wake.notify_one();
}

void VideoWriter::appendAudio(std::span<const float> interleaved, int channels, int sampleRate, double time,
                              bool fromMicrophone) {
    {
        std::lock_guard guard(impl_->lock);
        if (!impl_->started || impl_->finished || impl_->failed) return;
        const AudioTrack& track = fromMicrophone ? impl_->microphone : impl_->systemAudio;
        if (!track.encoder || channels < 1 || sampleRate < 1 || !std::isfinite(time)) return;
        Item item;
        item.isVideo = false;
        item.samples.assign(interleaved.begin(), interleaved.end());
        item.channels = channels;
        item.sampleRate = sampleRate;
        item.time = time;
        item.fromMicrophone = fromMicrophone;
        impl_->queue.push_back(std::move(item));
    }
    impl_->wake.notify_one();
}

void VideoWriter::finish(double endTime, Completion completion) {
    enum class Path { again, empty, encoding } path;
    Stats stats;
    {
        std::lock_guard guard(impl_->lock);
        stats = impl_->stats;
        if (impl_->finished) {
            path = Path::again;
        } else {
            impl_->finished = true;
            path = impl_->started ? Path::encoding : Path::empty;
            impl_->command = impl_->started ? Command::finish : Command::cancel;
            impl_->endTime = endTime;
            if (impl_->started) {
                impl_->finishStats = stats;
                impl_->completion = std::move(completion);
            }
        }
    }
    if (path == Path::again) {
        completion(stats, nullptr);
        return;
    }
    impl_->wake.notify_all();
    if (path == Path::empty) {
        impl_->worker.join();
        impl_->removeFile();
        completion(stats, std::make_exception_ptr(WriterError::noFrames()));
    }
}

VideoWriter::Stats VideoWriter::finish(double endTime) {
    std::promise<Stats> result;
    finish(endTime, [&result](Stats stats, std::exception_ptr error) {
        if (error)
            result.set_exception(error);
        else
            result.set_value(stats);
    });
    return result.get_future().get();
}

void VideoWriter::cancel() {
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->finished) return;
        impl_->finished = true;
    }
    impl_->stopWorker(Command::cancel, 0);
    impl_->removeFile();
}

}  // namespace pelvane
