// Sounds played into the test desktop's audio server, heard on the monitor of its default sink.
#include "Platform/AudioCapture.h"
#include "Platform/SoundPlayback.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

using namespace pelvane;

namespace {

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds longest = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + longest;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the default sink plays, as the loudest sample since the last reset.
class SinkMonitor {
public:
    SinkMonitor()
        : capture_(AudioCapture::Source::systemAudio, [this](AudioCapture::Buffer&& buffer) {
              float loudest = 0;
              for (float sample : buffer.samples) loudest = std::max(loudest, std::abs(sample));
              if (loudest > peak_) peak_ = loudest;
              ++buffers_;
          }) {}
    bool start(QString* error) { return capture_.start(error); }
    float peak() const { return peak_; }
    void reset() { peak_ = 0; }
    int buffers() const { return buffers_; }

private:
    std::atomic<float> peak_{0};
    std::atomic<int> buffers_{0};
    AudioCapture capture_;
};

// A minute of a 440 Hz tone as 8 kHz mono WAV: long enough to be seen playing on a busy machine.
void writeTone(const QString& path) {
    const quint32 rate = 8000, samples = rate * 60, bytes = samples * 2;
    QByteArray wav;
    const auto u32 = [&](quint32 v) { for (int i = 0; i < 4; ++i) wav.append(char(v >> (8 * i))); };
    const auto u16 = [&](quint16 v) { for (int i = 0; i < 2; ++i) wav.append(char(v >> (8 * i))); };
    wav.append("RIFF");
    u32(36 + bytes);
    wav.append("WAVEfmt ");
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav.append("data");
    u32(bytes);
    for (quint32 i = 0; i < samples; ++i) u16(quint16(qint16(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(wav), wav.size());
}

class SoundPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "needs the audio server of make test";
        QString error;
        ASSERT_TRUE(monitor.start(&error)) << error.toStdString();
        // Silence first: nothing else plays into the test desktop's sink.
        ASSERT_TRUE(waitUntil([&] { return monitor.buffers() > 5; }));
        monitor.reset();
    }

    SinkMonitor monitor;
};

// The theme's Ogg Vorbis shutter, the one the program plays, reaches the speakers.
TEST_F(SoundPlaybackTest, ShutterSoundIsHeard) {
    const QString shutter = "/usr/share/sounds/freedesktop/stereo/camera-shutter.oga";
    ASSERT_TRUE(QFile::exists(shutter)) << "package sound-theme-freedesktop";
    SoundPlayback sound(shutter);
    sound.play();
    EXPECT_TRUE(waitUntil([&] { return monitor.peak() > 0.05f; })) << "loudest " << monitor.peak();
    EXPECT_TRUE(waitUntil([&] { return !sound.isPlaying(); })) << "a short sound ends by itself";
}

// Stop silences a long sound at once; play starts it again from the beginning, and again while playing.
TEST_F(SoundPlaybackTest, StopsAndRestarts) {
    QTemporaryDir dir;
    const QString tone = dir.filePath("tone.wav");
    ASSERT_NO_FATAL_FAILURE(writeTone(tone));
    SoundPlayback sound(tone);
    sound.play();
    ASSERT_TRUE(waitUntil([&] { return sound.isPlaying() && monitor.peak() > 0.1f; })) << "loudest " << monitor.peak();
    sound.stop();
    ASSERT_TRUE(waitUntil([&] { return !sound.isPlaying(); }));
    // Once what was queued has drained, the sink stays silent.
    ASSERT_TRUE(waitUntil([&] {
        monitor.reset();
        const int before = monitor.buffers();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return monitor.buffers() > before && monitor.peak() < 0.01f;
    }));
    sound.play();
    EXPECT_TRUE(waitUntil([&] { return sound.isPlaying() && monitor.peak() > 0.1f; }));
    sound.play();
    EXPECT_TRUE(waitUntil([&] { return sound.isPlaying(); }));
}

// Files that don't decode, or aren't there, stay silent and never count as playing.
TEST_F(SoundPlaybackTest, UndecodableFilesStaySilent) {
    QTemporaryDir dir;
    QFile text(dir.filePath("notes.oga"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a sound\n");
    text.close();
    for (const QString& path : {text.fileName(), dir.filePath("missing.oga")}) {
        SoundPlayback sound(path);
        sound.play();
        sound.play();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(sound.isPlaying()) << path.toStdString();
    }
    EXPECT_LT(monitor.peak(), 0.01f);
}

}  // namespace
