// System audio recorded from the test desktop's sound server into a movie: beeps played into its null sink
// land in the file when they were played.
#include "MediaProbe.h"
#include "Platform/AudioCapture.h"
#include "Platform/HostClock.h"
#include "VideoWriting/VideoWriter.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// The host clock's reading of a wall-clock instant, which is what the sound server stamps its timing with.
double hostTimeOf(const timeval& wall) {
    double offset = 0, best = 1e9;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double before = hostTime();
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const double after = hostTime();
        if (after - before < best) {
            best = after - before;
            offset = (before + after) / 2 - (double(now.tv_sec) + double(now.tv_nsec) / 1e9);
        }
    }
    return double(wall.tv_sec) + double(wall.tv_usec) / 1e6 + offset;
}

// A playback stream into the test desktop's null sink that says when the server played a given sample, from
// the server's own timing: what it had read of the stream at an instant of its clock, and what of that its
// sink still held. The test's own clock and scheduling take no part.
class Player {
public:
    ~Player() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (stream_) pa_stream_unref(stream_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // A second ahead, so a busy machine seldom leaves the server without sound to play.
    bool open(std::string* error) {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "pelvane test");
        pa_context_set_state_callback(context_, [](pa_context*, void* l) { signal(l); }, loop_);
        pa_threaded_mainloop_lock(loop_);
        bool ok = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                  pa_threaded_mainloop_start(loop_) >= 0;
        while (ok && pa_context_get_state(context_) != PA_CONTEXT_READY) {
            ok = PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
            if (ok) pa_threaded_mainloop_wait(loop_);
        }
        if (ok) {
            stream_ = pa_stream_new(context_, "beeps", &format, nullptr);
            pa_stream_set_state_callback(stream_, [](pa_stream*, void* l) { signal(l); }, loop_);
            pa_stream_set_write_callback(stream_, [](pa_stream*, size_t, void* l) { signal(l); }, loop_);
            pa_buffer_attr attr;
            std::memset(&attr, 0xff, sizeof attr);
            attr.tlength = uint32_t(pa_usec_to_bytes(1000000, &format));
            ok = pa_stream_connect_playback(stream_, "null", &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) >= 0;
        }
        while (ok && pa_stream_get_state(stream_) != PA_STREAM_READY) {
            ok = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
            if (ok) pa_threaded_mainloop_wait(loop_);
        }
        if (!ok) *error = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    bool write(const std::vector<float>& samples) {
        pa_threaded_mainloop_lock(loop_);
        const size_t bytes = samples.size() * sizeof(float);
        while (pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_writable_size(stream_) < bytes)
            pa_threaded_mainloop_wait(loop_);
        const bool ok = pa_stream_write(stream_, samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) >= 0;
        pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    // When the server played the stream's sample: known once it has, if the stream has not run dry since.
    std::optional<double> whenPlayed(int64_t sample) {
        pa_threaded_mainloop_lock(loop_);
        std::optional<double> played;
        if (pa_operation* op = pa_stream_update_timing_info(stream_, [](pa_stream*, int, void* l) { signal(l); }, loop_)) {
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
            pa_operation_unref(op);
            const pa_timing_info* info = pa_stream_get_timing_info(stream_);
            const int64_t frame = int64_t(pa_frame_size(&format));
            if (info && info->synchronized_clocks && !info->read_index_corrupt) {
                const int64_t read = info->read_index / frame;
                if (read > sample && read - sample <= int64_t(info->since_underrun) / frame)
                    played = hostTimeOf(info->timestamp) + double(info->sink_usec) / 1e6 - double(read - sample) / 48000;
            }
        }
        pa_threaded_mainloop_unlock(loop_);
        return played;
    }

    static constexpr pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};

private:
    static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace

// Beeps of 150 ms played into the null sink; every one in the file within 40 ms of when the server played it
// (as the frames' clock counts it), 150 ms long within 10 ms, without a hole. What a busy machine changes is
// when buffers arrive, which must not move the sound.
TEST(SystemAudioDesktop, BeepsLandWhereTheyWerePlayed) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/beeps.mp4").toStdString();
    VideoWriter writer(path, {192, 108, 30, VideoWriter::Codec::h264, true, false});
    const double startTime = hostTime();
    writer.appendVideo(makeFrame(192, 108, 0, startTime));
    AudioCapture capture(AudioCapture::Source::systemAudio, [&](AudioCapture::Buffer&& buffer) {
        writer.appendAudio(buffer.samples, buffer.channels, buffer.sampleRate, buffer.time, false);
    });
    QString error;
    ASSERT_TRUE(capture.start(&error)) << error.toStdString();
    Player player;
    std::string playerError;
    ASSERT_TRUE(player.open(&playerError)) << playerError;

    // 5 s of sound in 10 ms pieces, a beep starting at each second's half. Each beep's instant is read from
    // the server once it has played it; a starved test may leave the server without sound for a while, which
    // delays the beeps after it, so each beep is held to its own instant.
    constexpr int piece = 480;
    constexpr int beepSamples = 7200;
    constexpr int64_t length = 5 * 48000;
    std::vector<int64_t> beepAt;
    for (int64_t n = 24000; n < length; n += 48000) beepAt.push_back(n);
    std::vector<double> played;
    const auto readPlayed = [&] {
        while (played.size() < beepAt.size()) {
            const std::optional<double> at = player.whenPlayed(beepAt[played.size()]);
            if (!at) return;
            played.push_back(*at - startTime);
        }
    };
    for (int64_t first = 0; first < length; first += piece) {
        std::vector<float> samples(piece * 2, 0.0f);
        for (int i = 0; i < piece; ++i) {
            const int64_t n = first + i;
            if (n >= 24000 && (n - 24000) % 48000 < beepSamples)
                samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = float(0.5 * std::sin(2 * M_PI * 1000 * double(n) / 48000));
        }
        ASSERT_TRUE(player.write(samples));
        readPlayed();
    }
    // The last second still plays: silence after it keeps the stream going until the last beep is read.
    for (int k = 0; k < 300 && played.size() < beepAt.size(); ++k) {
        ASSERT_TRUE(player.write(std::vector<float>(piece * 2, 0.0f)));
        readPlayed();
    }
    ASSERT_EQ(played.size(), beepAt.size()) << "the server never said when the beeps played";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.stop();
    writer.finish(hostTime());

    const auto beeps = beepsIn(audioTimeline(path));
    std::string found;
    for (const Beep& beep : beeps) found += std::to_string(beep.start) + "+" + std::to_string(beep.length) + " ";
    ASSERT_EQ(beeps.size(), played.size()) << found;
    for (size_t k = 0; k < beeps.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(beeps[k].start, played[k], 0.04);
        EXPECT_NEAR(beeps[k].length, double(beepSamples) / 48000, 0.01);
    }
}
