#include "VideoWriting/VideoCut.h"

#include "VideoWriting/FFmpeg.h"
#include "VideoWriting/FileOutput.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/VideoReader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <unistd.h>
#include <vector>

namespace pelvane {

namespace {

constexpr const char* cannotCut = "The video couldn't be cut.";

struct Job {
    ff::Movie in;
    AVFormatContext* out = nullptr;
    // The output goes through our own descriptor, so it is made exclusively and never through a link.
    FileOutput file;
    std::string output;
    bool keep = false;

    ~Job() {
        file.close();
        if (out) ff::avformat_free_context(out);
        if (!keep && !output.empty()) ::unlink(output.c_str());
    }
};

struct Track {
    int out = -1;          // the output stream, or -1 when the stream is left out
    int64_t start = 0;     // `start` in the stream's time base
    int64_t end = 0;       // `end` in the stream's time base
    int64_t until = 0;     // where the last kept picture ends: `end`, or the stream's end where it comes sooner
    int64_t first = AV_NOPTS_VALUE;  // the stream's first time, when it says
    bool video = false;
    bool done = false;
    // Pictures up to the first one decoded after `start`, held until the one shown at `start` is known.
    std::vector<AVPacket*> head;
    bool headDone = false;
    AVPacket* last = nullptr;  // held back until the next one, so the last kept packet can be shortened

    Track() = default;
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;
    ~Track() {
        for (AVPacket*& packet : head) ff::av_packet_free(&packet);
        ff::av_packet_free(&last);
    }
};

// A recording holds a picture only where the screen changed, so the picture shown at `start` may lie long
// before it. That picture is retimed to `start` (the cut's time 0) and shown from there until the next
// picture; the pictures it needs for decoding, from the key picture before it on, keep their times before
// 0, where the edit list hides them. A picture before the last key one up to it is of no use and is left
// out. When the stream's first picture comes only after `start` (sound ahead of it), that picture is shown
// from `start`.
void showAtStart(Track& track) {
    std::vector<AVPacket*>& head = track.head;
    if (head.empty()) return;
    std::optional<size_t> shown;
    for (size_t i = 0; i < head.size(); ++i)
        if (head[i]->pts <= track.start && (!shown || head[i]->pts > head[*shown]->pts)) shown = i;
    // Nothing on screen yet at the start: the stream's first picture is brought forward to it.
    if (!shown) {
        if (track.first == AV_NOPTS_VALUE || head[0]->pts > track.first) return;
        shown = 0;
    }
    size_t from = 0;
    for (size_t i = 0; i <= *shown; ++i)
        if (head[i]->flags & AV_PKT_FLAG_KEY) from = i;
    for (size_t i = 0; i < from; ++i) ff::av_packet_free(&head[i]);
    head.erase(head.begin(), head.begin() + std::ptrdiff_t(from));
    const size_t at = *shown - from;
    AVPacket* picture = head[at];
    if (picture->pts == track.start) return;
    // It lasts until the next picture shown, or the range's end; its own duration, counted from where it
    // began, says nothing about that.
    int64_t next = track.until;
    for (const AVPacket* other : head)
        if (other->pts > track.start && other != picture) next = std::min(next, other->pts);
    picture->duration = std::max<int64_t>(next - track.start, 1);
    if (picture->pts > track.start) {
        picture->dts = std::min(picture->dts, track.start);
    } else {
        // Decoded no later than the start, and before whatever follows it.
        int64_t dts = track.start;
        if (at + 1 < head.size()) dts = std::min(dts, head[at + 1]->dts - 1);
        picture->dts = std::max(picture->dts, dts);
    }
    picture->pts = track.start;
}

// The cut is to take the user's file's place: it must decode, show a picture from its time 0 and last the
// kept length, each within `frame` seconds.
bool showsTheRange(const std::string& path, double length, double frame) {
    if (!(std::abs(mediaDuration(path) - length) <= frame)) return false;
    try {
        VideoReader reader(path);
        std::optional<double> first;
        reader.read(0, std::numeric_limits<double>::infinity(), 16, 16, [&](const uint8_t*, int, double time) {
            first = time;
            return false;
        });
        return first && std::abs(*first) <= frame;
    } catch (const VideoReader::ReadError&) {
        return false;
    }
}

}  // namespace

void cutVideo(const std::string& input, const std::string& output, double start, double end) {
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || !(end > start)) throw VideoCutError(cannotCut);
    try {
        ff::load();
    } catch (const std::exception& error) {
        throw VideoCutError(error.what());
    }
    Job job;
    if (job.in.open(input.c_str()) < 0 || job.in.readStreamInfo() < 0) throw VideoCutError(cannotCut);

    if (ff::avformat_alloc_output_context2(&job.out, nullptr, "mp4", nullptr) < 0 || !job.out)
        throw VideoCutError(cannotCut);
    std::vector<Track> tracks(job.in->nb_streams);
    int video = -1;
    for (unsigned i = 0; i < job.in->nb_streams; ++i) {
        const AVStream* s = job.in->streams[i];
        const AVMediaType type = s->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        if (ff::avformat_query_codec(job.out->oformat, s->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) continue;
        AVStream* o = ff::avformat_new_stream(job.out, nullptr);
        if (!o || ff::avcodec_parameters_copy(o->codecpar, s->codecpar) < 0) throw VideoCutError(cannotCut);
        // The input's sample entry (hvc1, avc1, mp4a) stands when it is one MP4 knows; otherwise the muxer picks.
        if (!ff::av_codec_get_id(job.out->oformat->codec_tag, s->codecpar->codec_tag)) o->codecpar->codec_tag = 0;
        o->time_base = s->time_base;
        tracks[i].out = o->index;
        tracks[i].start = ff::av_rescale_q(llrint(start * 1e6), AVRational{1, 1000000}, s->time_base);
        tracks[i].end = ff::av_rescale_q(llrint(end * 1e6), AVRational{1, 1000000}, s->time_base);
        tracks[i].video = type == AVMEDIA_TYPE_VIDEO;
        tracks[i].until = tracks[i].end;
        tracks[i].first = s->start_time;
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
            tracks[i].until = std::min(tracks[i].end, (s->start_time != AV_NOPTS_VALUE ? s->start_time : 0) + s->duration);
        if (type == AVMEDIA_TYPE_VIDEO && video < 0) video = int(i);
    }
    if (video < 0) throw VideoCutError(cannotCut);
    // One picture interval of the source's nominal rate: how far the cut's length may stray.
    const AVRational rate = job.in->streams[video]->r_frame_rate;
    const double frame = 1 / std::clamp(rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0, 10.0, 240.0);
    // What the cut must last: the range, or up to the movie's end where the range runs past it.
    double length = end - start;
    if (job.in->duration != AV_NOPTS_VALUE && job.in->duration > 0)
        length = std::min(length, double(job.in->duration) / AV_TIME_BASE - start);

    if (job.file.open(output) < 0) throw VideoCutError(cannotCut);
    job.output = output;
    job.out->pb = job.file.io();
    if (ff::avformat_write_header(job.out, nullptr) < 0) throw VideoCutError(cannotCut);

    // From the key frame at or before the start; what lies before the picture shown at the start gets
    // negative times, which the muxer's edit list leaves unplayed.
    if (job.in.seek(video, tracks[size_t(video)].start, AVSEEK_FLAG_BACKWARD) < 0)
        job.in.seek(video, 0, AVSEEK_FLAG_BACKWARD);

    bool failed = false;
    // No packet lasts past `until`: the muxer takes the track's length from the latest packet end. The last
    // picture is shown until then, however short its own duration says it is (a still screen records few
    // pictures, and a fragmented file's durations are only the nominal frame interval).
    const auto emit = [&](Track& track, AVPacket* packet, int64_t until, bool stretch) {
        if (packet->pts + packet->duration > until || stretch)
            packet->duration = std::max<int64_t>(until - packet->pts, 1);
        AVStream* in = job.in->streams[packet->stream_index];
        packet->pts -= track.start;
        packet->dts -= track.start;
        packet->stream_index = track.out;
        ff::av_packet_rescale_ts(packet, in->time_base, job.out->streams[track.out]->time_base);
        packet->pos = -1;
        if (ff::av_interleaved_write_frame(job.out, packet) < 0) failed = true;
    };

    int open = 0;
    for (const Track& t : tracks) open += t.out >= 0;
    const auto keep = [&](Track& track, AVPacket* packet) {
        if (track.done || packet->pts >= track.end) {
            if (!track.done) {
                track.done = true;
                --open;
            }
            ff::av_packet_free(&packet);
            return;
        }
        if (track.last) {
            emit(track, track.last, track.video ? track.until : track.end, false);
            ff::av_packet_free(&track.last);
        }
        track.last = packet;
    };
    const auto releaseHead = [&](Track& track) {
        track.headDone = true;
        showAtStart(track);
        for (AVPacket* held : track.head) keep(track, held);
        track.head.clear();
    };

    AVPacket* packet = ff::av_packet_alloc();
    while (!failed && open > 0) {
        if (job.in.readPacket(packet) < 0) {
            // A read that took too long ended the loop, not the end of the range. Asked at once: the time
            // the output takes is no reading's.
            failed = job.in.stopped();
            break;
        }
        Track& track = tracks[size_t(packet->stream_index)];
        if (track.out < 0 || track.done || packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE) {
            ff::av_packet_unref(packet);
            continue;
        }
        // Sound that ends before the start is of no use; a picture before it is needed to decode the start.
        if (!track.video && packet->pts + packet->duration <= track.start) {
            ff::av_packet_unref(packet);
            continue;
        }
        AVPacket* kept = ff::av_packet_clone(packet);
        ff::av_packet_unref(packet);
        if (!kept) {
            failed = true;
            break;
        }
        if (track.video && !track.headDone) {
            track.head.push_back(kept);
            // From a picture decoded after the start on, every picture is shown after it.
            if (kept->dts > track.start) releaseHead(track);
            continue;
        }
        keep(track, kept);
    }
    ff::av_packet_free(&packet);
    for (Track& track : tracks)
        if (track.video && !track.headDone) releaseHead(track);
    for (Track& track : tracks) {
        if (!track.last) continue;
        if (!failed) emit(track, track.last, track.video ? track.until : track.end, track.video);
        ff::av_packet_free(&track.last);
    }
    if (failed || ff::av_write_trailer(job.out) < 0) throw VideoCutError(cannotCut);
    ff::avio_flush(job.file.io());
    if (job.file.io()->error < 0 || ::fsync(job.file.fd()) != 0 || job.file.close() != 0)
        throw VideoCutError(cannotCut);
    if (!showsTheRange(output, length, frame)) throw VideoCutError(cannotCut);
    job.keep = true;
}

}  // namespace pelvane
