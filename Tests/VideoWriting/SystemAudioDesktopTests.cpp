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

    // Room for the whole sound, which only starts once all of it is there: a starved test cannot leave the
    // server without sound to play.
    bool open(int64_t samples, std::string* error) {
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
            attr.tlength = attr.prebuf = uint32_t(samples * int64_t(pa_frame_size(&format)));
            ok = pa_stream_connect_playback(stream_, "null", &attr, pa_stream_flags_t(0), nullptr, nullptr) >= 0;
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

    // When the server played the stream's first sample: known while it plays, if it has not run dry since.
    std::optional<double> whenStarted() {
        pa_threaded_mainloop_lock(loop_);
        std::optional<double> started;
        if (pa_operation* op = pa_stream_update_timing_info(stream_, [](pa_stream*, int, void* l) { signal(l); }, loop_)) {
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
            pa_operation_unref(op);
            const pa_timing_info* info = pa_stream_get_timing_info(stream_);
            if (info && info->synchronized_clocks && !info->read_index_corrupt && info->read_index > 0 &&
                int64_t(info->since_underrun) >= info->read_index)
                started = hostTimeOf(info->timestamp) + double(info->sink_usec) / 1e6 -
                          double(info->read_index / int64_t(pa_frame_size(&format))) / 48000;
        }
        pa_threaded_mainloop_unlock(loop_);
        return started;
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
    // 5 s of sound, a beep starting at each second's half, handed to the server in 10 ms pieces; when each
    // beep played follows from when the server played the first sample.
    constexpr int piece = 480;
    constexpr int beepSamples = 7200;
    constexpr int64_t length = 5 * 48000;
    Player player;
    std::string playerError;
    ASSERT_TRUE(player.open(length, &playerError)) << playerError;
    for (int64_t first = 0; first < length; first += piece) {
        std::vector<float> samples(piece * 2, 0.0f);
        for (int i = 0; i < piece; ++i) {
            const int64_t n = first + i;
            if (n >= 24000 && (n - 24000) % 48000 < beepSamples)
                samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = float(0.5 * std::sin(2 * M_PI * 1000 * double(n) / 48000));
        }
        ASSERT_TRUE(player.write(samples));
    }
    std::optional<double> started;
    for (int attempt = 0; attempt < 400 && !started; ++attempt) {
        started = player.whenStarted();
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(started) << "the server never said when the sound started";
    std::vector<double> played;
    for (int64_t n = 24000; n < length; n += 48000) played.push_back(*started + double(n) / 48000 - startTime);
    while (hostTime() < *started + double(length) / 48000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
