#include "VideoWriting/VideoEncoder.h"

#include "VideoWriting/YuvConversion.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "VideoWriting/FFmpeg.h"

namespace pelvane {

namespace {

struct Dictionary {
    AVDictionary* entries = nullptr;
    ~Dictionary() { ff::av_dict_free(&entries); }
    void set(const char* key, const char* value) { ff::av_dict_set(&entries, key, value, 0); }
};

}  // namespace

VideoEncoder::VideoEncoder(const VideoWriter::Options& options, int threads, VideoWriter::Tuning tuning, Depth depth)
    : options_(options) {
    const bool hevc = options.codec == VideoWriter::Codec::hevc;
    const AVCodec* codec = ff::avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    packet_ = ff::av_packet_alloc();
    picture_ = ff::av_frame_alloc();
    if (codec) context_ = ff::avcodec_alloc_context3(codec);
    const int64_t width = options.width & ~int64_t(1);
    const int64_t height = options.height & ~int64_t(1);
    if (!context_ || !packet_ || !picture_ || width < 2 || height < 2 || width > 16384 || height > 16384 ||
        options.framesPerSecond < 1 || options.framesPerSecond > 1000) {
        release();
        throw VideoWriter::WriterError::cannotAddInput("video");
    }

    context_->width = int(width);
    context_->height = int(height);
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = AVRational{1, timescale};
    context_->framerate = AVRational{int(options.framesPerSecond), 1};
    context_->bit_rate = VideoWriter::averageBitRate(options);
    context_->gop_size = int(VideoWriter::maxKeyFrameInterval(options));
    context_->max_b_frames = 0;
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The BGRA input is converted to yuv420p here, so the file says what it was converted to.
    context_->color_primaries = AVCOL_PRI_BT709;
    context_->color_trc = AVCOL_TRC_BT709;
    context_->colorspace = AVCOL_SPC_BT709;
    context_->color_range = AVCOL_RANGE_MPEG;

    // Real-time settings: no B-frames, and for H.264 no look-ahead, so a 1080p60 screen keeps up on two cores. Frame
    // threads let the encoder work while the next frame is converted.
    Dictionary settings;
    context_->thread_count = std::max(0, threads);
    const bool live = tuning == VideoWriter::Tuning::live;
    live_ = live;
    const int cores = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    if (hevc) {
        settings.set("preset", "ultrafast");
        // A look-ahead of ten frames lets the rate control spend bits where the picture changes: without it
        // a screen loses about a decibel of PSNR at the same bit rate, for a few per cent more work.
        // A shallow one looks one picture ahead: none would turn the quantiser offsets off, and with them change
        // the parameter sets.
        const bool shallow = live && depth == Depth::shallow;
        std::string parameters = !live ? "bframes=0:log-level=none"
                                 : shallow ? "bframes=0:rc-lookahead=1:frame-threads=1:log-level=none"
                                           : "bframes=0:rc-lookahead=10:log-level=none";
        // Without the encoder's own note of its settings, the headers of both depths are the same bytes.
        if (live) parameters += ":info=0";
        // Adaptive quantisation that changes nothing by itself, so a repeated picture can be given the coarsest
        // quantiser.
        if (live) parameters += ":aq-mode=1:aq-strength=0";
        // x265 sizes its own thread pool and ignores the codec context's thread count.
        if (threads > 0) parameters += ":pools=" + std::to_string(threads);
        // On a few cores, two frames side by side, each in waves of rows (WPP), keep the cores busiest: whole
        // frames alone leave a core idle while one waits on its reference, most of all behind a key frame.
        if (cores <= 4 && !shallow) parameters += ":frame-threads=" + std::to_string(std::min(cores, 2));
        // ultrafast still takes about 40 ms of one core for a busy 1080p frame. On a few cores the analysis
        // is narrowed to what pays on a screen: one merge candidate and the cheapest rate-distortion level.
        // Coding units are left free to split: with a smallest unit of 32 pixels, x265 corrupts blocks of
        // pictures whose threads are interrupted, as on a busy machine.
        if (live && cores <= 4) parameters += ":max-merge=1:rd=1:psy-rd=0";
        settings.set("x265-params", parameters.c_str());
    } else {
        context_->thread_type = FF_THREAD_FRAME;
        // Each frame thread holds a picture back, and a still screen's file is carried along by repeats that
        // push them out: x264's own choice on many cores (one and a half per core) would hold a dozen. Four
        // keep a 1080p60 screen well ahead.
        if (live && threads <= 0) context_->thread_count = std::min(cores * 3 / 2, 4);
        settings.set("preset", "ultrafast");
        if (live) {
            // ultrafast turns CABAC and the 8x8 transform off, which would make the stream Baseline; both
            // cost little and keep it High profile. Adaptive quantisation too weak to change a picture lets a
            // repeated one take the coarsest quantiser (x264 turns it off, offsets and all, at strength 0).
            settings.set("x264-params", "cabac=1:8x8dct=1:rc-lookahead=0:sync-lookahead=0:sliced-threads=0:aq-mode=1:"
                                        "aq-strength=0.0001");
            settings.set("profile", "high");
        }
    }
    // A picture sent as I is an IDR picture, one a decoder can start at.
    settings.set("forced-idr", "1");
    if (ff::avcodec_open2(context_, codec, &settings.entries) < 0) {
        release();
        throw VideoWriter::WriterError::cannotAddInput("video");
    }

    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = context_->width;
    picture_->height = context_->height;
    picture_->color_primaries = AVCOL_PRI_BT709;
    picture_->color_trc = AVCOL_TRC_BT709;
    picture_->colorspace = AVCOL_SPC_BT709;
    picture_->color_range = AVCOL_RANGE_MPEG;
    if (ff::av_frame_get_buffer(picture_, 0) < 0) {
        release();
        throw VideoWriter::WriterError::cannotAddInput("video");
    }
}

VideoEncoder::~VideoEncoder() { release(); }

void VideoEncoder::release() {
    ff::sws_freeContext(scaler_);
    scaler_ = nullptr;
    ff::av_frame_free(&picture_);
    ff::av_packet_free(&packet_);
    ff::avcodec_free_context(&context_);
}

// Every picture of a live stream carries a quantiser offset for its whole area: none for a frame, the most for a
// repeat. x265 keeps offsets only in pictures whose buffers were made with them, so all pictures have one.
void VideoEncoder::setQuantizerOffset(int offset) {
    ff::av_frame_remove_side_data(picture_, AV_FRAME_DATA_REGIONS_OF_INTEREST);
    if (!live_) return;
    AVFrameSideData* data = ff::av_frame_new_side_data(picture_, AV_FRAME_DATA_REGIONS_OF_INTEREST, sizeof(AVRegionOfInterest));
    if (!data) throw VideoWriter::MediaError(AVERROR(ENOMEM));
    auto* region = reinterpret_cast<AVRegionOfInterest*>(data->data);
    *region = AVRegionOfInterest{};
    region->self_size = sizeof(AVRegionOfInterest);
    region->right = picture_->width;
    region->bottom = picture_->height;
    region->qoffset = AVRational{offset, 1};
}

void VideoEncoder::encode(const VideoFrame& frame, int64_t pts, const PacketSink& sink) {
    if (const int error = ff::av_frame_make_writable(picture_); error < 0) throw VideoWriter::MediaError(error);
    // A frame of the expected size loses only an odd last row or column and takes the fast conversion;
    // any other size is scaled.
    if (frame.width == options_.width && frame.height == options_.height) {
        convertBgraToYuv420(frame.bgra.get(), frame.bytesPerRow, context_->width, context_->height, picture_->data,
                            picture_->linesize);
    } else {
        if (!scaler_ || frame.width != scalerWidth_ || frame.height != scalerHeight_) {
            ff::sws_freeContext(scaler_);
            scaler_ = ff::sws_getContext(frame.width, frame.height, AV_PIX_FMT_BGRA, context_->width, context_->height,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!scaler_) throw VideoWriter::MediaError(AVERROR(ENOMEM));
            ff::sws_setColorspaceDetails(scaler_, ff::sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                     ff::sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
            scalerWidth_ = frame.width;
            scalerHeight_ = frame.height;
        }
        const uint8_t* source[1] = {frame.bgra.get()};
        const int sourceStride[1] = {frame.bytesPerRow};
        ff::sws_scale(scaler_, source, sourceStride, 0, frame.height, picture_->data, picture_->linesize);
    }
    setQuantizerOffset(0);
    picture_->pts = pts + warmUpShift_;
    picture_->pict_type = startsStream_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    startsStream_ = false;
    if (const int error = ff::avcodec_send_frame(context_, picture_); error < 0) throw VideoWriter::MediaError(error);
    drain(sink);
}

void VideoEncoder::repeat(int64_t pts, const PacketSink& sink) {
    // The picture still holds the last conversion: the next `encode` copies it before writing if the encoder
    // keeps a reference to it.
    picture_->pts = pts + warmUpShift_;
    picture_->pict_type = startsStream_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // The whole picture at the coarsest quantiser: the encoder then finds nothing changed and skips every block,
    // cheaply, instead of spending bits and time refining what it showed before. A stream's first picture is
    // what those after it refer to, so it gets a frame's quality.
    setQuantizerOffset(startsStream_ ? 0 : 1);
    startsStream_ = false;
    if (const int error = ff::avcodec_send_frame(context_, picture_); error < 0) throw VideoWriter::MediaError(error);
    drain(sink);
}

void VideoEncoder::flush(const PacketSink& sink) {
    if (const int error = ff::avcodec_send_frame(context_, nullptr); error < 0 && error != AVERROR_EOF)
        throw VideoWriter::MediaError(error);
    drain(sink);
}

void VideoEncoder::continueFrom(const VideoEncoder& previous) {
    if (const int error = ff::av_frame_make_writable(picture_); error < 0) throw VideoWriter::MediaError(error);
    if (const int error = ff::av_frame_copy(picture_, previous.picture_); error < 0) throw VideoWriter::MediaError(error);
    startsStream_ = true;
}

int VideoEncoder::drain(const PacketSink& sink) {
    for (int received = 0;; ++received) {
        const int result = ff::avcodec_receive_packet(context_, packet_);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return received;
        if (result < 0) throw VideoWriter::MediaError(result);
        if (packet_->pts != AV_NOPTS_VALUE) packet_->pts -= warmUpShift_;
        if (packet_->dts != AV_NOPTS_VALUE) packet_->dts -= warmUpShift_;
        // Warm-up pictures, the only ones before zero, never reach the file.
        if (packet_->pts >= 0) sink(packet_);
        ff::av_packet_unref(packet_);
    }
}

int VideoEncoder::warmUp(int maxFrames, const std::function<bool()>& enough) {
    if (const int error = ff::av_frame_make_writable(picture_); error < 0) throw VideoWriter::MediaError(error);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? picture_->height : picture_->height / 2;
        std::memset(picture_->data[plane], plane == 0 ? 16 : 128, size_t(picture_->linesize[plane]) * size_t(rows));
    }
    const int64_t step = timescale / std::max<int64_t>(1, options_.framesPerSecond) + 1;
    // The encoder sees the real pictures follow the warm-up ones a frame interval later: its rate control
    // counts the time between pictures, and a gap would read as bits saved up for the first real ones.
    int packets = 0, sent = 0;
    setQuantizerOffset(0);
    for (; sent < maxFrames && (sent < warmFrames || packets < warmPackets) && !enough(); ++sent) {
        picture_->pts = sent * step;
        warmUpShift_ = (sent + 1) * step;
        if (const int error = ff::avcodec_send_frame(context_, picture_); error < 0) throw VideoWriter::MediaError(error);
        packets += drain([](AVPacket*) {});
    }
    // The first real picture starts the stream afresh, so no decoder ever needs a warm-up picture.
    startsStream_ = true;
    return packets;
}

}  // namespace pelvane
