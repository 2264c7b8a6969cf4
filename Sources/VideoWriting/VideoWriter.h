#pragma once

#include "VideoWriting/VideoFrame.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelvane {

// Writes the frames and audio of a live recording into a fragmented MP4 (fragments of at most a second), so a
// file cut off by a crash stays playable up to its last complete fragment. Encoding and muxing run on a worker
// thread behind a short queue: appending never waits for the encoder, and a frame that finds the queue full
// is dropped and counted. Every call may come from any thread.
class VideoWriter {
public:
    enum class Codec { hevc, h264 };
    static const char* rawValue(Codec codec);
    static std::optional<Codec> codecFromRawValue(std::string_view raw);

    struct Options {
        int64_t width = 0;
        int64_t height = 0;
        int64_t framesPerSecond = 0;
        Codec codec = Codec::hevc;
        bool systemAudio = false;
        bool microphone = false;
        bool operator==(const Options&) const = default;
    };

    struct Stats {
        int64_t videoFrames = 0;    // frames the encoder queue accepted
        int64_t droppedFrames = 0;  // frames offered before finish or cancel that it did not accept
        bool operator==(const Stats&) const = default;
    };

    // The writer's own failures, with their user-facing texts.
    class WriterError : public std::runtime_error {
    public:
        enum class Code { cannotAddInput, cannotStart, cannotFinish, noFrames };
        static WriterError cannotAddInput(const std::string& track);
        static WriterError cannotStart();
        static WriterError cannotFinish();
        static WriterError noFrames();
        Code code() const { return code_; }

    private:
        WriterError(Code code, const std::string& text) : std::runtime_error(text), code_(code) {}
        Code code_;
    };

    // A failure reported by the media libraries (opening or writing the file), with their text.
    class MediaError : public std::runtime_error {
    public:
        explicit MediaError(int averror);
        int averror() const { return averror_; }

    private:
        int averror_;
    };

    // How the video encoder trades quality for speed. Recordings are `live`: tuned to keep up with the screen
    // on a few cores. `stock` is the encoder's own fastest preset with only what the file needs (no B-frames),
    // to measure what the live tuning trades.
    enum class Tuning { live, stock };

    // Replaces any file at `path` (a link as a link) with a new one, 0600, opens the encoders and writes the
    // file's header. `encoderThreads` caps the video encoder's threads (0: one per core). Throws WriterError or
    // MediaError.
    VideoWriter(std::string path, Options options, int encoderThreads = 0, Tuning tuning = Tuning::live);
    // Opens the codec libraries, which otherwise load with the first writer or reader; throws
    // std::runtime_error when they can't be opened. Calling it early keeps that time out of their start.
    static void loadCodecs();
    // A writer dropped without finish or cancel closes its file at the last frame and keeps it.
    ~VideoWriter();

    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    const std::string& path() const;
    // Waits until the encoder has warmed up: until then it takes no frames off the queue, so a recording
    // that starts earlier loses its first frames. Call it off the GUI thread.
    void waitUntilReady() const;
    // Marks the frames as a live recording's, their times running with the steady clock. Then nothing waits
    // unwritten for later frames for much more than half a second: repeats of the last picture push what the
    // encoder holds into the file, fragments close on time, and the last picture is written ahead of the muxer
    // with its time on screen kept current, so a file cut off at any moment holds what was shown until about a
    // second before the cut. Without it the file follows the frames alone, as offline writing needs.
    void followLiveTime();
    // Frames accepted and not yet taken by the encoding thread; lets a caller pace its frames to the encoder.
    int queuedFrames() const;

    // Offers one frame. The first frame starts the file at its time; never blocks beyond the lock.
    void appendVideo(const VideoFrame& frame);
    // Offers interleaved float samples to the microphone or the system-audio track. Dropped before the first
    // frame, after finish or cancel, and for a track that was not asked for; never counted.
    void appendAudio(std::span<const float> interleaved, int channels, int sampleRate, double time,
                     bool fromMicrophone);

    using Completion = std::function<void(Stats stats, std::exception_ptr error)>;
    // Closes the file with its end at `endTime` (the frames' clock). Appends stop counting at once; the
    // completion runs once the file is written, on the encoding thread, with the counters or the error
    // (WriterError or MediaError). Without frames, or on a second call, it runs before finish returns.
    void finish(double endTime, Completion completion);
    // The same, waiting for the file: returns the counters or throws the error.
    Stats finish(double endTime);
    // Abandons the recording and deletes the file.
    void cancel();

    static int64_t averageBitRate(const Options& options);
    static int64_t maxKeyFrameInterval(const Options& options);
    // Frames waiting for the encoder beyond this many are dropped.
    static constexpr int queueCapacity = 4;
    // How much lower than the process's the encoding threads' priority is (a nice value): capture comes first,
    // and on a machine whose every core is busy the encoder still gets about a third of a core for each thread
    // it keeps running, so what it holds back still reaches the file in time.
    static constexpr int encoderNiceness = 4;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelvane
