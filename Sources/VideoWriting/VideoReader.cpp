/*
 * Opens a movie, sets up a decoder for its first real video stream, and turns the stream's
 * pictures into BGRA at a size the caller picks. The constructor leaves the demuxer, the decoder
 * and the chosen stream index in `Impl`, which the getters and `read` share. `read` seeks, feeds
 * packets to the decoder, and passes what comes out through the time limit, the caller's filter
 * and the scaler to the sink. The static helpers build a reader of their own and answer a
 * `ReadError` with an empty optional.
 */
#include "VideoWriting/VideoReader.h"

#include "VideoWriting/FFmpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <limits>

namespace pelvane {

namespace {

constexpr const char* unreadable = "The video couldn't be read.";

// Converts with the matrix and range the stream says it was made with (swscale assumes BT.601 otherwise);
// a stream that says nothing keeps swscale's defaults.
void followColours(SwsContext* scaler, AVColorSpace space, AVColorRange range) {
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
    // The current settings are read first so that only the source side changes: the target table
    // and range, brightness, contrast and saturation go back as they came. When swscale has none
    // to give for this conversion, the scaler stays as it is.
    if (ff::sws_getColorspaceDetails(scaler, &inverse, &sourceRange, &table, &targetRange, &brightness, &contrast,
                                 &saturation) < 0)
        return;
    int matrix = SWS_CS_DEFAULT;
    switch (space) {
    case AVCOL_SPC_BT709: matrix = SWS_CS_ITU709; break;
    case AVCOL_SPC_FCC: matrix = SWS_CS_FCC; break;
    case AVCOL_SPC_SMPTE240M: matrix = SWS_CS_SMPTE240M; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: matrix = SWS_CS_BT2020; break;
    default: break;
    }
    // An unspecified range matches neither test and keeps the value the scaler already had.
    if (range == AVCOL_RANGE_JPEG) sourceRange = 1;
    if (range == AVCOL_RANGE_MPEG) sourceRange = 0;
    ff::sws_setColorspaceDetails(scaler, ff::sws_getCoefficients(matrix), sourceRange, table, targetRange, brightness, contrast,
                             saturation);
}

VideoReader::ReadError cannotRead() { return {VideoReader::ReadError::Code::cannotRead, unreadable}; }

}  // namespace

// What one reader holds open. The constructor makes it before anything can fail, so a throw
// halfway through still frees the decoder context, and a context never allocated is a null that
// FFmpeg accepts.
struct VideoReader::Impl {
    ff::Movie movie;
    AVCodecContext* codec = nullptr;
    int stream = -1;
    // A second read starts over from the beginning, so it seeks even to the start.
    bool used = false;

    ~Impl() {
        ff::avcodec_free_context(&codec);
    }
};

VideoReader::VideoReader(const std::string& path, bool stopAtQuit) : impl_(std::make_unique<Impl>()) {
    try {
        ff::load();
    } catch (const std::exception& error) {
        // The loader's own message is kept, but as a `ReadError`, the type the static helpers
        // catch.
        throw ReadError(ReadError::Code::cannotRead, error.what());
    }
    if (impl_->movie.open(path.c_str(), stopAtQuit) < 0 || impl_->movie.readStreamInfo() < 0) throw cannotRead();
    for (unsigned i = 0; i < impl_->movie->nb_streams; ++i) {
        const AVStream* s = impl_->movie->streams[i];
        // Cover art is stored as a video stream too, and would be taken for the movie if it came
        // first.
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (s->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        impl_->stream = int(i);
        break;
    }
    if (impl_->stream < 0)
        throw ReadError(ReadError::Code::noVideo, "The file has no video to make a GIF from.");
    const AVCodecParameters* parameters = impl_->movie->streams[impl_->stream]->codecpar;
    const AVCodec* decoder = ff::avcodec_find_decoder(parameters->codec_id);
    if (!decoder || parameters->width <= 0 || parameters->height <= 0) throw cannotRead();
    impl_->codec = ff::avcodec_alloc_context3(decoder);
    if (!impl_->codec || ff::avcodec_parameters_to_context(impl_->codec, parameters) < 0) throw cannotRead();
    impl_->codec->thread_count = 2;
    if (ff::avcodec_open2(impl_->codec, decoder, nullptr) < 0) throw cannotRead();
}

VideoReader::~VideoReader() = default;

int VideoReader::width() const { return impl_->movie->streams[impl_->stream]->codecpar->width; }
int VideoReader::height() const { return impl_->movie->streams[impl_->stream]->codecpar->height; }

int VideoReader::rotation() const {
    size_t size = 0;
    const uint8_t* data = ff::av_stream_get_side_data(impl_->movie->streams[impl_->stream], AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A missing or short matrix counts as no turn.
    if (!data || size < 9 * sizeof(int32_t)) return 0;
    int32_t matrix[9];
    // Copied out because the side data is a plain byte pointer, with no promise of alignment for
    // 32-bit reads.
    std::memcpy(matrix, data, sizeof matrix);
    // 16.16 fixed point; the matrix turns counter-clockwise by the angle of its first column.
    const double a = matrix[0] / 65536.0, b = matrix[1] / 65536.0, c = matrix[3] / 65536.0, d = matrix[4] / 65536.0;
    const double scaleX = std::hypot(a, c), scaleY = std::hypot(b, d);
    if (scaleX == 0 || scaleY == 0) return 0;
    // With a = 0, b = 1, c = -1, d = 0 both scales are 1 and atan2(1, 0) gives 90. With b = -1 and
    // c = 1 it gives -90, which the last line brings to 270. Angles between are rounded to the
    // nearest quarter turn, so 50 becomes 90 and 40 becomes 0.
    const double degrees = std::atan2(b / scaleY, a / scaleX) * 180 / M_PI;
    const int quarter = int(std::lround(degrees / 90)) * 90;
    return ((quarter % 360) + 360) % 360;
}

double VideoReader::duration() const {
    const AVFormatContext* f = impl_->movie.context();
    // The container counts in AV_TIME_BASE units and the stream in its own time base, so each is
    // converted by its own unit: 6000 ticks of 1/600 s are 10 s.
    if (f->duration != AV_NOPTS_VALUE && f->duration > 0) return double(f->duration) / AV_TIME_BASE;
    const AVStream* s = f->streams[impl_->stream];
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) return double(s->duration) * av_q2d(s->time_base);
    return 0;
}

double VideoReader::framesPerSecond() const {
    const AVStream* s = impl_->movie->streams[impl_->stream];
    // The average comes first; a rate with a zero in it means unknown and would also divide by
    // zero.
    for (const AVRational rate : {s->avg_frame_rate, s->r_frame_rate})
        if (rate.num > 0 && rate.den > 0) return av_q2d(rate);
    return 0;
}

double VideoReader::nominalFramesPerSecond() const {
    const AVRational rate = impl_->movie->streams[impl_->stream]->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
}

void VideoReader::read(double start, double end, int width, int height, const Sink& sink, const Wanted& wanted) {
    if (width <= 0 || height <= 0) throw cannotRead();
    AVStream* s = impl_->movie->streams[impl_->stream];
    const double unit = av_q2d(s->time_base);
    // A first read from the start needs no seek, since the demuxer already stands there. A `start`
    // that is negative, NaN or infinite means the beginning.
    if ((start > 0 && std::isfinite(start)) || impl_->used) {
        const int64_t origin = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
        // Rounded down so the target never lies after `start`: at 1/600 s, 1.501 s is 900.6 ticks
        // and becomes 900. The backward seek then lands on a key frame at or before it. Pictures
        // between that key frame and `start` are not dropped here; a caller that doesn't want them
        // refuses them by their time in `wanted` or the sink.
        const auto target = start > 0 && std::isfinite(start) ? int64_t(std::floor(start / unit)) : origin;
        // If the stream can't be sought to the target, the start of the file is tried, which only
        // means more to decode.
        if (impl_->movie.seek(impl_->stream, target, AVSEEK_FLAG_BACKWARD) < 0)
            impl_->movie.seek(-1, 0, AVSEEK_FLAG_BACKWARD);
    }
    impl_->used = true;
    // Drops pictures and references left from an earlier read, and ends the draining state its
    // final null packet put the decoder in; without this the decoder would take no more packets.
    ff::avcodec_flush_buffers(impl_->codec);

    SwsContext* scaler = nullptr;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVPacket* packet = ff::av_packet_alloc();
    AVFrame* frame = ff::av_frame_alloc();
    // swscale writes whole vectors past a row's last pixel: the picture it fills is FFmpeg's own, with the
    // row alignment and padding FFmpeg allocates for that.
    AVFrame* out = ff::av_frame_alloc();
    if (out) {
        out->format = AV_PIX_FMT_BGRA;
        out->width = width;
        out->height = height;
    }
    // The buffer can only be allocated once format and size are set. The free calls accept null,
    // so one path covers whichever allocation failed.
    if (!packet || !frame || !out || ff::av_frame_get_buffer(out, 0) < 0) {
        ff::av_frame_free(&out);
        ff::av_frame_free(&frame);
        ff::av_packet_free(&packet);
        throw cannotRead();
    }
    bool stopped = false;
    bool broken = false;

    // Empties the decoder: one packet may yield no picture or several. Any negative answer ends
    // the round, whether the decoder wants more input, is finished or met an error.
    const auto drain = [&] {
        for (;;) {
            const int got = ff::avcodec_receive_frame(impl_->codec, frame);
            if (got < 0) return;
            const int64_t pts = frame->best_effort_timestamp;
            const double time = pts == AV_NOPTS_VALUE ? std::numeric_limits<double>::quiet_NaN() : double(pts) * unit;
            // Pictures come out in presentation order, so the first at or past `end` finishes the
            // whole read and is not delivered. One without a time can't be compared and goes on to
            // `wanted` and the sink.
            if (std::isfinite(time) && time >= end) stopped = true;
            if (!stopped && (!wanted || wanted(time))) {
                SwsContext* const previous = scaler;
                // Keeps the scaler while size and format stay the same and replaces it when they
                // change mid-stream. A new one starts with swscale's default colours, so the
                // stream's are set again, as they are when only the colour tags change.
                scaler = ff::sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                              width, height, AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
                if (scaler && (scaler != previous || frame->colorspace != space || frame->color_range != range)) {
                    space = frame->colorspace;
                    range = frame->color_range;
                    followColours(scaler, space, range);
                }
                // A picture that can't be scaled in full is skipped and reading goes on. `out` is
                // reused for the next picture and freed at the end, so the sink must copy what it
                // wants to keep.
                if (scaler &&
                    ff::sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize) == height)
                    stopped = !sink(out->data[0], out->linesize[0], time);
            }
            ff::av_frame_unref(frame);
            if (stopped) return;
        }
    };

    while (!stopped && !broken) {
        const int result = impl_->movie.readPacket(packet);
        if (result == AVERROR_EOF) break;
        if (result < 0) {
            broken = true;
            break;
        }
        if (packet->stream_index == impl_->stream) {
            // A damaged packet is left out like a missing picture; the decoder carries on.
            ff::avcodec_send_packet(impl_->codec, packet);
            // Emptying the decoder after every packet leaves it room for the next one.
            drain();
        }
        ff::av_packet_unref(packet);
    }
    // At the end of the file the decoder may still hold pictures back, for reordering or in its
    // two threads; the null packet makes it give them up. Without it the last pictures would be
    // lost.
    if (!stopped && !broken) {
        ff::avcodec_send_packet(impl_->codec, nullptr);
        drain();
    }
    ff::av_frame_free(&out);
    ff::av_frame_free(&frame);
    ff::av_packet_free(&packet);
    ff::sws_freeContext(scaler);
    // Thrown only after everything is freed. The sink may already have received the pictures
    // decoded before the break.
    if (broken && !stopped) throw cannotRead();
}

std::optional<VideoReader::Playable> VideoReader::playable(const std::string& path, bool stopAtQuit) {
    try {
        ff::load();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const int fd = ff::openRegularFile(path.c_str());
    if (fd < 0) return std::nullopt;
    // Takes over the descriptor at once, so each return below closes it unless the caller gets
    // `file`.
    Playable file{ff::descriptorPath(fd), std::shared_ptr<const int>(new int(fd), [](const int* held) {
                      ::close(*held);
                      delete held;
                  })};
    if (!ff::probesAsMovie(fd)) return std::nullopt;
    try {
        // Opened only as a trial, through the descriptor's path rather than `path`, which could by
        // now name another file.
        VideoReader reader(file.path, stopAtQuit);
    } catch (const ReadError&) {
        return std::nullopt;
    }
    return file;
}

std::optional<VideoReader::Picture> VideoReader::firstPicture(const std::string& path, int maxSide, bool stopAtQuit) {
    try {
        VideoReader reader(path, stopAtQuit);
        int width = reader.width(), height = reader.height();
        // The longer side becomes `maxSide` and the other follows: 1920x1080 at 640 gives 640x360.
        // A very thin picture keeps at least one pixel, as 4000x3 at 100 would otherwise get a
        // height of 0. The limit also holds after a quarter turn, which merely swaps the sides.
        if (maxSide > 0 && std::max(width, height) > maxSide) {
            const int64_t longer = std::max(width, height);
            width = std::max(1, int(int64_t(width) * maxSide / longer));
            height = std::max(1, int(int64_t(height) * maxSide / longer));
        }
        const int turn = reader.rotation();
        std::optional<Picture> picture;
        // The sink stops the read after one picture; if none is decoded, `picture` stays empty.
        reader.read(0, std::numeric_limits<double>::infinity(), width, height,
                    [&](const uint8_t* bgra, int stride, double) {
                        picture = rotated(bgra, stride, width, height, turn);
                        return false;
                    });
        return picture;
    } catch (const ReadError&) {
        return std::nullopt;
    }
}

VideoReader::Picture VideoReader::rotated(const uint8_t* bgra, int stride, int width, int height, int degrees) {
    const bool sideways = degrees == 90 || degrees == 270;
    Picture picture{sideways ? height : width, sideways ? width : height, {}};
    picture.bgra.resize(size_t(width) * size_t(height) * 4);
    auto* out = reinterpret_cast<uint32_t*>(picture.bgra.data());
    const size_t outWidth = size_t(picture.width);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(bgra + size_t(stride) * size_t(y));
        // Copied row by row, because the source rows may be padded and the result's are not.
        if (degrees != 90 && degrees != 180 && degrees != 270) {
            std::memcpy(out + outWidth * size_t(y), row, size_t(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            size_t at = 0;
            // Pixels move as whole 32-bit words. For a 3x2 picture turned by 90 the result is 2
            // wide, and the top left pixel goes to 0 * 2 + 1 = 1, the top right. By 180 it goes to
            // 1 * 3 + 2 = 5, the last place; by 270 to 2 * 2 + 0 = 4, the bottom left.
            if (degrees == 90) at = size_t(x) * outWidth + size_t(height - 1 - y);
            else if (degrees == 180) at = size_t(height - 1 - y) * outWidth + size_t(width - 1 - x);
            else at = size_t(width - 1 - x) * outWidth + size_t(y);
            out[at] = row[x];
        }
    }
    return picture;
}

}  // namespace pelvane
