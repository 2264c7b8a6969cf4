// System audio recorded from the test desktop's sound server into a movie: beeps played into its null sink
// land in the file when they were played.
#include "MediaProbe.h"
#include "Platform/AudioCapture.h"
#include "Platform/HostClock.h"
#include "VideoWriting/VideoWriter.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

using namespace pelvane;
using namespace pelvane::test;


// Beeps of 150 ms played on the host clock's known instants; every one in the file within 40 ms of its
// instant (as the frames' clock counts it), 150 ms long within 10 ms, without a hole. What a busy machine
// changes is when buffers arrive, which must not move the sound.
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

    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    // A second ahead, so a busy machine never leaves a hole in what is played.
    attr.tlength = uint32_t(pa_usec_to_bytes(1000000, &format));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int status = 0;
    pa_simple* player =
        pa_simple_new(nullptr, "pelvane test", PA_STREAM_PLAYBACK, "null", "beeps", &format, nullptr, &attr, &status);
    ASSERT_NE(player, nullptr) << pa_strerror(status);

    // 5 s of sound in 10 ms pieces, a beep starting at each second's half. The server plays them a second
    // apart on the host clock; when the first plays is what the server has still to play once a beep's
    // piece is handed over, less what follows the beep's start in the piece. Each such reading may be off
    // by the server's stale timing on a busy machine: their median is the instant.
    constexpr int piece = 480;
    constexpr int beepSamples = 7200;
    std::vector<double> played;
    for (int64_t first = 0; first < 5 * 48000; first += piece) {
        std::vector<float> samples(piece * 2, 0.0f);
        std::optional<int> beepStart;
        for (int i = 0; i < piece; ++i) {
            const int64_t n = first + i;
            const int64_t intoSecond = (n - 24000) % 48000;
            if (n >= 24000 && intoSecond < beepSamples) {
                if (intoSecond == 0) beepStart = i;
                samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = float(0.5 * std::sin(2 * M_PI * 1000 * double(n) / 48000));
            }
        }
        ASSERT_EQ(pa_simple_write(player, samples.data(), samples.size() * sizeof(float), &status), 0);
        if (beepStart) {
            // The latency holds at some instant of the query: one the test was not held up in pins it down.
            double before = 0, after = 0;
            pa_usec_t latency = 0;
            for (int attempt = 0; attempt < 50 && (attempt == 0 || after - before > 0.002); ++attempt) {
                before = hostTime();
                latency = pa_simple_get_latency(player, &status);
                after = hostTime();
            }
            played.push_back((before + after) / 2 + double(latency) / 1e6 - double(piece - *beepStart) / 48000 -
                             startTime - double(played.size()));
        }
    }
    pa_simple_drain(player, &status);
    pa_simple_free(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.stop();
    writer.finish(hostTime());

    const auto beeps = beepsIn(audioTimeline(path));
    std::nth_element(played.begin(), played.begin() + std::ptrdiff_t(played.size() / 2), played.end());
    const double first = played[played.size() / 2];
    std::string found;
    for (const Beep& beep : beeps) found += std::to_string(beep.start) + "+" + std::to_string(beep.length) + " ";
    ASSERT_EQ(beeps.size(), played.size()) << found << "first played at " << first;
    for (size_t k = 0; k < beeps.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(beeps[k].start, first + double(k), 0.04);
        EXPECT_NEAR(beeps[k].length, double(beepSamples) / 48000, 0.01);
    }
}
