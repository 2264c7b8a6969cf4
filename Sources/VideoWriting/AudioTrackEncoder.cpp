/*
 * Turns stamped float samples into AAC packets. `append` resamples them, decides from their stamp
 * what to skip or pad, and queues the rest in a FIFO; each full frame there is encoded, and
 * finished packets go straight to the sink. `queuedSamples_` less `pendingDrop_` is the track
 * position where the next incoming sample lands, and the timing corrections work by moving it.
 * `flush` comes last, since the encoder takes no more samples after it.
 */
#include "VideoWriting/AudioTrackEncoder.h"

#include "VideoWriting/VideoWriter.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "VideoWriting/FFmpeg.h"

namespace pelvane {

namespace {

constexpr int frameSize = 1024;

// FFmpeg reports errors as negative numbers; zero and positive results, such as sample counts,
// pass.
void check(int result) {
    if (result < 0) throw VideoWriter::MediaError(result);
}

}  // namespace

AudioTrackEncoder::AudioTrackEncoder(int channels) : channels_(channels) {
    const AVCodec* codec = ff::avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec) context_ = ff::avcodec_alloc_context3(codec);
    frame_ = ff::av_frame_alloc();
    packet_ = ff::av_packet_alloc();
    fifo_ = ff::av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4 * frameSize);
    if (!context_ || !frame_ || !packet_ || !fifo_) {
        // The destructor does not run when a constructor throws, so what was allocated is freed by
        // hand here and below.
        release();
        throw std::runtime_error("no AAC encoder");
    }
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = sampleRate;
    ff::av_channel_layout_default(&context_->ch_layout, channels);
    context_->bit_rate = channels == 1 ? 96000 : 160000;
    context_->time_base = AVRational{1, sampleRate};
    // Puts the codec configuration in the context's extradata rather than in the packets.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The frame buffer and the encoding loop count on 1024 samples a frame, so an encoder with
    // another size is refused.
    if (ff::avcodec_open2(context_, codec, nullptr) < 0 || context_->frame_size != frameSize) {
        release();
        throw std::runtime_error("the AAC encoder cannot be opened");
    }
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = sampleRate;
    frame_->nb_samples = frameSize;
    // The buffer is sized from the format, sample count and channel layout, which must therefore
    // be set first.
    if (ff::av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 || ff::av_frame_get_buffer(frame_, 0) < 0) {
        release();
        throw std::runtime_error("the AAC encoder cannot be opened");
    }
}

AudioTrackEncoder::~AudioTrackEncoder() { release(); }

void AudioTrackEncoder::release() {
    ff::swr_free(&resampler_);
    if (fifo_) ff::av_audio_fifo_free(fifo_);
    // Freeing the FIFO leaves the pointer as it was, unlike the other calls, which clear theirs.
    fifo_ = nullptr;
    ff::av_packet_free(&packet_);
    ff::av_frame_free(&frame_);
    ff::avcodec_free_context(&context_);
}

void AudioTrackEncoder::append(std::span<const float> interleaved, int channels, int rate, int64_t startSample,
                               const PacketSink& sink) {
    if (channels < 1 || rate < 1 || interleaved.size() < size_t(channels)) return;
    // The resampler is kept between calls because it carries samples over from one buffer to the
    // next; only a new input format rebuilds it.
    if (!resampler_ || channels != resamplerChannels_ || rate != resamplerRate_) {
        ff::swr_free(&resampler_);
        AVChannelLayout in;
        ff::av_channel_layout_default(&in, channels);
        check(ff::swr_alloc_set_opts2(&resampler_, &context_->ch_layout, AV_SAMPLE_FMT_FLTP, sampleRate, &in,
                                  AV_SAMPLE_FMT_FLT, rate, 0, nullptr));
        check(ff::swr_init(resampler_));
        resamplerChannels_ = channels;
        resamplerRate_ = rate;
    }
    const int inCount = int(interleaved.size() / size_t(channels));
    const int capacity = ff::swr_get_out_samples(resampler_, inCount);
    // An error must be caught before it is used as a size. Otherwise this is an upper bound, and
    // `converted` may be smaller.
    check(capacity);
    std::vector<std::vector<float>> planes(size_t(channels_), std::vector<float>(size_t(capacity), 0.0f));
    std::vector<float*> out;
    for (auto& plane : planes) out.push_back(plane.data());
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(interleaved.data())};
    const int converted =
        ff::swr_convert(resampler_, reinterpret_cast<uint8_t**>(out.data()), capacity, in, inCount);
    check(converted);

    // The encoder's priming delays decoded audio by initial_padding samples. Feeding each sample that much
    // earlier, and stamping packets that much later, keeps the track in step with the video without the
    // negative time stamps that would shift the whole file.
    startSample -= context_->initial_padding;
    int64_t skip = 0;
    if (!anchored_) {
        // A buffer that ends before the track begins is discarded, and the next one is tried as
        // the first. One at -300 with 960 samples loses 300 and has 660 written.
        if (startSample + converted <= 0) return;
        anchored_ = true;
        if (startSample < 0) skip = -startSample;
        else writeSilence(startSample, sink);
    } else {
        // Where these samples go: right after the last ones, less what is still to be dropped.
        const int64_t offset = startSample - (queuedSamples_ - pendingDrop_);
        // With 48000 samples queued and none to drop, a stamp of 49500 gives 1500: over the drift
        // limit of 1440, but far below the gap limit of 12000.
        if (offset > gapLimit) {
            // The source stopped for a while: what it says it missed is silence.
            shift(offset, sink);
            // The old offsets were measured against the position before the gap and would distort
            // the median.
            offsets_.clear();
        } else {
            offsets_.push_back(offset);
            if (offsets_.size() > driftWindow) offsets_.pop_front();
            if (offsets_.size() == driftWindow) {
                std::vector<int64_t> sorted(offsets_.begin(), offsets_.end());
                // Only the middle element has to be in place: the eighth of 15, so up to seven
                // stray stamps on one side cannot decide the result.
                std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(driftWindow / 2), sorted.end());
                const int64_t drift = sorted[driftWindow / 2];
                if (std::abs(drift) > driftLimit) {
                    shift(drift, sink);
                    // The shift moved the landing position by `drift`, so the stored offsets are
                    // restated against the new one; otherwise the same drift would be corrected
                    // again on the next buffer.
                    for (int64_t& o : offsets_) o -= drift;
                }
            }
        }
        // A drop larger than this buffer carries on into the following ones.
        skip = std::min<int64_t>(pendingDrop_, converted);
        pendingDrop_ -= skip;
    }
    if (converted > skip) {
        for (float*& plane : out) plane += skip;
        write(out.data(), int(converted - skip), sink);
    }
}

void AudioTrackEncoder::shift(int64_t samples, const PacketSink& sink) {
    if (samples > 0) {
        // Silence first cancels samples still due to be dropped: with 500 pending, a shift of 2000
        // inserts 1500 and leaves none. Either way the landing position moves by exactly
        // `samples`.
        const int64_t inserted = std::max<int64_t>(0, samples - pendingDrop_);
        pendingDrop_ = std::max<int64_t>(0, pendingDrop_ - samples);
        writeSilence(inserted, sink);
    } else {
        pendingDrop_ -= samples;
    }
}

void AudioTrackEncoder::write(float** planes, int count, const PacketSink& sink) {
    check(ff::av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), count));
    // Counted before encoding; afterwards less than one full frame stays in the FIFO.
    queuedSamples_ += count;
    while (ff::av_audio_fifo_size(fifo_) >= frameSize) encodeFrame(frameSize, sink);
}

void AudioTrackEncoder::writeSilence(int64_t count, const PacketSink& sink) {
    std::vector<std::vector<float>> planes(size_t(channels_), std::vector<float>(frameSize, 0.0f));
    std::vector<float*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    // Works in frame-sized pieces, so a long pause needs no large buffer: 2500 samples go as 1024,
    // 1024 and 452. A count of zero writes nothing.
    while (count > 0) {
        const int chunk = int(std::min<int64_t>(count, frameSize));
        write(pointers.data(), chunk, sink);
        count -= chunk;
    }
}

void AudioTrackEncoder::encodeFrame(int count, const PacketSink& sink) {
    // Back to full size first, as the encoder may still hold the last buffer and the replacement
    // made below is sized from this count.
    frame_->nb_samples = frameSize;
    check(ff::av_frame_make_writable(frame_));
    const int read = ff::av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), count);
    check(read);
    frame_->nb_samples = read;
    // The time base is one sample, so the running sample count is the time stamp.
    frame_->pts = encodedSamples_;
    encodedSamples_ += read;
    check(ff::avcodec_send_frame(context_, frame_));
    drain(sink);
}

void AudioTrackEncoder::flush(int64_t endSample, const PacketSink& sink) {
    // Audio past the end of the recording is cut, as the video track ends there.
    const int64_t allowed = std::max<int64_t>(0, endSample - context_->initial_padding - encodedSamples_);
    const int available = ff::av_audio_fifo_size(fifo_);
    if (available > allowed) ff::av_audio_fifo_drain(fifo_, int(available - allowed));
    while (ff::av_audio_fifo_size(fifo_) > 0) encodeFrame(std::min(frameSize, ff::av_audio_fifo_size(fifo_)), sink);
    // A null frame tells the encoder that the input has ended, so that it gives out the packets it
    // was holding back.
    const int result = ff::avcodec_send_frame(context_, nullptr);
    if (result < 0 && result != AVERROR_EOF) check(result);
    drain(sink);
}

void AudioTrackEncoder::drain(const PacketSink& sink) {
    for (;;) {
        const int result = ff::avcodec_receive_packet(context_, packet_);
        // EAGAIN means the encoder wants more input, EOF that it has been emptied after the null
        // frame.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        check(result);
        // Undoes the earlier placement made in `append`: with a padding of 1024, sound stamped
        // 4800 is queued at 3776 and its time comes out as 4800 again.
        packet_->pts += context_->initial_padding;
        packet_->dts += context_->initial_padding;
        sink(packet_);
        // The packet is reused, so a sink that needs the data after it returns must take its own
        // reference.
        ff::av_packet_unref(packet_);
    }
}

}  // namespace pelvane
