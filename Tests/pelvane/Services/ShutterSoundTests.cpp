/*
 * Checks how ShutterSound chooses between two candidate files, when it creates a player and in
 * what order it stops and plays. A fake player and the factory that makes it both write into one
 * shared Log, so a test can tell a lookup that never happened from one that found nothing. The
 * last test sets the fake aside, drives the real system player against an audio server and then
 * looks through the process's memory map for media libraries.
 */
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Services/ShutterSound.h"
#include "Support/ToneFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvane;

namespace {

// Kept outside the player because ShutterSound owns the player it gets from the factory, and the
// tests have no way to reach into it.
struct Log {
    QStringList loaded;  // paths the factory was asked for
    QStringList calls;   // stop / play, in order
    bool playing = false;
};

class FakePlayer : public SoundPlayer {
public:
    explicit FakePlayer(Log& log) : log_(log) {}
    bool isPlaying() const override { return log_.playing; }
    void stop() override {
        log_.calls << "stop";
        log_.playing = false;
    }
    void play() override {
        log_.calls << "play";
        log_.playing = true;
    }

private:
    Log& log_;
};

class ShutterSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        first = dir.filePath("first.oga");
        second = dir.filePath("second.oga");
    }

    // With factoryLoads false the factory still logs the path but returns null, which stands for a
    // file that exists and cannot be played. The lambda captures the fixture, so the result must
    // not outlive the test.
    ShutterSound make(bool factoryLoads = true) {
        return ShutterSound(*settings, {first, second}, [this, factoryLoads](const QString& path) {
            log.loaded << path;
            return factoryLoads ? std::make_unique<FakePlayer>(log) : nullptr;
        });
    }

    static void touch(const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    // Members are destroyed in reverse order, so settings goes before the store it refers to, and
    // the folder goes after both.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    QString first, second;
    Log log;
};

TEST_F(ShutterSoundTest, SettingOffTouchesNothing) {
    touch(first);
    settings->setShutterSound(false);
    ShutterSound sound = make();
    sound.playSound();
    EXPECT_TRUE(log.loaded.isEmpty());
    EXPECT_TRUE(log.calls.isEmpty());
}

TEST_F(ShutterSoundTest, FirstMissingUsesSecondAndLoadsOnce) {
    touch(second);
    ShutterSound sound = make();
    sound.playSound();
    settings->setShutterSound(false);
    sound.playSound();
    settings->setShutterSound(true);
    sound.playSound();
    // The first path is absent from the list because its file does not exist, so the factory is
    // not even asked for it.
    EXPECT_EQ(log.loaded, QStringList{second});
}

TEST_F(ShutterSoundTest, NothingLoadableStaysSilentForGood) {
    ShutterSound missing = make();
    missing.playSound();
    touch(first);
    missing.playSound();
    EXPECT_TRUE(log.loaded.isEmpty()) << "the lookup is never retried";

    // A file that exists but cannot be played falls through to the next, then to silence.
    touch(second);
    ShutterSound unplayable = make(false);
    unplayable.playSound();
    unplayable.playSound();
    // Two plays but one entry for each path: the failure is remembered after the first round.
    EXPECT_EQ(log.loaded, (QStringList{first, second}));
    EXPECT_TRUE(log.calls.isEmpty());
}

TEST_F(ShutterSoundTest, QuickPlaysRestartInsteadOfOverlapping) {
    touch(first);
    ShutterSound sound = make();
    sound.playSound();
    sound.playSound();
    // The fake never finishes by itself, so the second call finds it still playing and has to stop
    // it first.
    EXPECT_EQ(log.calls, (QStringList{"play", "stop", "play"}));
}

// The system player on the test desktop's audio server: it plays, stops and restarts, and one short sound
// loads no media framework or codec stack into the process for good.
TEST(ShutterSoundSystemTest, SystemPlayerLoadsNoMediaStack) {
    const QStringList candidates = ShutterSound::systemCandidates();
    ASSERT_EQ(candidates.size(), 2);
    EXPECT_TRUE(candidates[1].endsWith("camera-shutter.oga"));
    EXPECT_TRUE(QFile::exists(candidates[1])) << "package sound-theme-freedesktop";
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "needs the audio server of make test";

    QTemporaryDir dir;
    const QString tone = dir.filePath("tone.wav");
    ASSERT_NO_FATAL_FAILURE(test::writeTone(tone, 2000));
    auto player = ShutterSound::makeSystemPlayer(tone);
    ASSERT_TRUE(player);
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->isPlaying(); }, 60000));
    player->stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !player->isPlaying(); }, 60000));
    player->play();
    EXPECT_TRUE(QTest::qWaitFor([&] { return player->isPlaying(); }, 60000));
    player->stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !player->isPlaying(); }, 60000));

    QFile maps("/proc/self/maps");
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    // Read after playing, so that libraries loaded on first use are in the map too.
    const QByteArray mapped = maps.readAll();
    for (const char* library : {"libavcodec", "libavformat", "libswresample", "mediaplugin"})
        EXPECT_FALSE(mapped.contains(library)) << library;
}

}  // namespace
