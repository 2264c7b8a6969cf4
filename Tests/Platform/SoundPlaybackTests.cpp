// Sounds played into the test desktop's audio server, heard on the monitor of its default sink. Other tests
// play into the same sink beside these, so what is heard proves a sound played, and silence proves nothing.
#include "Platform/AudioCapture.h"
#include "Platform/SoundPlayback.h"
#include "Support/ToneFile.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace pelvane;
using pelvane::test::waitUntil;

namespace {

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

class SoundPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "needs the audio server of make test";
        QString error;
        ASSERT_TRUE(monitor.start(&error)) << error.toStdString();
        ASSERT_TRUE(waitUntil([&] { return monitor.buffers() > 5; }, 60000));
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
    EXPECT_TRUE(waitUntil([&] { return monitor.peak() > 0.05f; }, 60000)) << "loudest " << monitor.peak();
    EXPECT_TRUE(waitUntil([&] { return !sound.isPlaying(); }, 60000)) << "a short sound ends by itself";
}

// Stop silences a long sound at once; play starts it again from the beginning, and again while playing.
TEST_F(SoundPlaybackTest, StopsAndRestarts) {
    QTemporaryDir dir;
    const QString tone = dir.filePath("tone.wav");
    ASSERT_NO_FATAL_FAILURE(test::writeTone(tone, 8000));
    SoundPlayback sound(tone);
    sound.play();
    ASSERT_TRUE(waitUntil([&] { return sound.isPlaying() && monitor.peak() > 0.1f; }, 60000))
        << "loudest " << monitor.peak();
    sound.stop();
    ASSERT_TRUE(waitUntil([&] { return !sound.isPlaying(); }, 60000));
    monitor.reset();
    sound.play();
    EXPECT_TRUE(waitUntil([&] { return sound.isPlaying() && monitor.peak() > 0.1f; }, 60000));
    sound.play();
    EXPECT_TRUE(waitUntil([&] { return sound.isPlaying(); }, 60000));
}

// Files that don't decode, or aren't there, never count as playing.
TEST_F(SoundPlaybackTest, UndecodableFilesNeverPlay) {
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
}

}  // namespace
