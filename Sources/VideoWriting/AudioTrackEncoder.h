#pragma once

#include <cstdint>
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

    // Adds samples whose first one belongs at `startSample` of the track (48 kHz). Samples before zero are
    // cut; a gap of more than one AAC frame is filled with silence, since an MP4 track cannot show a gap.
    // Throws MediaError.
    void append(std::span<const float> interleaved, int channels, int rate, int64_t startSample,
                const PacketSink& sink);
    // Encodes what is left, up to `endSample`, and drains the encoder. Throws MediaError.
    void flush(int64_t endSample, const PacketSink& sink);

private:
    void write(float** planes, int count, const PacketSink& sink);
    void writeSilence(int64_t count, const PacketSink& sink);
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
};

}  // namespace pelvane
