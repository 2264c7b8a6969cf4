/*
 * Makes video files for tests and measures what is in them. probeMedia and audioTimeline decode
 * through FFmpeg, while the box functions read only the MP4 structure, which also works on a file
 * still being written. makeFrame and makeTone compute pictures and sound from their arguments
 * alone; writeStillRecording and writeInterruptedRecording feed them to a VideoWriter, and
 * writeMovie to FFmpeg's own encoders. The functions share no state between calls, so the files on
 * disk are what links a writer to a later measurement.
 */
#include "MediaProbe.h"
#include "VideoWriting/Mp4Fragments.h"

#include <cstring>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace pelvane::test {

// The pointer leads into this Probe's own streams: it holds only while the Probe lives and
// `streams` is unchanged. The same goes for those from audio().
const ProbedStream* Probe::video() const {
    for (const auto& stream : streams)
        if (stream.type == "video") return &stream;
    return nullptr;
}

std::vector<const ProbedStream*> Probe::audio() const {
    std::vector<const ProbedStream*> found;
    for (const auto& stream : streams)
        if (stream.type == "audio") found.push_back(&stream);
    return found;
}

namespace {

// The running totals of one stream, kept at the same index as its entry in probe.streams.
struct Decoding {
    AVCodecContext* decoder = nullptr;
    AVRational timeBase{};
    // The two limits start at opposite extremes, so the first packet replaces both. A stream
    // without packets keeps endPts below firstPts, which probeMedia takes as no length.
    int64_t firstPts = std::numeric_limits<int64_t>::max();
    int64_t endPts = std::numeric_limits<int64_t>::min();
    double sumSquares = 0;
    int64_t samples = 0;
    int64_t crossings = 0;
    float previous = 0;
    bool keepPictures = false;
};

// Takes every frame the decoder has ready. The loop ends on any negative result, be it a wish for
// more input, the end of the stream or an error. It runs after each packet and once more after the
// flush.
void receive(Decoding& decoding, ProbedStream& stream, AVFrame* frame) {
    while (avcodec_receive_frame(decoding.decoder, frame) >= 0) {
        if (stream.type == "video") {
            ++stream.decodedFrames;
            if (decoding.keepPictures) {
                // Rows are copied one by one because linesize may include padding; the copy has
                // none. Only the first plane is kept, one byte for each pixel.
                std::vector<uint8_t> luma(size_t(frame->width) * frame->height);
                for (int y = 0; y < frame->height; ++y)
                    std::memcpy(luma.data() + size_t(y) * frame->width, frame->data[0] + size_t(y) * frame->linesize[0],
                                size_t(frame->width));
                stream.pictures.push_back(std::move(luma));
            }
        } else {
            // The samples are read as floats, as FFmpeg's AAC decoder gives them, one plane for
            // each channel; only the first channel is measured.
            const auto* first = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                // Added before the quiet samples are skipped, so the rms covers the silence too.
                decoding.sumSquares += double(first[i]) * first[i];
                // Hysteresis, so the encoder's near-silent priming adds no crossings.
                if (std::abs(first[i]) < 0.05f) continue;
                // The samples 0.1, 0.02, -0.1 make one crossing: the middle one is skipped and
                // `previous` stays 0.1. A 440 Hz tone gives about 880 a second.
                if ((first[i] > 0) != (decoding.previous > 0)) ++decoding.crossings;
                decoding.previous = first[i];
            }
            // Counted for one channel, so samples divided by the sample rate is a time, whatever
            // the number of channels.
            decoding.samples += frame->nb_samples;
            stream.decodedFrames += frame->nb_samples;
        }
        av_frame_unref(frame);
    }
}

}  // namespace

// Reads the whole file once, packet by packet, and feeds each stream's decoder as its packets
// come. When the file can't be opened or its streams can't be found, the Probe comes back without
// `opened` being set and without streams.
Probe probeMedia(const std::string& path, bool keepPictures) {
    Probe probe;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return probe;
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return probe;
    }
    probe.opened = true;
    std::vector<Decoding> decodings(format->nb_streams);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* parameters = format->streams[i]->codecpar;
        ProbedStream stream;
        // There are only two kinds here: a stream that isn't video is listed as audio. Each stream
        // gets an entry, so packet->stream_index fits probe.streams directly.
        stream.type = parameters->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
        stream.codec = avcodec_get_name(parameters->codec_id);
        const uint32_t tag = parameters->codec_tag;
        // The tag's first letter is in its lowest byte: 0x31637661 gives "avc1".
        for (int b = 0; b < 4; ++b) stream.tag.push_back(char((tag >> (8 * b)) & 0xff));
        stream.profile = parameters->profile;
        stream.width = parameters->width;
        stream.height = parameters->height;
        stream.channels = parameters->ch_layout.nb_channels;
        stream.sampleRate = parameters->sample_rate;
        probe.streams.push_back(stream);
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        decodings[i].timeBase = format->streams[i]->time_base;
        decodings[i].keepPictures = keepPictures;
        decodings[i].decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decodings[i].decoder, parameters);
        avcodec_open2(decodings[i].decoder, codec, nullptr);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(format, packet) >= 0) {
        Decoding& decoding = decodings[size_t(packet->stream_index)];
        // Packets come in decoding order, which can differ from the order of showing, so both ends
        // are searched for rather than taken from the first and last packet.
        decoding.firstPts = std::min(decoding.firstPts, packet->pts);
        decoding.endPts = std::max(decoding.endPts, packet->pts + packet->duration);
        // Noted before decoding, so a packet that the decoder refuses still has its time here. The
        // times are in file order and need not rise.
        probe.streams[size_t(packet->stream_index)].packetTimes.push_back(double(packet->pts) *
                                                                           av_q2d(decoding.timeBase));
        if (avcodec_send_packet(decoding.decoder, packet) >= 0)
            receive(decoding, probe.streams[size_t(packet->stream_index)], frame);
        av_packet_unref(packet);
    }
    for (size_t i = 0; i < decodings.size(); ++i) {
        Decoding& decoding = decodings[i];
        ProbedStream& stream = probe.streams[i];
        // A null packet tells the decoder that no more will come, so it hands out the frames it
        // still holds back. Without it the last frames would be missing from the counts.
        avcodec_send_packet(decoding.decoder, nullptr);
        receive(decoding, stream, frame);
        // The demuxer guesses the last packet's duration from the frame rate; the track's own length is exact.
        const int64_t trackLength = format->streams[i]->duration;
        // Without a track length, the span of the packets' times stands in for it.
        if (trackLength != AV_NOPTS_VALUE && trackLength > 0)
            stream.duration = double(trackLength) * av_q2d(decoding.timeBase);
        else if (decoding.endPts > decoding.firstPts)
            stream.duration = double(decoding.endPts - decoding.firstPts) * av_q2d(decoding.timeBase);
        // Stays 0 for video and for sound that gave no frames, which also keeps the divisions
        // below from dividing by zero.
        if (decoding.samples > 0) {
            stream.rms = std::sqrt(decoding.sumSquares / double(decoding.samples));
            stream.zeroCrossingsPerSecond =
                double(decoding.crossings) * stream.sampleRate / double(decoding.samples);
        }
        avcodec_free_context(&decoding.decoder);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return probe;
}

// Lists the box types by reading the headers and seeking over the contents. A last box that is cut
// short is still listed, since the seek goes past the end and only the next read fails; wholeBoxes
// leaves such a box out.
std::vector<std::string> topLevelBoxes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> boxes;
    for (;;) {
        unsigned char header[16];
        if (!file.read(reinterpret_cast<char*>(header), 8)) break;
        uint64_t size = (uint64_t(header[0]) << 24) | (uint64_t(header[1]) << 16) | (uint64_t(header[2]) << 8) |
                        header[3];
        uint64_t headerSize = 8;
        // A size of 1 means that the real size follows the type as 64 bits, which makes the header
        // 16 bytes long.
        if (size == 1) {
            if (!file.read(reinterpret_cast<char*>(header + 8), 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
            headerSize = 16;
        }
        boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // A size of 0 means that the box runs to the end of the file, so it is the last. Going on
        // would also make the subtraction below wrap around.
        if (size < headerSize) break;
        file.seekg(std::streamoff(size - headerSize), std::ios::cur);
    }
    return boxes;
}

// Stops at the first box that isn't there to its last byte, so the result describes the usable
// front part of a file still growing. `start` is the box's header and `end` the byte after the
// box, both counted from the start of `bytes`.
std::vector<BoxSpan> wholeBoxes(const std::string& bytes) {
    std::vector<BoxSpan> boxes;
    size_t offset = 0;
    while (offset + 8 <= bytes.size()) {
        const auto byte = [&](size_t i) { return uint64_t(uint8_t(bytes[offset + i])); };
        const uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        // Sizes 0 and 1, which have special meanings, end the list too. The space left is found by
        // subtraction, which can't wrap here because offset + 8 fits.
        if (size < 8 || size > bytes.size() - offset) break;
        boxes.push_back({bytes.substr(offset + 4, 4), offset, offset + size_t(size)});
        offset += size_t(size);
    }
    return boxes;
}

// Reads a big-endian number: 00 00 01 2c gives 300. The caller makes sure that four bytes are
// there.
uint32_t get32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Without the cast a byte of 0x80 or more could be negative as a char and would set all the
    // higher bits.
    for (int i = 0; i < 4; ++i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

// The reverse of get32, in place: the string keeps its length, so the boxes after it stay where
// they are.
void set32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char(value >> (24 - 8 * i));
}

// A file that can't be opened gives an empty string, just like an empty file.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Opens the file anew at each call, and the size read here bounds the scan even if a writer
// appends meanwhile. A missing file and one that the scan finds nothing in both count as 0
// seconds.
double wholeSeconds(const std::string& path, bool pictures) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat status {};
    const auto found = ::fstat(fd, &status) == 0 ? Mp4Fragments::scan(fd, status.st_size) : std::nullopt;
    ::close(fd);
    return found ? (pictures ? found->pictureSeconds : found->seconds) : 0;
}

// The file need not exist yet, as it counts as 0 seconds until then. It is looked at once at
// least, before any sleep.
bool waitForWholeSeconds(const std::string& path, double seconds, bool pictures) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do {
        if (wholeSeconds(path, pictures) >= seconds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Lays the first channel out by time: element i is the sample at i divided by the sample rate, not
// the i-th one decoded. Gaps between packets therefore show as zeros, and where frames overlap the
// later one wins.
std::vector<float> audioTimeline(const std::string& path) {
    std::vector<float> timeline;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return timeline;
    const int index = avformat_find_stream_info(format, nullptr) < 0
                          ? -1
                          : av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&format);
        return timeline;
    }
    const AVStream* stream = format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    // The decoder needs this to move a frame's timestamp on when it drops samples from its front;
    // without it the sound would land at the wrong place.
    decoder->pkt_timebase = stream->time_base;
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto take = [&] {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            // Turns the timestamp into a sample number: 90000 in units of 1/90000 s is 48000 at 48
            // kHz.
            const int64_t at = av_rescale_q(frame->best_effort_timestamp, stream->time_base, AVRational{1, frame->sample_rate});
            const auto* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                // Samples timed before zero, such as an encoder's priming, have no place in the
                // timeline.
                if (at + i < 0) continue;
                // Growing by more than one fills the gap with silence: a first frame at sample
                // 96000 leaves 96000 zeros before it.
                if (size_t(at + i) >= timeline.size()) timeline.resize(size_t(at + i) + 1, 0.0f);
                timeline[size_t(at + i)] = samples[i];
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) take();
        av_packet_unref(packet);
    }
    // Flushes the decoder, so that take() also gets the frames it was holding.
    avcodec_send_packet(decoder, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return timeline;
}

// Expects 48 kHz: a block of 48 samples is then 1 ms, which the division by 1000 relies on. A beep
// is reported when a quiet block follows it. Sound from sample 96000 to 100800 fills blocks 2000
// to 2099 and gives a start of 2.0 s and a length of 0.1 s.
std::vector<Beep> beepsIn(const std::vector<float>& samples) {
    constexpr size_t block = 48;
    constexpr size_t none = std::numeric_limits<size_t>::max();
    std::vector<Beep> beeps;
    size_t from = none;
    for (size_t b = 0; (b + 1) * block <= samples.size(); ++b) {
        float peak = 0;
        // The peak of a block is compared, not single samples, so a wave's passes through zero
        // don't split a beep. At 440 Hz and amplitude 0.5, each millisecond reaches well above
        // 0.2.
        for (size_t i = 0; i < block; ++i) peak = std::max(peak, std::abs(samples[b * block + i]));
        if (peak > 0.2f && from == none) from = b;
        if (peak <= 0.2f && from != none) {
            beeps.push_back({double(from) / 1000, double(b - from) / 1000});
            from = none;
        }
    }
    return beeps;
}

// Draws a picture that depends only on its size and index, so a test can make the same one again
// to compare. It has smooth gradients, a moving bar and a corner of noise; `time` is only passed
// along.
VideoFrame makeFrame(int width, int height, int index, double time) {
    const int stride = width * 4;
    auto pixels = std::shared_ptr<uint8_t[]>(new uint8_t[size_t(stride) * size_t(height)]);
    // The seed changes with the index, so the noise differs from frame to frame and gives the
    // encoder something it can't predict.
    uint32_t noise = 2463534242u + uint32_t(index) * 2654435761u;
    // The bar moves 7 pixels a frame and wraps around: at width 64, frame 10 has it at 70 % 64 =
    // 6.
    const int bar = (index * 7) % std::max(1, width);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels.get() + size_t(y) * size_t(stride);
        for (int x = 0; x < width; ++x) {
            uint8_t* p = row + x * 4;
            // The max keeps a picture one pixel wide from dividing by zero.
            p[0] = uint8_t(x * 255 / std::max(1, width - 1));
            p[1] = uint8_t(y * 255 / std::max(1, height - 1));
            p[2] = uint8_t(index * 5);
            p[3] = 255;
            // At width 64 the bar takes the columns less than 5 away from its middle, 9 in all.
            if (std::abs(x - bar) < width / 16 + 1) p[0] = p[1] = p[2] = 240;
            // Drawn last, so the noise covers the bar where they meet.
            if (x < width / 4 && y < height / 4) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                p[0] = p[1] = p[2] = uint8_t(noise);
            }
        }
    }
    // The new pointer shares the array's ownership, so the memory is still released with delete[]
    // when the last copy of the frame goes.
    return VideoFrame{std::shared_ptr<const uint8_t>(pixels, pixels.get()), width, height, stride, time};
}

// The phase comes from the absolute sample number, so pieces made one after another join without a
// click, provided each firstSample is the end of the piece before.
std::vector<float> makeTone(double frequency, int channels, int sampleRate, int64_t firstSample, int count) {
    std::vector<float> samples(size_t(count) * size_t(channels));
    for (int i = 0; i < count; ++i) {
        const float value = float(0.5 * std::sin(2 * M_PI * frequency * double(firstSample + i) / sampleRate));
        // The channels are interleaved: with two of them, sample 3 goes to elements 6 and 7.
        for (int c = 0; c < channels; ++c) samples[size_t(i) * size_t(channels) + size_t(c)] = value;
    }
    return samples;
}

namespace {

// Owns what writeMovie opens, so each of its early returns releases it. The streams belong to
// `format` and go with it.
struct MovieOut {
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    ~MovieOut() {
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        if (format) {
            // The file is closed first, because its handle is stored in the context that is freed
            // next.
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

// Moves every packet the encoder has ready into the file, `delay` seconds later than encoded. It
// is called after each frame and again after the flush.
bool drainInto(AVFormatContext* format, AVCodecContext* codec, AVStream* stream, double delay = 0) {
    AVPacket* packet = av_packet_alloc();
    bool ok = true;
    for (;;) {
        const int got = avcodec_receive_packet(codec, packet);
        // Both are the normal end: the encoder wants another frame, or it has been flushed and is
        // empty.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        if (got < 0) {
            ok = false;
            break;
        }
        // The video's time base is one frame, and every frame lasts one.
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO && packet->duration == 0) packet->duration = 1;
        // The stream's time base is read here because writing the header may have changed it. From
        // 1/30 to 1/90000, a time of 1 becomes 3000.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        // A delay of 0.05 s at 1/90000 is a shift of 4500. Both times move by the same amount, so
        // their order holds.
        const int64_t shift = llround(delay / av_q2d(stream->time_base));
        packet->pts += shift;
        packet->dts += shift;
        packet->stream_index = stream->index;
        // The muxer takes over the packet's data and leaves the packet blank, ready for the next
        // turn. A failed write is remembered while the encoder is still emptied.
        if (av_interleaved_write_frame(format, packet) < 0) ok = false;
    }
    av_packet_free(&packet);
    return ok;
}

}  // namespace

// Feeds the writer as fast as it takes pictures, not in real time; `pictures` must be in order of
// time. Any exception on the way counts as failure.
bool writeStillRecording(const std::string& path, const StillRecording& still) {
    if (still.pictures.empty()) return false;
    try {
        // The times given to the writer start at 100 instead of 0, here and in the calls below.
        VideoWriter writer(path, {still.width, still.height, 30, still.codec, still.tone, still.microphone}, 2);
        size_t next = 0;
        // Each picture waits for room, so none is dropped however slowly the encoder runs.
        const auto picture = [&] {
            while (writer.queuedFrames() >= VideoWriter::queueCapacity)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const StillRecording::Picture p = still.pictures[next++];
            writer.appendVideo(makeFrame(still.width, still.height, p.index, 100 + p.time));
        };
        // The first picture goes in before any sound, whatever its time.
        picture();
        // A chunk of 1600 samples is 1/30 s at 48 kHz: an end of 2 s is 96000 samples, so 60
        // chunks.
        for (int64_t chunk = 0; chunk * 1600 < llround(still.end * 48000); ++chunk) {
            const double time = double(chunk) / 30;
            while (next < still.pictures.size() && still.pictures[next].time <= time) picture();
            if (still.tone) writer.appendAudio(makeTone(440, 2, 48000, chunk * 1600, 1600), 2, 48000, 100 + time, false);
            if (still.microphone)
                writer.appendAudio(makeTone(660, 1, 48000, chunk * 1600, 1600), 1, 48000, 100 + time, true);
        }
        while (next < still.pictures.size()) picture();
        // A recording with a dropped frame would not hold the pictures asked for, so it is
        // reported as failed.
        return writer.finish(100 + still.end).droppedFrames == 0;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The whole fragments of a file being written, as far as the fixture needs them.
struct Fragments {
    std::vector<BoxSpan> boxes;
    bool whole = false;            // the header and whole `moof`-`mdat` pairs, up to the file's end
    int muxersPictured = 0;        // the muxer's fragments with a `traf` of the video track, the first
    bool endsWithWriters = false;  // the last pair is one the writer wrote ahead of the muxer
};

// The writer's own fragment holds one video sample, with none of the defaults the muxer gives its fragments in
// the `tfhd`.
bool writersFragment(const std::string& bytes, const BoxSpan& moof) {
    // The search may run on into a later box, hence the check against moof.end.
    const size_t tfhd = bytes.find("tfhd", moof.start);
    return moof.end - moof.start == 100 && tfhd != std::string::npos && tfhd + 12 <= moof.end &&
           bytes.compare(tfhd + 4, 8, std::string("\0\2\0\0\0\0\0\1", 8)) == 0;
}

Fragments fragmentsOf(const std::string& bytes) {
    Fragments found;
    found.boxes = wholeBoxes(bytes);
    const std::vector<BoxSpan>& boxes = found.boxes;
    // Without the complete header nothing counts, so early copies of the file give an empty
    // result.
    if (boxes.size() < 2 || boxes[0].type != "ftyp" || boxes[1].type != "moov") return found;
    size_t i = 2;
    // Stops at the first box that doesn't continue the `moof`-`mdat` pairs; a `moof` still without
    // its `mdat` stays outside.
    for (; i + 1 < boxes.size() && boxes[i].type == "moof" && boxes[i + 1].type == "mdat"; i += 2) {
        // Set anew for each pair, so the last pair decides.
        found.endsWithWriters = writersFragment(bytes, boxes[i]);
        if (found.endsWithWriters) continue;
        // A fragment of sound alone has no `tfhd` of the video track, and none may follow it in the file.
        for (size_t at = bytes.find("tfhd", boxes[i].start); at != std::string::npos && at + 12 <= boxes[i].end;
             at = bytes.find("tfhd", at + 4))
            if (bytes.compare(at + 8, 4, std::string("\0\0\0\1", 4)) == 0) {
                ++found.muxersPictured;
                // One match is enough: a fragment counts once.
                break;
            }
    }
    // A header and three pairs are 8 boxes, and i ends at 8. A ninth, lone `moof` or a few bytes
    // of a started box make this false.
    found.whole = i == boxes.size() && boxes.back().end == bytes.size();
    return found;
}

// Gives text such as "1500 bytes: ftyp 28 moov 900 moof 100 (the writer's) mdat 472". When the
// sizes add up to less than the total, the file ends in a box that isn't complete.
std::string describe(const std::string& bytes) {
    std::string text = std::to_string(bytes.size()) + " bytes:";
    for (const BoxSpan& box : wholeBoxes(bytes))
        text += " " + box.type + " " + std::to_string(box.end - box.start) +
                (box.type == "moof" && writersFragment(bytes, box) ? " (the writer's)" : "");
    return text;
}

}  // namespace

// The pictures keep changing until the muxer has written two fragments with pictures, however long a busy
// machine makes that: a writer starved at the start drops frames from its queue, and a still screen then brings
// no second one. Once the screen is still, the file either comes to end with the writer's fragment after them
// or the layout is not the one looked for, which no waiting changes.
testing::AssertionResult writeInterruptedRecording(const std::string& path, const InterruptedRecording& recording) {
    // The writer works on a file of its own; `path` gets only a copy whose layout has been
    // checked.
    const std::string writing = path + ".writing";
    std::string bytes;
    try {
        VideoWriter writer(writing, {recording.width, recording.height, 30, recording.codec, recording.tone, false});
        writer.followLiveTime();
        writer.waitUntilReady();
        // Taken after the writer is ready, so its set-up doesn't use up recording time.
        const auto start = std::chrono::steady_clock::now();
        // Only for a writer that stops writing.
        const auto deadline = start + std::chrono::minutes(2);
        bool moving = true;
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
            const double time = double(i) / 30;
            // Waits for a point counted from `start`, so delays don't add up: after a slow round
            // the next ones come without a wait until the pace is back.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(time)));
            // Once `moving` is false no more pictures are sent, while the sound below goes on.
            if (moving) writer.appendVideo(makeFrame(recording.width, recording.height, i, 100 + time));
            if (recording.tone)
                writer.appendAudio(makeTone(440, 2, 48000, int64_t(i) * 1600, 1600), 2, 48000, 100 + time, false);
            // The file is read and parsed every third round, about ten times a second.
            if (i % 3 != 0) continue;
            // A copy taken while the writer writes may catch a fragment half written: only whole ones count.
            bytes = fileBytes(writing);
            const Fragments found = fragmentsOf(bytes);
            if (moving) {
                // The pictures stop only when both hold: the time asked for has passed and the
                // muxer has two fragments with pictures.
                moving = time < recording.moving || found.muxersPictured < 2;
                continue;
            }
            // The copy must end exactly at the end of a pair, and that pair must be the writer's;
            // otherwise a later copy is tried.
            if (!found.whole || !found.endsWithWriters) continue;
            // The bytes wanted are already in memory, so what happens to the writer's file from
            // here on doesn't matter.
            writer.cancel();
            if (found.muxersPictured < 2)
                return testing::AssertionFailure() << "the recording ends with the writer's fragment, but not after "
                                                      "two of the muxer's with pictures: "
                                                   << describe(bytes);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            if (!out.write(bytes.data(), std::streamsize(bytes.size())))
                return testing::AssertionFailure() << "the copy couldn't be written to " << path;
            return testing::AssertionSuccess();
        }
        writer.cancel();
    } catch (const std::exception& error) {
        return testing::AssertionFailure() << "the recording failed: " << error.what();
    }
    return testing::AssertionFailure() << "the writer didn't get there in two minutes: " << describe(bytes);
}

namespace {

// A port on 127.0.0.1 that nothing listens on: one the system just gave out and took back.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes bind pick a free one; getsockname then puts the chosen number
    // into `address`. The socket never listens.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 9;  // discard: nothing answers there either
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A file that couldn't be opened fails here too, as its stream refuses the write.
    return bool(out.write(bytes.data(), std::streamsize(bytes.size())));
}

// A second of silence as 8 kHz mono WAV.
std::string wavBytes() {
    const uint32_t rate = 8000, bytes = rate * 2;
    std::string wav;
    const auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) wav += char(v >> (8 * i)); };
    const auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) wav += char(v >> (8 * i)); };
    wav += "RIFF";
    // RIFF counts what follows its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data header make 36. With 16000 bytes of sound the file has 16044.
    u32(36 + bytes);
    wav += "WAVEfmt ";
    // In order: the chunk's length, PCM, one channel, 8000 samples a second, 16000 bytes a second,
    // 2 bytes a sample, 16 bits.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav += "data";
    u32(bytes);
    wav.append(bytes, '\0');
    return wav;
}

}  // namespace

// Each file listed is named .mp4 but holds another format, so only its contents tell what it is.
std::vector<ForeignFile> writeForeignFiles(const std::string& folder, const std::string& prefix) {
    std::vector<ForeignFile> files;
    // The path returned is a reference into `files`, which the next add() may move, so each is
    // used within its own statement.
    const auto add = [&](const std::string& kind) -> const std::string& {
        files.push_back({kind, folder + "/" + prefix + kind + ".mp4"});
        return files.back().path;
    };
    // It has no segments and no end mark, which in HLS means that more may still come.
    writeBytes(add("live-playlist"), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n");
    // The segment's address leads to a port where nothing listens, so fetching it is refused
    // instead of waiting.
    writeBytes(add("network-playlist"), "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\nhttp://127.0.0.1:" +
                                            std::to_string(closedPort()) + "/segment.ts\n");
    // The concat list below names this file relative to its own folder, so it must stay beside it.
    // It isn't in the list returned, and it has no prefix, so a second call for the same folder
    // writes it again.
    writeMovie(folder + "/source.mov", {.width = 64, .height = 48, .frames = 10, .container = "mov"});
    writeBytes(add("concat-list"), "ffconcat version 1.0\nfile source.mov\n");
    writeMovie(add("matroska"), {.width = 64, .height = 48, .frames = 10, .container = "matroska"});
    writeBytes(add("wav"), wavBytes());
    return files;
}

// Sets up the encoders and streams first, then opens the file and writes the header, the pictures,
// the sound and the trailer. The order matters, as the header describes the streams. A failure
// after the file is opened leaves an incomplete file behind.
bool writeMovie(const std::string& path, const MovieOptions& movie) {
    MovieOut out;
    if (avformat_alloc_output_context2(&out.format, nullptr, movie.container, path.c_str()) < 0) return false;
    // With no frames the movie has sound only, and its length comes from toneSeconds.
    if (movie.frames > 0) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return false;
        out.video = avcodec_alloc_context3(codec);
        out.video->width = movie.width;
        out.video->height = movie.height;
        out.video->pix_fmt = movie.fullChroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
        out.video->time_base = AVRational{1, movie.fps};
        out.video->framerate = AVRational{movie.fps, 1};
        // Equal limits, no scene-cut detection and the forced picture types below put the key
        // frames exactly keyInterval frames apart.
        out.video->gop_size = movie.keyInterval;
        out.video->keyint_min = movie.keyInterval;
        // Without B-frames the packets come out in the order of showing.
        out.video->max_b_frames = 0;
        out.video->thread_count = 1;
        // Puts the codec's parameters in the stream's header, where MP4 and MOV keep them. It must
        // be set before the encoder is opened.
        out.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(out.video->priv_data, "preset", "ultrafast", 0);
        av_opt_set(out.video->priv_data, "x264-params", "scenecut=0", 0);
        if (avcodec_open2(out.video, codec, nullptr) < 0) return false;
        out.videoStream = avformat_new_stream(out.format, nullptr);
        avcodec_parameters_from_context(out.videoStream->codecpar, out.video);
        // A delay of a fraction of a frame needs a finer clock than the frames'.
        out.videoStream->time_base = movie.videoDelay > 0 ? AVRational{1, 90000} : out.video->time_base;
        if (movie.rotation != 0) {
            auto* matrix = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(out.videoStream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            if (!matrix) return false;
            av_display_rotation_set(matrix, movie.rotation);
        }
    }
    if (movie.tone) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        out.audio = avcodec_alloc_context3(codec);
        out.audio->sample_rate = 48000;
        out.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&out.audio->ch_layout, 1);
        out.audio->bit_rate = 64000;
        out.audio->time_base = AVRational{1, 48000};
        out.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(out.audio, codec, nullptr) < 0) return false;
        out.audioStream = avformat_new_stream(out.format, nullptr);
        avcodec_parameters_from_context(out.audioStream->codecpar, out.audio);
        out.audioStream->time_base = out.audio->time_base;
    }
    if (avio_open(&out.format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    AVDictionary* options = nullptr;
    // Starts the file with a header that lists no samples and begins a new fragment at each key
    // frame.
    if (movie.fragmented) av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_keyframe", 0);
    const int header = avformat_write_header(out.format, &options);
    // The muxer has taken out the options it knows; this frees the rest, also when the header
    // failed.
    av_dict_free(&options);
    if (header < 0) return false;

    if (out.video) {
        SwsContext* scaler = sws_getContext(movie.width, movie.height, AV_PIX_FMT_BGRA, movie.width, movie.height,
                                            out.video->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
        AVFrame* frame = av_frame_alloc();
        frame->width = movie.width;
        frame->height = movie.height;
        frame->format = out.video->pix_fmt;
        // Allocates the planes from the size and format just set, so those come first.
        av_frame_get_buffer(frame, 0);
        bool ok = true;
        for (int i = 0; i < movie.frames && ok; ++i) {
            const VideoFrame picture = makeFrame(movie.width, movie.height, i, 0);
            const uint8_t* planes[1] = {picture.bgra.get()};
            const int strides[1] = {picture.bytesPerRow};
            // The encoder may still hold the last picture's buffer; this gives the frame one of
            // its own before it is drawn over.
            av_frame_make_writable(frame);
            sws_scale(scaler, planes, strides, 0, movie.height, frame->data, frame->linesize);
            // The encoder's time base is one frame, so the index is the time.
            frame->pts = i;
            // With a keyInterval of 15, frames 0, 15 and 30 are key frames; the interval must not
            // be 0.
            frame->pict_type = i % movie.keyInterval == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            ok = avcodec_send_frame(out.video, frame) >= 0 &&
                 drainInto(out.format, out.video, out.videoStream, movie.videoDelay);
        }
        // The null frame flushes the encoder; without it the pictures it still holds would never
        // reach the file.
        ok = ok && avcodec_send_frame(out.video, nullptr) >= 0 &&
             drainInto(out.format, out.video, out.videoStream, movie.videoDelay);
        av_frame_free(&frame);
        sws_freeContext(scaler);
        if (!ok) return false;
    }
    if (out.audio) {
        // The tone lasts as long as the pictures: 10 frames at 30 a second make 16000 samples.
        const double seconds = movie.frames > 0 ? double(movie.frames) / movie.fps : movie.toneSeconds;
        const int64_t total = llround(seconds * 48000);
        AVFrame* frame = av_frame_alloc();
        bool ok = true;
        for (int64_t first = 0; first < total && ok; first += out.audio->frame_size) {
            // The last frame may be shorter: with the 1024 samples of an AAC frame, 16000 is 15
            // full ones and one of 640.
            const int count = int(std::min<int64_t>(out.audio->frame_size, total - first));
            // av_frame_unref clears these fields at the end of each round, and the buffer's size
            // is worked out from them, so they are set again each time.
            frame->nb_samples = count;
            frame->format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&frame->ch_layout, &out.audio->ch_layout);
            frame->sample_rate = 48000;
            av_frame_get_buffer(frame, 0);
            const std::vector<float> tone = makeTone(440, 1, 48000, first, count);
            std::copy(tone.begin(), tone.end(), reinterpret_cast<float*>(frame->data[0]));
            frame->pts = first;
            // No delay is passed here, so videoDelay moves the pictures against the sound.
            ok = avcodec_send_frame(out.audio, frame) >= 0 && drainInto(out.format, out.audio, out.audioStream);
            av_frame_unref(frame);
        }
        ok = ok && avcodec_send_frame(out.audio, nullptr) >= 0 && drainInto(out.format, out.audio, out.audioStream);
        av_frame_free(&frame);
        if (!ok) return false;
    }
    // Without the trailer an MP4 or MOV that isn't fragmented has no index of its samples and
    // can't be played.
    return av_write_trailer(out.format) >= 0;
}

}  // namespace pelvane::test
