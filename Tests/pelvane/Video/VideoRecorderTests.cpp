#include "Capture/Video/VideoRecorder.h"
#include "MediaProbe.h"
#include "Platform/MainThread.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pelvane;
using namespace pelvane::test;

namespace {

constexpr int width = 160;
constexpr int height = 90;
constexpr int fps = 30;
constexpr double startTime = 812.5;

const VideoWriter::Options options{width, height, fps, VideoWriter::Codec::h264, true, false};

RecordedFrame frameAt(int index) {
    const VideoFrame picture = makeFrame(width, height, index, startTime + double(index) / fps);
    auto pixels = std::make_shared<PixelBuffer>();
    pixels->width = width;
    pixels->height = height;
    pixels->bytesPerRow = picture.bytesPerRow;
    pixels->bytes.assign(picture.bgra.get(), picture.bgra.get() + size_t(picture.bytesPerRow) * height);
    return RecordedFrame{pixels, std::nullopt, picture.time};
}

RecordedAudio audioAt(int index) {
    const int count = 48000 / fps;
    return RecordedAudio{makeTone(440, 2, 48000, int64_t(index) * count, count), 2, 48000,
                         startTime + double(index) / fps};
}

// Offers frames and audio as the session's sample queue would, paced so the encoder keeps up.
void record(VideoRecorder& sink, int frames) {
    for (int i = 0; i < frames; ++i) {
        sink.append(frameAt(i));
        sink.appendAudio(audioAt(i), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

unsigned modeOf(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

unsigned currentUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

QString finished(QFuture<QString> future) {
    future.waitForFinished();
    return future.result();
}

class VideoRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { QDir(VideoRecorder::inProgressFolder()).removeRecursively(); }
};

}  // namespace

TEST_F(VideoRecorderTest, MakesItsOwnFileInTheInProgressFolder) {
    const QString folder = VideoRecorder::inProgressFolder();
    EXPECT_EQ(folder, QDir::cleanPath(qEnvironmentVariable("XDG_DATA_HOME") + "/pelvane/Recordings"));
    QDir(folder).removeRecursively();

    VideoRecorder first(options);
    VideoRecorder second(options);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    const QRegularExpression name(
        "^pelvane-recording-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.mp4$");
    for (const VideoRecorder* sink : {&first, &second}) {
        EXPECT_EQ(QFileInfo(sink->url()).absolutePath(), folder);
        EXPECT_TRUE(name.match(QFileInfo(sink->url()).fileName()).hasMatch()) << sink->url().toStdString();
        // Only its owner may read it while it is being written.
        EXPECT_EQ(modeOf(sink->url()), 0600u);
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_NE(first.url(), second.url());
    first.cancel();
    second.cancel();
}

TEST_F(VideoRecorderTest, FinishGivesThePlayableFileAndLateBuffersDoNoHarm) {
    auto recorder = std::make_unique<VideoRecorder>(options);
    VideoRecorder& sink = *recorder;
    record(sink, 45);
    QFuture<QString> future = sink.finish(startTime + 1.5);
    // Buffers still queued on the sample queue arrive while the writer finishes.
    for (int i = 45; i < 60; ++i) {
        sink.append(frameAt(i));
        sink.appendAudio(audioAt(i), false);
    }
    const QString path = finished(future);
    EXPECT_EQ(path, sink.url());
    sink.append(frameAt(61));
    sink.cancel();
    ASSERT_TRUE(QFile::exists(path));
    // Finished, it gets the mode of any new file of the user's.
    EXPECT_EQ(modeOf(path), 0666u & ~currentUmask());

    const Probe probe = probeMedia(QFile::encodeName(path).toStdString());
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_NEAR(probe.video()->duration, 1.5, 0.5 / 600);
    // The frame source never waits: on a loaded machine the short queue drops some frames, by design.
    EXPECT_LE(probe.video()->decodedFrames, 45);
    EXPECT_GE(probe.video()->decodedFrames, 1);
    ASSERT_EQ(probe.audio().size(), 1u);
    EXPECT_NEAR(probe.audio()[0]->zeroCrossingsPerSecond / 2, 440, 15);
    // A finished recording stays in the folder until its caller moves it; while its sink holds it, the start
    // of another copy leaves it alone.
    EXPECT_TRUE(VideoRecorder::leftovers().isEmpty());
    recorder.reset();
    EXPECT_EQ(VideoRecorder::leftovers(), QStringList{path});
}

TEST_F(VideoRecorderTest, FramesFromTheSampleQueueRaceFinishSafely) {
    VideoRecorder sink(options);
    SerialQueue samples("pelvane.recording.frames");
    std::atomic<bool> stop = false;
    samples.async([&] {
        for (int i = 0; !stop; ++i) {
            sink.append(frameAt(i));
            sink.appendAudio(audioAt(i), false);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QFuture<QString> future = sink.finish(startTime + 0.5);
    future.waitForFinished();
    stop = true;
    samples.waitIdle();
    const Probe probe = probeMedia(QFile::encodeName(future.result()).toStdString());
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_GE(probe.video()->decodedFrames, 1);
}

TEST_F(VideoRecorderTest, FinishWithoutFramesFailsAndLeavesNoFile) {
    VideoRecorder sink(options);
    sink.appendAudio(audioAt(0), false);
    QFuture<QString> future = sink.finish(startTime + 1);
    try {
        future.waitForFinished();
        FAIL() << "a recording without frames cannot finish";
    } catch (const VideoWriter::WriterError& error) {
        EXPECT_EQ(error.code(), VideoWriter::WriterError::Code::noFrames);
        EXPECT_STREQ(error.what(), "Nothing was recorded.");
    }
    EXPECT_FALSE(QFile::exists(sink.url()));
    EXPECT_TRUE(VideoRecorder::leftovers().isEmpty());
}

TEST_F(VideoRecorderTest, CancelRemovesTheFile) {
    for (const int frames : {0, 10}) {
        VideoRecorder sink(options);
        record(sink, frames);
        sink.cancel();
        sink.append(frameAt(frames));
        EXPECT_FALSE(QFile::exists(sink.url()));
    }
    EXPECT_TRUE(VideoRecorder::leftovers().isEmpty());
    EXPECT_TRUE(QDir(VideoRecorder::inProgressFolder()).isEmpty());
}

TEST_F(VideoRecorderTest, LeftoversAreTheNonEmptyMp4FilesOnly) {
    // Looking for leftovers creates nothing.
    const QString folder = VideoRecorder::inProgressFolder();
    ASSERT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(VideoRecorder::leftovers().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder));

    ASSERT_TRUE(QDir().mkpath(folder));
    struct Entry {
        const char* name;
        int size;
        bool leftover;
    };
    const Entry entries[] = {
        {"kept.mp4", 10, true}, {"empty.mp4", 0, false}, {"upper.MP4", 10, false},
        {"movie.mov", 10, false}, {"anim.gif", 10, false}, {"mp4", 10, false},
    };
    for (const Entry& entry : entries) {
        QFile file(folder + "/" + entry.name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(entry.size, 'x'));
    }
    QDir(folder).mkdir("folder.mp4");
    // Links are no recordings, whatever they point at: one to a recording, one to a text file outside, and one
    // that dangles.
    const QString text = folder + "/../notes.txt";
    QFile notes(text);
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("notes");
    notes.close();
    const struct {
        const char* name;
        const char* target;
    } links[] = {{"link.mp4", "kept.mp4"}, {"text.mp4", "../notes.txt"}, {"dangling.mp4", "gone.mp4"}};
    for (const auto& link : links)
        ASSERT_EQ(::symlink(link.target, QFile::encodeName(folder + "/" + link.name).constData()), 0);

    EXPECT_EQ(VideoRecorder::leftovers(), QStringList{folder + "/kept.mp4"});
    for (const Entry& entry : entries) EXPECT_TRUE(QFile::exists(folder + "/" + entry.name)) << entry.name;
    EXPECT_TRUE(QFileInfo(folder + "/folder.mp4").isDir());
    // Recovering one is left to nobody: it stays as it is.
    for (const auto& link : links) {
        const QString path = folder + "/" + link.name;
        EXPECT_EQ(VideoRecorder::recover(path).kind, VideoRecorder::Recovery::Kind::left) << link.name;
        EXPECT_EQ(QFileInfo(path).symLinkTarget(), QFileInfo(folder + "/" + link.target).absoluteFilePath()) << link.name;
    }
    EXPECT_EQ(test::fileBytes(QFile::encodeName(text).toStdString()), "notes");
    // Nor is a second name of a file elsewhere: recovery would change that file's mode.
    ASSERT_TRUE(QFile::setPermissions(text, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString second = folder + "/second.mp4";
    ASSERT_EQ(::link(QFile::encodeName(text).constData(), QFile::encodeName(second).constData()), 0);
    EXPECT_EQ(VideoRecorder::recover(second).kind, VideoRecorder::Recovery::Kind::left);
    EXPECT_TRUE(QFile::exists(second));
    EXPECT_EQ(QFile::permissions(text), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                            QFileDevice::WriteUser);
    EXPECT_EQ(test::fileBytes(QFile::encodeName(text).toStdString()), "notes");
}

// A leftover that is no movie is read as one and no further: a live playlist whose segment never comes would
// keep FFmpeg waiting for it, and recovery with it.
TEST_F(VideoRecorderTest, ALeftoverThatIsAPlaylistIsReadAsAMovie) {
    const QString folder = VideoRecorder::inProgressFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/pelvane-recording-PLAYLIST.mp4";
    QFile playlist(path);
    ASSERT_TRUE(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\nmissing.ts\n");
    playlist.close();
    const VideoRecorder::Recovery recovery = VideoRecorder::recover(path);
    EXPECT_NE(recovery.kind, VideoRecorder::Recovery::Kind::left);
    EXPECT_EQ(recovery.seconds, 0);
}

TEST_F(VideoRecorderTest, AFolderThatCannotBeMadeStopsTheRecording) {
    const QString folder = VideoRecorder::inProgressFolder();
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(VideoRecorder sink(options), std::system_error);
    EXPECT_TRUE(VideoRecorder::leftovers().isEmpty());
    QFile::remove(folder);
}

TEST_F(VideoRecorderTest, AKilledRecordingIsALeftoverThatStillPlays) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VideoRecorder sink(options);
        record(sink, 105);  // 3.5 seconds
        // Killed once whole fragments on disk reach 2 seconds, however slowly the encoder got there.
        if (!waitForWholeSeconds(QFile::encodeName(sink.url()).toStdString(), 2)) _exit(1);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the whole fragments never reached 2 seconds";
    const QStringList leftovers = VideoRecorder::leftovers();
    ASSERT_EQ(leftovers.size(), 1);
    // Recovery keeps what was whole on disk at the kill, and every packet of it plays; the file, private while
    // it waited, leaves as an ordinary one.
    EXPECT_EQ(modeOf(leftovers.first()), 0600u);
    const VideoRecorder::Recovery recovery = VideoRecorder::recover(leftovers.first());
    EXPECT_EQ(recovery.kind, VideoRecorder::Recovery::Kind::recovered);
    EXPECT_EQ(modeOf(leftovers.first()), 0666u & ~currentUmask());
    const Probe probe = probeMedia(QFile::encodeName(leftovers.first()).toStdString());
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_GE(probe.video()->decodedFrames, 1);
    EXPECT_EQ(size_t(probe.video()->decodedFrames), probe.video()->packetTimes.size());
    ASSERT_EQ(probe.audio().size(), 1u);
    const ProbedStream& audio = *probe.audio()[0];
    EXPECT_GE(double(audio.decodedFrames) / audio.sampleRate, audio.duration - 0.05);
    EXPECT_GE(std::max(probe.video()->duration, audio.duration), 2.0);
    // Its length is how far its pictures play.
    EXPECT_NEAR(probe.video()->duration, recovery.seconds, 0.05);
}
