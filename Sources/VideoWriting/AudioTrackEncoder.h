#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace pelvane {

// One AAC track of the writer: 48 kHz, mono at 96 kbit/s or stereo at 160 kbit/s. Samples of any rate and
// channel count are converted to the track's format and laid on the file's timeline by their start sample.
class AudioTrackEncoder {
public:
    using PacketSink = std::function<void(AVPacket*)>;
    static constexpr int sampleRate = 48000;

    // Throws when the encoder cannot be opened; the writer then leaves the track out.
    explicit AudioTrackEncoder(int channels);
    ~AudioTrackEncoder();

    AudioTrackEncoder(const AudioTrackEncoder&) = delete;
    AudioTrackEncoder& operator=(const AudioTrackEncoder&) = delete;

    AVCodecContext* context() const { return context_; }

    // Adds samples whose first one belongs at `startSample` of the track (48 kHz). The first samples are
    // laid at their stamp (those before zero cut, silence before the rest); later ones follow on without a
    // gap, so jitter in the stamps never reaches the sound. Only when the recent stamps agree that the sound
    // runs early or late by more than `driftLimit` is silence inserted or samples dropped to catch up, and a
    // stamp past `gapLimit` ahead is a pause of the source, filled with silence at once.
    // Throws MediaError.
    void append(std::span<const float> interleaved, int channels, int rate, int64_t startSample,
                const PacketSink& sink);
    // Encodes what is left, up to `endSample`, and drains the encoder. Throws MediaError.
    void flush(int64_t endSample, const PacketSink& sink);

private:
    // How far the sound may drift from its stamps before it is corrected, and how many buffers' stamps the
    // drift is judged by (their median, so a few stray stamps move nothing).
    static constexpr int64_t driftLimit = sampleRate * 30 / 1000;
    static constexpr size_t driftWindow = 15;
    // A stamp this far ahead means the source stopped delivering: the gap becomes silence at once.
    static constexpr int64_t gapLimit = sampleRate / 4;

    void write(float** planes, int count, const PacketSink& sink);
    void writeSilence(int64_t count, const PacketSink& sink);
    // Moves the samples still to come later (silence) or earlier (dropped) by `samples`.
    void shift(int64_t samples, const PacketSink& sink);
    void encodeFrame(int count, const PacketSink& sink);
    void drain(const PacketSink& sink);
    void release();

    int channels_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    SwrContext* resampler_ = nullptr;
    int resamplerChannels_ = 0;
    int resamplerRate_ = 0;
    int64_t queuedSamples_ = 0;   // samples handed to the FIFO, silence included
    int64_t encodedSamples_ = 0;  // samples sent to the encoder
    bool anchored_ = false;          // whether the first samples have been laid down
    int64_t pendingDrop_ = 0;        // samples still to drop from what comes in
    std::deque<int64_t> offsets_;    // recent stamps less where their samples went
};

}  // namespace pelvane
