#pragma once

// FFmpeg for this module: its headers, and its functions as `ff::name`, from libraries opened on first use.
// The program links none of FFmpeg's libraries: a session without videos or sounds never maps them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Platform/LazyLibrary.h"
#include "Platform/RegularFile.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace pelvane::ff {

// The libraries, whose own log goes through ours from the moment they load (routeLog).
const LazyLibrary& libraries();

// Sends what FFmpeg itself reports to our log (see FFmpegLog.h): the libraries' Configure.
void routeLog(const LazyLibrary::Find& find);

// Opens the libraries now; throws std::runtime_error when they can't be opened.
inline void load() { libraries().load(); }

// Some declarations carry attributes (malloc, alloc_size) that a function's type can't hold.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define PELVANE_FF(name) PELVANE_LAZY_FUNCTION(libraries, name)
PELVANE_FF(av_audio_fifo_alloc)
PELVANE_FF(av_audio_fifo_drain)
PELVANE_FF(av_audio_fifo_free)
PELVANE_FF(av_audio_fifo_read)
PELVANE_FF(av_audio_fifo_size)
PELVANE_FF(av_audio_fifo_write)
PELVANE_FF(av_channel_layout_copy)
PELVANE_FF(av_channel_layout_default)
PELVANE_FF(av_bsf_alloc)
PELVANE_FF(av_bsf_free)
PELVANE_FF(av_bsf_get_by_name)
PELVANE_FF(av_bsf_init)
PELVANE_FF(av_bsf_receive_packet)
PELVANE_FF(av_bsf_send_packet)
PELVANE_FF(av_codec_get_id)
PELVANE_FF(av_dict_free)
PELVANE_FF(av_dict_set)
PELVANE_FF(av_find_input_format)
PELVANE_FF(av_frame_alloc)
PELVANE_FF(av_frame_copy)
PELVANE_FF(av_frame_free)
PELVANE_FF(av_frame_get_buffer)
PELVANE_FF(av_frame_make_writable)
PELVANE_FF(av_frame_new_side_data)
PELVANE_FF(av_frame_remove_side_data)
PELVANE_FF(av_frame_unref)
PELVANE_FF(av_free)
PELVANE_FF(av_freep)
PELVANE_FF(av_interleaved_write_frame)
PELVANE_FF(av_log_format_line2)
PELVANE_FF(av_log_set_callback)
PELVANE_FF(av_malloc)
PELVANE_FF(av_packet_alloc)
PELVANE_FF(av_packet_clone)
PELVANE_FF(av_packet_free)
PELVANE_FF(av_packet_move_ref)
PELVANE_FF(av_packet_rescale_ts)
PELVANE_FF(av_packet_unref)
PELVANE_FF(av_probe_input_format2)
PELVANE_FF(av_read_frame)
PELVANE_FF(av_rescale_q)
PELVANE_FF(av_seek_frame)
PELVANE_FF(av_strerror)
PELVANE_FF(av_stream_get_side_data)
PELVANE_FF(av_write_frame)
PELVANE_FF(av_write_trailer)
PELVANE_FF(avcodec_alloc_context3)
PELVANE_FF(avcodec_find_decoder)
PELVANE_FF(avcodec_find_encoder)
PELVANE_FF(avcodec_find_encoder_by_name)
PELVANE_FF(avcodec_flush_buffers)
PELVANE_FF(avcodec_free_context)
PELVANE_FF(avcodec_open2)
PELVANE_FF(avcodec_parameters_copy)
PELVANE_FF(avcodec_parameters_from_context)
PELVANE_FF(avcodec_parameters_to_context)
PELVANE_FF(avcodec_receive_frame)
PELVANE_FF(avcodec_receive_packet)
PELVANE_FF(avcodec_send_frame)
PELVANE_FF(avcodec_send_packet)
PELVANE_FF(avformat_alloc_context)
PELVANE_FF(avformat_alloc_output_context2)
PELVANE_FF(avformat_close_input)
PELVANE_FF(avformat_find_stream_info)
PELVANE_FF(avformat_free_context)
PELVANE_FF(avformat_index_get_entries_count)
PELVANE_FF(avformat_new_stream)
PELVANE_FF(avformat_open_input)
PELVANE_FF(avformat_query_codec)
PELVANE_FF(avformat_write_header)
PELVANE_FF(avio_alloc_context)
PELVANE_FF(avio_closep)
PELVANE_FF(avio_context_free)
PELVANE_FF(avio_flush)
PELVANE_FF(avio_open)
PELVANE_FF(avio_seek)
PELVANE_FF(swr_alloc_set_opts2)
PELVANE_FF(swr_convert)
PELVANE_FF(swr_free)
PELVANE_FF(swr_get_out_samples)
PELVANE_FF(swr_init)
PELVANE_FF(sws_freeContext)
PELVANE_FF(sws_getCachedContext)
PELVANE_FF(sws_getCoefficients)
PELVANE_FF(sws_getColorspaceDetails)
PELVANE_FF(sws_getContext)
PELVANE_FF(sws_scale)
PELVANE_FF(sws_setColorspaceDetails)
#undef PELVANE_FF
#pragma GCC diagnostic pop

// How long one step of reading a movie may take: a file of ours opens in milliseconds, while a damaged one can
// keep FFmpeg's stream-facts step busy for a minute.
inline constexpr int movieStepLimitMs = 10000;

// A file of ours open as a movie, the one way this program opens a file with FFmpeg: read by the MP4 and
// QuickTime demuxer alone (never by one FFmpeg guesses from the contents, such as a playlist's), from the
// local file alone (no protocol, no reference to another file or address followed), and one step at a time
// under a time limit: the open, the stream facts, and each read or seek must end within the step limit, each
// counted from its own start, however long the whole reading takes. The deadline lives here, where every copy
// FFmpeg makes of the interrupt callback (the file's own I/O layer keeps one) looks, so a renewed deadline or
// the quit reaches every read. Once a step has been stopped, every later one is refused with AVERROR_EXIT.
// Closes the movie when it goes.
class Movie {
public:
    Movie();
    ~Movie();
    Movie(Movie&& other) noexcept;
    Movie& operator=(Movie&& other) noexcept;

    // Opens `path` (a movie already open is closed first): 0, or FFmpeg's error, AVERROR_EXIT when the open was
    // stopped. With `stopAtQuit`, the quit stops every step too.
    int open(const char* path, bool stopAtQuit = false, int stepLimitMs = movieStepLimitMs);
    // Reads the stream facts (avformat_find_stream_info) as a step of its own: FFmpeg's error, or
    // AVERROR_EXIT when the step was stopped, though FFmpeg may call such facts found.
    int readStreamInfo();
    // Reads the next packet (av_read_frame) as a step of its own: FFmpeg's result, or AVERROR_EXIT when the
    // step was stopped; the packet the demuxer makes of what it got before then is dropped, not handed out.
    int readPacket(AVPacket* packet);
    // Seeks (av_seek_frame) as a step of its own: FFmpeg's result, or AVERROR_EXIT when the step was stopped.
    int seek(int stream, int64_t timestamp, int flags);
    // Gives the next step the whole limit again, for a step taken with FFmpeg's own functions.
    void renew();
    // Whether a step has been stopped, by the limit or the quit: what FFmpeg made of the file since may be
    // partial, and says nothing about it.
    bool stopped() const;
    void close();

    AVFormatContext* context() const { return context_; }
    AVFormatContext* operator->() const { return context_; }

    struct Deadline;

private:
    AVFormatContext* context_ = nullptr;
    // Held apart, so its address stays that of every copy of the callback however the Movie moves.
    std::unique_ptr<Deadline> deadline_;
};

// Opens a local regular file for reading, without waiting on it, as RegularFile::open does: its descriptor, or
// FFmpeg's error (a FIFO, a device or a link to one is refused unopened).
int openRegularFile(const char* path);

// The name by which the file behind `fd` opens again, whatever has been put at its own name since.
std::string descriptorPath(int fd);

// Whether FFmpeg, given the file behind `fd` with no format named (as Qt's player opens what it plays), takes
// it for a movie of the MP4 family.
bool probesAsMovie(int fd);

// Whether the first bytes of the file are those of a kind of file FFmpeg knows other than a movie (a
// playlist, a sound): found from those bytes alone, no demuxer is run.
bool looksLikeAnotherFormat(const char* path);

}  // namespace pelvane::ff
