/*
 * Reads a movie's facts in this process through ff::Movie, then tries to decode a picture of its
 * first video track. The open settles whether the file counts as read, the stream facts fill in
 * the tracks, and the decoding decides playable. Each reading step runs under the movie's own time
 * limit, and a stop before a picture decodes discards every fact gathered.
 */
#include "VideoWriting/MediaInfo.h"

#include "VideoWriting/FFmpeg.h"

namespace pelvane {

namespace {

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
        // Only this stream's packets count towards the 500, so interleaved sound doesn't use up
        // the tries. The unref runs after each pass, since the packet must be empty before the
        // next read.
        for (; !decoded && packets < 500; ff::av_packet_unref(packet)) {
            if (movie.readPacket(packet) < 0) break;
            if (packet->stream_index == index) {
                ++packets;
                if (ff::avcodec_send_packet(decoder, packet) >= 0 && ff::avcodec_receive_frame(decoder, frame) >= 0) decoded = true;
            }
        }
        // A null packet drains the decoder: one that holds pictures back for reordering may give
        // its first only now, as with a file of a single picture.
        if (!decoded && ff::avcodec_send_packet(decoder, nullptr) >= 0 && ff::avcodec_receive_frame(decoder, frame) >= 0)
            decoded = true;
    }
    ff::av_frame_free(&frame);
    ff::av_packet_free(&packet);
    ff::avcodec_free_context(&decoder);
    return decoded;
}

}  // namespace

MediaInfo readMediaInfo(const std::string& path, bool stopAtQuit) {
    MediaInfo info;
    try {
        ff::load();
    } catch (const std::exception&) {
        return info;
    }
    ff::Movie movie;
    if (const int error = movie.open(path.c_str(), stopAtQuit); error < 0) {
        // Contents that are no movie say so, unless they are of another kind FFmpeg knows; a file that can't be
        // read, or whose reading took too long, says nothing about them.
        info.read = (error == AVERROR_INVALIDDATA || error == AVERROR_EOF) && !ff::looksLikeAnotherFormat(path.c_str());
        return info;
    }
    // Set before the stream facts are read: a file that opens but whose facts fail without a stop
    // still counts as read, with the other defaults.
    info.read = true;
    if (movie.readStreamInfo() >= 0) {
        const AVFormatContext* context = movie.context();
        int video = -1;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVCodecParameters* p = context->streams[i]->codecpar;
            if (p->codec_type == AVMEDIA_TYPE_AUDIO) ++info.audioTracks;
            // The first video track wins; later ones are ignored, while the loop goes on to count
            // the sound tracks.
            if (p->codec_type == AVMEDIA_TYPE_VIDEO && video < 0) video = int(i);
        }
        if (video >= 0) {
            const AVStream* stream = context->streams[video];
            const uint32_t tag = stream->codecpar->codec_tag;
            if (tag) {
                info.codecTag.clear();
                // The first character sits in the lowest byte: 0x31637661 gives 61, 76, 63, 31,
                // which is "avc1". Unprintable bytes become '?'.
                for (int shift = 0; shift < 32; shift += 8) {
                    const char c = char((tag >> shift) & 0xff);
                    info.codecTag += (c >= 0x20 && c < 0x7f) ? c : '?';
                }
            }
            info.width = stream->codecpar->width;
            info.height = stream->codecpar->height;
            // The average rate is 0/0 when unknown, hence the fallback. 30000/1001 gives about
            // 29.97; a zero denominator gives 0 instead of a division by zero.
            const AVRational rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
            info.framesPerSecond = rate.den ? float(av_q2d(rate)) : 0.f;
            info.playable = decodesFirstFrame(movie, video);
        }
    }
    // Facts read only in part say nothing.
    if (!info.playable && movie.stopped()) info = MediaInfo{};
    return info;
}

}  // namespace pelvane
