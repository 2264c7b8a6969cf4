#pragma once

#include "VideoWriting/VideoFrame.h"
#include "VideoWriting/VideoWriter.h"

#include <functional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace pelvane {

// The video half of the writer: BGRA frames converted to limited-range BT.709 yuv420p and compressed with
// libx265 or libx264 at the writer's bit rate, key-frame interval and no B-frames, so packets come out in
// presentation order.
class VideoEncoder {
public:
    using PacketSink = std::function<void(AVPacket*)>;
    // Time stamps are counted in 1/600 s.
    static constexpr int timescale = 600;

    // How many pictures a live HEVC encoder holds back: `full` looks ten pictures ahead and runs frames side
    // by side; `shallow` looks one ahead with one frame at a time, for a machine too busy to push a full
    // pipeline through in time. H.264 holds few either way.
    enum class Depth { full, shallow };

    // Throws WriterError::cannotAddInput("video") when the encoder cannot be opened with these options.
    // `threads` caps the encoder's threads; 0 takes one per core.
    explicit VideoEncoder(const VideoWriter::Options& options, int threads = 0,
                          VideoWriter::Tuning tuning = VideoWriter::Tuning::live, Depth depth = Depth::full);
    ~VideoEncoder();

    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    AVCodecContext* context() const { return context_; }

    // Converts and encodes one frame at `pts`, handing every finished packet to `sink`. A frame of another
    // size than the options is scaled; the odd last row or column of an odd-sized frame is cut, since
    // 4:2:0 needs even sizes. Throws MediaError.
    void encode(const VideoFrame& frame, int64_t pts, const PacketSink& sink);
    // Encodes the last picture given to `encode` once more, at `pts`. Throws MediaError.
    void repeat(int64_t pts, const PacketSink& sink);
    // Drains the encoder. Throws MediaError.
    void flush(const PacketSink& sink);
    // Goes on from `previous`, which is drained: its last picture becomes this one's, and the next picture,
    // even a repeat, starts the stream afresh at full quality. Throws MediaError.
    void continueFrom(const VideoEncoder& previous);
    // Whether the next picture starts the stream.
    bool startsStream() const { return startsStream_; }
    // Encodes blank pictures whose packets are thrown away until the encoder has handed back `warmPackets`
    // of them (at least `warmFrames` pictures, at most `maxFrames`), so that every stage of its pipeline,
    // the look-ahead included, has run and made and touched its memory (tens of megabytes, lazily, at a page
    // fault every 4 KiB) before the first real frame, which then starts the stream with an IDR picture.
    // Otherwise a recording's first half second runs at a fraction of the encoder's speed while the
    // look-ahead fills. Stops early once `enough` says so. Call it before the first `encode`. Returns the
    // packets handed back. Throws MediaError.
    int warmUp(int maxFrames, const std::function<bool()>& enough);
    // Packets out mean pictures have passed the look-ahead and both frame threads; and at least as many
    // pictures as every picture buffer of two frame threads takes.
    static constexpr int warmPackets = 2, warmFrames = 6;

private:
    // Hands every packet of the file to `sink`; returns how many the encoder gave, warm-up ones included.
    int drain(const PacketSink& sink);
    void release();
    void setQuantizerOffset(int offset);

    VideoWriter::Options options_;
    AVCodecContext* context_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int scalerWidth_ = 0;
    int scalerHeight_ = 0;
    bool startsStream_ = false;
    bool live_ = false;
    // Added to the real pictures' times inside the encoder, so they follow the warm-up pictures; taken off
    // every packet.
    int64_t warmUpShift_ = 0;
};

}  // namespace pelvane
