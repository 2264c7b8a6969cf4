#include "MediaProbe.h"
#include "Support/FileFaults.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/FFmpegLog.h"
#include "VideoWriting/MediaInfo.h"
#include "VideoWriting/MovieReading.h"
#include "VideoWriting/VideoCut.h"
#include "VideoWriting/VideoReader.h"
#include "VideoWriting/VideoWriter.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSize>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <limits>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelvane;
using namespace pelvane::test;

namespace {

class VideoReading : public ::testing::Test {
protected:
    std::string file(const char* name) const { return (dir.path() + "/" + name).toStdString(); }
    QTemporaryDir dir;
};

QByteArray digest(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Runs `read` on a thread of its own and waits for it; false when it has not ended after a minute, the thread then
// left running so that a reading that never ends fails the test instead of holding it. `read` owns what it uses.
bool endsWithinAMinute(std::function<void()> read) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> end = ended->get_future();
    std::thread([read = std::move(read), ended] {
        read();
        ended->set_value();
    }).detach();
    return end.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// Whether `path` is cut into `cut` rather than refused.
bool cuts(const std::string& path, const std::string& cut) {
    try {
        cutVideo(path, cut, 0, 0.2);
    } catch (const VideoCutError&) {
        return false;
    }
    return true;
}

}  // namespace

// Cuts of a 5 s, 30 fps movie with a key frame each second, on and off key frames, plain and fragmented,
// with and without sound: each lasts exactly the asked range, and its pictures are exactly those of it.
TEST_F(VideoReading, CutKeepsExactlyTheAskedRange) {
    struct Case {
        double start, end;
        bool fragmented, tone;
        int firstFrame;
        int frames;
    };
    const Case cases[] = {
        {1.0, 2.5, false, false, 30, 45},
        // The sound's priming puts the pictures 21 ms late: frame 29 is still on screen at 1.0 s.
        {1.0, 2.5, true, true, 29, 46},
        {1.1, 2.6, true, false, 33, 45},   // starts between key frames
        {0.0, 0.5, false, true, 0, 15},
        {4.0, 5.0, true, false, 120, 30},  // up to the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "–" << c.end << (c.fragmented ? " fragmented" : "")
                                        << (c.tone ? " with sound" : ""));
        const std::string source = file("source.mp4");
        const std::string cut = file("cut.mp4");
        ::unlink(source.c_str());
        ::unlink(cut.c_str());
        ASSERT_TRUE(writeMovie(source, {.tone = c.tone, .fragmented = c.fragmented}));
        const QByteArray before = digest(source);

        cutVideo(source, cut, c.start, c.end);
        EXPECT_EQ(digest(source), before);
        EXPECT_NEAR(mediaDuration(cut), c.end - c.start, 1e-3);
        struct stat info {};
        ASSERT_EQ(::stat(cut.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        const Probe probe = probeMedia(cut);
        ASSERT_NE(probe.video(), nullptr);
        EXPECT_EQ(probe.video()->decodedFrames, c.frames);
        EXPECT_EQ(probe.audio().size(), c.tone ? 1u : 0u);

        // The first picture shown is the start's own (frames differ in their red channel).
        VideoReader reader(cut);
        double firstTime = -1;
        int red = -1;
        reader.read(0, 100, reader.width(), reader.height(), [&](const uint8_t* bgra, int stride, double time) {
            firstTime = time;
            red = bgra[size_t(stride) * (reader.height() - 1) + size_t(reader.width() - 1) * 4 + 2];
            return false;
        });
        EXPECT_NEAR(firstTime, 0, 1e-3);
        EXPECT_NEAR(red, (c.firstFrame * 5) % 256, 6);
    }
}

TEST_F(VideoReading, FailedCutLeavesNothingBehind) {
    const std::string source = file("source.mp4");
    ASSERT_TRUE(writeMovie(source, {.frames = 30}));
    const std::string cut = file("cut.mp4");
    EXPECT_THROW(cutVideo(source, cut, 2.0, 1.0), VideoCutError);
    EXPECT_THROW(cutVideo(file("missing.mp4"), cut, 0, 1), VideoCutError);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(cut)));

    // An existing output, or a link in its place, is never written through.
    ASSERT_EQ(::symlink(file("elsewhere.mp4").c_str(), cut.c_str()), 0);
    EXPECT_THROW(cutVideo(source, cut, 0, 0.5), VideoCutError);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file("elsewhere.mp4"))));
}

TEST_F(VideoReading, ReaderGivesScaledPicturesInOrderFromTheStart) {
    const std::string source = file("source.mp4");
    ASSERT_TRUE(writeMovie(source, {.width = 320, .height = 180, .frames = 90}));
    VideoReader reader(source);
    EXPECT_EQ(reader.width(), 320);
    EXPECT_EQ(reader.height(), 180);
    EXPECT_NEAR(reader.duration(), 3.0, 1e-3);
    EXPECT_NEAR(reader.framesPerSecond(), 30, 1e-6);

    std::vector<double> times;
    reader.read(1.5, 2.0, 160, 90, [&](const uint8_t* bgra, int stride, double time) {
        EXPECT_GE(stride, 160 * 4);
        EXPECT_EQ(bgra[3], 255);
        times.push_back(time);
        return true;
    });
    // From the key frame at 1.0 s up to, not including, 2.0 s.
    ASSERT_EQ(times.size(), 30u);
    EXPECT_NEAR(times.front(), 1.0, 1e-6);
    EXPECT_NEAR(times.back(), 2.0 - 1.0 / 30, 1e-6);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);

    const auto first = VideoReader::firstPicture(source);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 320);
    EXPECT_EQ(first->bgra.size(), size_t(320) * 180 * 4);
}

// Pictures of every size read back whole through each reading path (a thumbnail or a recovery check, the
// trim bar's thumbnails, a GIF's pictures, a cut): swscale writes whole vectors past a row's end, which rows
// of exactly width × 4 bytes do not hold at about half of all widths. Recordings (4:2:0, even sizes) come
// from the writer, odd sizes from 4:4:4 movies.
TEST_F(VideoReading, PicturesOfEverySizeReadBackWhole) {
    struct Case {
        int width, height;
        bool recorded;
    };
    const Case cases[] = {
        {600, 34, true}, {620, 33, true}, {622, 20, true},  {638, 18, true},  {968, 12, true},
        {1000, 10, true}, {1500, 9, true}, {1918, 6, true}, {2, 2, true},     {1, 1, false},
        {1, 37, false},   {37, 1, false},  {621, 35, false}, {1917, 5, false}, {99, 101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "×" << c.height << (c.recorded ? " recorded" : " 4:4:4"));
        const std::string source = file("source.mp4");
        const std::string cut = file("cut.mp4");
        ::unlink(source.c_str());
        ::unlink(cut.c_str());
        if (c.recorded) {
            VideoWriter writer(source, {c.width, c.height, 30, VideoWriter::Codec::h264, false, false});
            for (int i = 0; i < 3; ++i) {
                writer.appendVideo(makeFrame(c.width, c.height, i, 10 + i / 30.0));
                while (writer.queuedFrames() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            writer.finish(10 + 3 / 30.0);
        } else {
            ASSERT_TRUE(writeMovie(source, {.width = c.width, .height = c.height, .frames = 3, .keyInterval = 1,
                                            .fullChroma = true}));
        }
        const int width = c.width & (c.recorded ? ~1 : ~0);
        const int height = c.height & (c.recorded ? ~1 : ~0);

        // The whole picture at its size, tightly packed: the last row is the brightest green of the
        // picture's vertical gradient, so rows taken from the wrong place show.
        const auto expectWhole = [&](const std::string& path) {
            const auto picture = VideoReader::firstPicture(path);
            ASSERT_TRUE(picture);
            ASSERT_EQ(picture->width, width);
            ASSERT_EQ(picture->height, height);
            ASSERT_EQ(picture->bgra.size(), size_t(width) * size_t(height) * 4);
            const uint8_t* last = picture->bgra.data() + size_t(width) * size_t(height - 1) * 4;
            if (height > 2) {
                EXPECT_GT(last[1], 200);
            }
            EXPECT_EQ(last[size_t(width - 1) * 4 + 3], 255);
        };
        expectWhole(source);

        const QSize trimThumbnail = QSize(width, height).scaled(160, 160, Qt::KeepAspectRatio).expandedTo({1, 1});
        const QSize targets[] = {trimThumbnail, {std::min(width, 1280) & ~1, height & ~1}, {width | 1, height | 1}};
        for (const QSize target : targets) {
            if (target.isEmpty()) continue;
            SCOPED_TRACE(testing::Message() << "scaled to " << target.width() << "×" << target.height());
            VideoReader reader(source);
            int pictures = 0;
            reader.read(0, 100, target.width(), target.height(), [&](const uint8_t* bgra, int stride, double) {
                EXPECT_GE(stride, target.width() * 4);
                EXPECT_EQ(bgra[size_t(stride) * size_t(target.height() - 1) + size_t(target.width() - 1) * 4 + 3], 255);
                return ++pictures < 3;
            });
            EXPECT_EQ(pictures, 3);
        }

        cutVideo(source, cut, 1 / 30.0, 3 / 30.0);
        expectWhole(cut);
    }
}

// The process that reads movies holds nothing of its caller's but its socket, even what its caller opened to be
// handed on; and a run of a program of ours that finds its variable set by chance, with no socket to answer on,
// runs as it would without it.
TEST_F(VideoReading, TheReadingProcessTakesNothingOfOursAndItsVariableAloneChangesNothing) {
    const std::string movie = file("movie.mp4");
    ASSERT_TRUE(writeMovie(movie, {.frames = 30}));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const MovieReading read = readMovie(movie, MovieReading::Depth::header, false);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_TRUE(read.pictures);
    int readers = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/" + entry + "/stat"), environment("/proc/" + entry + "/environ");
        if (!stat.open(QIODevice::ReadOnly) || !environment.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toInt() != ::getpid() || !environment.readAll().contains("PELVANE_READ_MOVIE="))
            continue;
        ++readers;
        const QStringList open = QDir("/proc/" + entry + "/fd").entryList(QDir::Files | QDir::System);
        EXPECT_EQ(open, QStringList({"0", "1", "2"}));
    }
    EXPECT_EQ(readers, 1);

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        "PELVANE_READ_MOVIE=1 '" + std::string(self) + "' --gtest_list_tests --gtest_filter='VideoReading.*' </dev/null";
    FILE* listing = ::popen(command.c_str(), "r");
    ASSERT_TRUE(listing);
    std::string listed;
    char part[4096];
    for (size_t got; (got = std::fread(part, 1, sizeof part, listing)) > 0;) listed.append(part, got);
    EXPECT_EQ(::pclose(listing), 0);
    EXPECT_NE(listed.find("TheReadingProcessTakesNothingOfOurs"), std::string::npos) << listed;
}

TEST_F(VideoReading, FilesWithoutPicturesAreTold) {
    const std::string tone = file("tone.mp4");
    ASSERT_TRUE(writeMovie(tone, {.frames = 0, .tone = true, .toneSeconds = 1}));
    try {
        VideoReader reader(tone);
        ADD_FAILURE() << "an audio-only file opened";
    } catch (const VideoReader::ReadError& error) {
        EXPECT_EQ(error.code(), VideoReader::ReadError::Code::noVideo);
        EXPECT_STREQ(error.what(), "The file has no video to make a GIF from.");
    }
    QFile junk(QString::fromStdString(file("junk.mp4")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    try {
        VideoReader reader(file("junk.mp4"));
        ADD_FAILURE() << "junk opened";
    } catch (const VideoReader::ReadError& error) {
        EXPECT_EQ(error.code(), VideoReader::ReadError::Code::cannotRead);
    }
    EXPECT_FALSE(VideoReader::firstPicture(file("junk.mp4")));
}

// Names of movies that lead to no regular file, or to a huge empty one: each reader refuses them without
// waiting for a writer or reading the whole file. Run on a thread of its own, as above.
TEST_F(VideoReading, AFIFOADeviceOrAHugeEmptyFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(file("fifo.mp4").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file("fifo.mp4").c_str(), file("pelvane-fifo-link.mp4").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", file("pelvane-zero-link.mp4").c_str()), 0);
    QFile huge(QString::fromStdString(file("pelvane-huge.mp4")));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(qint64(100) << 30));
    huge.close();
    // None even opens the FIFO: a writer waiting for a reader of it waits on.
    const test::WaitingWriter writer(file("fifo.mp4"));
    for (const char* name : {"fifo.mp4", "pelvane-fifo-link.mp4", "pelvane-zero-link.mp4", "pelvane-huge.mp4"}) {
        SCOPED_TRACE(name);
        struct Outcome {
            bool opened = true, picture = true, playable = true, cut = true;
        };
        auto outcome = std::make_shared<Outcome>();
        ASSERT_TRUE(endsWithinAMinute([outcome, path = file(name), cut = file("cut.mp4")] {
            try {
                VideoReader reader(path);
            } catch (const VideoReader::ReadError&) {
                outcome->opened = false;
            }
            outcome->picture = VideoReader::firstPicture(path).has_value() || mediaDuration(path) != 0;
            outcome->playable = readMediaInfo(path).playable || VideoReader::playable(path).has_value();
            outcome->cut = cuts(path, cut);
        })) << "its reading never ended";
        EXPECT_FALSE(outcome->opened);
        EXPECT_FALSE(outcome->picture);
        EXPECT_FALSE(outcome->playable);
        EXPECT_FALSE(outcome->cut);
    }
    EXPECT_FALSE(writer.readerCame());
}

// Files named as movies that are of another kind: every reader of the module refuses them as no movie of
// ours, and none waits on what they name. Each file's reading runs on a thread of its own, so that one that
// never ends fails the test after a minute instead of holding it.
TEST_F(VideoReading, FilesOfOtherKindsAreNoMoviesAndNothingWaitsOnThem) {
    for (const ForeignFile& foreign : writeForeignFiles(dir.path().toStdString(), "pelvane-")) {
        SCOPED_TRACE(foreign.kind);
        struct Outcome {
            std::optional<VideoReader::ReadError::Code> refused;
            bool picture = true;
            double seconds = -1;
            MediaInfo info;
            bool cut = true;
        };
        auto outcome = std::make_shared<Outcome>();
        ASSERT_TRUE(endsWithinAMinute([outcome, path = foreign.path, cut = file("cut.mp4")] {
            try {
                VideoReader reader(path);
            } catch (const VideoReader::ReadError& error) {
                outcome->refused = error.code();
            }
            outcome->picture = VideoReader::firstPicture(path).has_value();
            outcome->seconds = mediaDuration(path);
            outcome->info = readMediaInfo(path);
            outcome->cut = cuts(path, cut);
        })) << "its reading never ended";
        EXPECT_EQ(outcome->refused, VideoReader::ReadError::Code::cannotRead);
        EXPECT_FALSE(outcome->picture);
        EXPECT_EQ(outcome->seconds, 0);
        EXPECT_FALSE(outcome->info.playable);
        // Of a kind FFmpeg knows: nothing is known of it as a movie, so recovery keeps it as it is.
        EXPECT_FALSE(outcome->info.read);
        EXPECT_FALSE(outcome->cut);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(file("cut.mp4"))));
    }
    // A movie of ours still opens, also as a .mov.
    EXPECT_TRUE(VideoReader::firstPicture(file("source.mov")));
    EXPECT_TRUE(readMediaInfo(file("source.mov")).playable);
}

// A damaged file that makes FFmpeg say the same for each of its boxes: the log holds the line a few times,
// with how often it was said, not once a box.
TEST_F(VideoReading, ALineFFmpegSaysForEachBoxIsLoggedAFewTimesWithItsCount) {
    const std::string path = file("moovs.mp4");
    ASSERT_TRUE(writeMovie(path, {.frames = 10, .fragmented = true}));
    std::string bytes = fileBytes(path);
    const std::vector<BoxSpan> boxes = wholeBoxes(bytes);
    const auto moov = std::find_if(boxes.begin(), boxes.end(), [](const BoxSpan& box) { return box.type == "moov"; });
    ASSERT_NE(moov, boxes.end());
    std::string copies;
    for (int i = 0; i < 1500; ++i) copies += std::string("\0\0\0\x08moov", 8);
    bytes.insert(moov->end, copies);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.write(bytes.data(), std::streamsize(bytes.size())));
    }

    ASSERT_TRUE(routeFFmpegLog());
    QLoggingCategory::setFilterRules("pelvane.FFmpeg.info=true");
    static QStringList said;
    said.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains("duplicated MOOV")) said << text;
        else if (previous) previous(type, context, text);
    });
    // Read in this process: a movie's facts are read in a process whose FFmpeg says nothing.
    const bool playable = VideoReader::playable(path).has_value();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(playable);
    ASSERT_GE(said.size(), 3);
    EXPECT_LE(said.size(), 5) << said.join('\n').toStdString();
    EXPECT_TRUE(said.first().endsWith("Found duplicated MOOV Atom. Skipped it")) << said.first().toStdString();
    EXPECT_TRUE(said.contains(said.first() + " (said 1000 times)")) << said.join('\n').toStdString();
}

// A recording as the program writes it (fragmented HEVC with its hvc1 entry and sound) cuts the same way.
TEST_F(VideoReading, CutOfARecordingKeepsItsSampleEntry) {
    const std::string source = file("recording.mp4");
    // The live writer drops a frame that finds its queue full; each frame waits for room, so none is dropped
    // however slowly the encoder runs.
    VideoWriter writer(source, {192, 108, 30, VideoWriter::Codec::hevc, true, false}, 2);
    for (int i = 0; i < 150; ++i) {
        while (writer.queuedFrames() >= VideoWriter::queueCapacity)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double time = 100 + i / 30.0;
        writer.appendVideo(makeFrame(192, 108, i, time));
        writer.appendAudio(makeTone(440, 2, 48000, int64_t(i) * 1600, 1600), 2, 48000, time, false);
    }
    const int64_t dropped = writer.finish(105).droppedFrames;
    ASSERT_EQ(dropped, 0);
    const std::string cut = file("cut.mp4");
    cutVideo(source, cut, 1.0, 2.5);
    EXPECT_NEAR(mediaDuration(cut), 1.5, 1e-3);
    const Probe probe = probeMedia(cut);
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->tag, "hvc1");
    EXPECT_GT(probe.video()->decodedFrames, 0);
    EXPECT_LE(probe.video()->decodedFrames, 45);
    EXPECT_EQ(probe.audio().size(), 1u);
}

// What a cut shows: each decoded picture's time and the red of its bottom-right corner (makeFrame's index × 5).
std::vector<std::pair<double, int>> shownPictures(const std::string& path) {
    std::vector<std::pair<double, int>> shown;
    VideoReader reader(path);
    reader.read(-1, std::numeric_limits<double>::infinity(), 192, 108, [&](const uint8_t* bgra, int stride, double time) {
        shown.emplace_back(time, bgra[size_t(stride) * 107 + 191 * 4 + 2]);
        return true;
    });
    return shown;
}

// A cut of a still stretch shows from its time 0 the picture that was on screen at the range's start,
// however long before the start that picture came, and lasts the kept length.
TEST_F(VideoReading, CutShowsThePictureOnScreenAtTheStart) {
    using Shown = std::vector<std::pair<double, int>>;
    struct Case {
        const char* name;
        StillRecording still;
        double start, end;
        Shown shown;  // time in the cut, index of the picture
        // Cut again, from and to (a trimmed recording trimmed once more), and what that shows.
        std::pair<double, double> again = {0, 0};
        Shown shownAgain = {};
    } cases[] = {
        {"one picture", {{{0, 10}}, 12.15}, 2.1, 9.8, {{0, 10}}},
        {"a change in the middle, with sound",
         {{{0, 10}, {6.15, 20}, {6.52, 30}}, 12.62, VideoWriter::Codec::hevc, true},
         2.1,
         9.4,
         {{0, 10}, {4.05, 20}, {4.42, 30}}},
        {"between two predicted pictures", {{{0, 10}, {1, 20}, {2, 30}, {3, 40}}, 6, VideoWriter::Codec::h264}, 2.5, 5,
         {{0, 30}, {0.5, 40}}, {0.25, 2}, {{0, 30}, {0.25, 40}}},
        {"exactly on a picture", {{{0, 10}, {2, 20}, {4, 30}}, 6}, 2, 5, {{0, 20}, {2, 30}}},
        {"up to the end", {{{0, 10}, {6.15, 20}}, 12.62}, 3, 12.62, {{0, 10}, {3.15, 20}}},
        {"past the end", {{{0, 10}, {6.2, 20}}, 8}, 3, 9, {{0, 10}, {3.2, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = file("still.mp4");
        const std::string cut = file("cut.mp4");
        ::unlink(source.c_str());
        ::unlink(cut.c_str());
        ASSERT_TRUE(writeStillRecording(source, c.still));
        cutVideo(source, cut, c.start, c.end);

        EXPECT_NEAR(mediaDuration(cut), std::min(c.end, c.still.end) - c.start, 1.0 / 30);
        const Shown shown = shownPictures(cut);
        ASSERT_EQ(shown.size(), c.shown.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_NEAR(shown[i].first, c.shown[i].first, 1.0 / 30) << "picture " << i;
            EXPECT_NEAR(shown[i].second, c.shown[i].second * 5, 8) << "picture " << i;
        }
        // FFmpeg itself agrees: what it decodes from the packets, and the sound's length.
        const Probe probe = probeMedia(cut);
        ASSERT_NE(probe.video(), nullptr);
        EXPECT_EQ(probe.video()->decodedFrames, int64_t(c.shown.size()));
        if (c.still.tone) {
            ASSERT_EQ(probe.audio().size(), 1u);
            EXPECT_NEAR(double(probe.audio()[0]->decodedFrames) / 48000, c.end - c.start, 0.05);
        }
        if (c.shownAgain.empty()) continue;
        const std::string again = file("again.mp4");
        ::unlink(again.c_str());
        cutVideo(cut, again, c.again.first, c.again.second);
        EXPECT_NEAR(mediaDuration(again), c.again.second - c.again.first, 1.0 / 30);
        const Shown shownAgain = shownPictures(again);
        ASSERT_EQ(shownAgain.size(), c.shownAgain.size());
        for (size_t i = 0; i < shownAgain.size(); ++i) {
            EXPECT_NEAR(shownAgain[i].first, c.shownAgain[i].first, 1.0 / 30) << "picture " << i << " cut again";
            EXPECT_NEAR(shownAgain[i].second, c.shownAgain[i].second * 5, 8) << "picture " << i << " cut again";
        }
    }
}

// A movie whose pictures start 21 ms after its sound (the sound encoder's priming), cut from 0: the first
// picture is shown from the cut's start, and the rest keep their times.
TEST_F(VideoReading, CutFromBeforeTheFirstPictureShowsItFromTheStart) {
    const std::string source = file("late.mp4");
    const double delay = 1024 / 48000.0;
    ASSERT_TRUE(writeMovie(source, {.fps = 60, .frames = 120, .keyInterval = 60, .tone = true, .videoDelay = delay}));
    ASSERT_NEAR(shownPictures(source).front().first, delay, 1e-3);
    for (const double end : {0.5, 2.0}) {
        SCOPED_TRACE(end);
        const std::string cut = file("cut.mp4");
        ::unlink(cut.c_str());
        cutVideo(source, cut, 0, end);
        EXPECT_NEAR(mediaDuration(cut), end, 1e-3);
        const auto shown = shownPictures(cut);
        // Pictures 0 to 28 begin before 0.5 s, and 0 to 118 before 2 s.
        ASSERT_EQ(shown.size(), end < 1 ? 29u : 119u);
        EXPECT_NEAR(shown[0].first, 0, 1e-3);
        EXPECT_NEAR(shown[0].second, 0, 3);
        EXPECT_NEAR(shown[1].first, delay + 1 / 60.0, 1e-3);
        EXPECT_NEAR(shown[1].second, 5, 3);
        const Probe probe = probeMedia(cut);
        ASSERT_EQ(probe.audio().size(), 1u);
        EXPECT_NEAR(double(probe.audio()[0]->decodedFrames) / 48000, end, 1024 / 48000.0);
    }
}

// A trimmed recording trimmed again from inside each still stretch, and that once more: the picture moved to
// the start lasts only until the next kept one, so every cut lasts the asked range (each track and the file),
// shows the pictures on screen over the range at their times, and holds as much sound.
TEST_F(VideoReading, CutsOfCutsLastTheAskedRangeFromAnyStart) {
    using Shown = std::vector<std::pair<double, int>>;  // time, red of the picture
    struct Movie {
        std::string path;
        Shown shown;
        double length;
    };
    // What cutting `movie` from `start` to `end` should give.
    const auto cutOf = [](const Movie& movie, double start, double end) {
        Movie cut{{}, {}, std::min(end, movie.length) - start};
        size_t first = 0;
        for (size_t i = 0; i < movie.shown.size(); ++i)
            if (movie.shown[i].first <= start) first = i;
        cut.shown.emplace_back(0, movie.shown[first].second);
        for (size_t i = first + 1; i < movie.shown.size(); ++i)
            if (movie.shown[i].first > start && movie.shown[i].first < end)
                cut.shown.emplace_back(movie.shown[i].first - start, movie.shown[i].second);
        return cut;
    };
    for (const auto codec : {VideoWriter::Codec::h264, VideoWriter::Codec::hevc}) {
        for (const bool tone : {false, true}) {
            SCOPED_TRACE(testing::Message() << VideoWriter::rawValue(codec) << (tone ? " with sound" : ""));
            const std::string name = std::string(VideoWriter::rawValue(codec)) + (tone ? "-sound" : "");
            Movie recording{file((name + ".mp4").c_str()), {}, 0};
            ASSERT_TRUE(writeStillRecording(recording.path, {{{0, 10}, {6.15, 20}, {6.52, 30}}, 12.62, codec, tone}));
            recording.shown = shownPictures(recording.path);
            recording.length = mediaDuration(recording.path);
            ASSERT_EQ(recording.shown.size(), 3u);

            int made = 0;
            const auto cut = [&](const Movie& movie, double start, double end) {
                SCOPED_TRACE(testing::Message() << "cut #" << made << " from " << start << " to " << end);
                Movie expected = cutOf(movie, start, end);
                expected.path = file((name + "-cut" + std::to_string(made++) + ".mp4").c_str());
                try {
                    cutVideo(movie.path, expected.path, start, end);
                } catch (const VideoCutError& error) {
                    ADD_FAILURE() << error.what();
                    return expected;
                }
                EXPECT_NEAR(mediaDuration(expected.path), expected.length, 2e-3);
                const Shown shown = shownPictures(expected.path);
                EXPECT_EQ(shown.size(), expected.shown.size());
                for (size_t i = 0; i < std::min(shown.size(), expected.shown.size()); ++i) {
                    EXPECT_NEAR(shown[i].first, expected.shown[i].first, 2e-3) << "picture " << i;
                    EXPECT_NEAR(shown[i].second, expected.shown[i].second, 3) << "picture " << i;
                }
                // FFmpeg's own reading: every track lasts the range, and the sound holds it within a packet.
                const Probe probe = probeMedia(expected.path);
                EXPECT_EQ(probe.audio().size(), tone ? 1u : 0u);
                for (const ProbedStream& stream : probe.streams) {
                    EXPECT_NEAR(stream.duration, expected.length, 2e-3) << stream.type;
                }
                if (tone && !probe.audio().empty()) {
                    EXPECT_NEAR(double(probe.audio()[0]->decodedFrames) / 48000, expected.length, 1024 / 48000.0);
                }
                return expected;
            };
            // Trimmed once, keeping both changes; then again from inside each still stretch to just past the
            // next change, and that once more from inside its first stretch.
            const Movie once = cut(recording, 2.1, 9.4);
            ASSERT_EQ(once.shown.size(), 3u);
            for (size_t i = 0; i < once.shown.size(); ++i) {
                const double from = once.shown[i].first;
                const double to = i + 1 < once.shown.size() ? once.shown[i + 1].first : once.length;
                for (const double at : {0.25, 0.75}) {
                    const Movie twice = cut(once, from + at * (to - from), std::min(to + 0.2, once.length));
                    const double next = twice.shown.size() > 1 ? twice.shown[1].first : twice.length;
                    cut(twice, next * 0.6, std::min(next + 0.1, twice.length));
                }
            }
            // To the end, from where what is left is shorter than the first stretch.
            cut(once, 3.5, once.length);
        }
    }
}

// Our recordings are BT.709: what is read back keeps the colours that were recorded.
TEST_F(VideoReading, ColoursOfARecordingReadBackAsRecorded) {
    struct Colour {
        uint8_t r, g, b;
    } colours[] = {{220, 30, 40}, {30, 200, 60}, {40, 60, 220}, {128, 128, 128}, {250, 240, 20}};
    constexpr int size = 64;
    for (const auto codec : {VideoWriter::Codec::h264, VideoWriter::Codec::hevc}) {
        const std::string path = file("colours.mp4");
        {
            VideoWriter writer(path, VideoWriter::Options{size, size, 10, codec, false, false}, 1);
            int index = 0;
            for (const Colour& c : colours) {
                auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(size) * size * 4);
                for (size_t i = 0; i < pixels->size(); i += 4) {
                    (*pixels)[i] = c.b;
                    (*pixels)[i + 1] = c.g;
                    (*pixels)[i + 2] = c.r;
                    (*pixels)[i + 3] = 255;
                }
                while (writer.queuedFrames() >= VideoWriter::queueCapacity) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                writer.appendVideo(VideoFrame{std::shared_ptr<const uint8_t>(pixels, pixels->data()), size, size, size * 4,
                                              index++ * 0.1});
            }
            writer.finish(double(std::size(colours)) * 0.1);
        }
        VideoReader reader(path);
        size_t index = 0;
        reader.read(0, 10, size, size, [&](const uint8_t* bgra, int stride, double) {
            if (index >= std::size(colours)) return false;
            const Colour& c = colours[index++];
            const uint8_t* centre = bgra + size_t(size / 2) * stride + (size / 2) * 4;
            SCOPED_TRACE(testing::Message() << VideoWriter::rawValue(codec) << " " << int(c.r) << "," << int(c.g) << ","
                                            << int(c.b));
            EXPECT_NEAR(centre[2], c.r, 6);
            EXPECT_NEAR(centre[1], c.g, 6);
            EXPECT_NEAR(centre[0], c.b, 6);
            return true;
        });
        EXPECT_EQ(index, std::size(colours));
        const auto first = VideoReader::firstPicture(path);
        ASSERT_TRUE(first);
        const uint8_t* centre = first->bgra.data() + (size_t(size / 2) * size + size / 2) * 4;
        EXPECT_NEAR(centre[2], colours[0].r, 6);
        EXPECT_NEAR(centre[1], colours[0].g, 6);
    }
}

// The rotation tag reads as the clockwise turn that shows the pictures upright; the stored size stays.
TEST_F(VideoReading, ReaderTellsTheRotationTag) {
    for (const int turn : {0, 90, 180, 270}) {
        SCOPED_TRACE(turn);
        const std::string source = file("turned.mp4");
        ASSERT_TRUE(writeMovie(source, {.width = 160, .height = 96, .frames = 5, .rotation = turn}));
        VideoReader reader(source);
        EXPECT_EQ(reader.rotation(), turn);
        EXPECT_EQ(reader.width(), 160);
        const auto first = VideoReader::firstPicture(source, 80);
        ASSERT_TRUE(first);
        const bool sideways = turn % 180 != 0;
        EXPECT_EQ(first->width, sideways ? 48 : 80);
        EXPECT_EQ(first->height, sideways ? 80 : 48);
    }
}

// A second read starts over from the first picture (a looping preview), and pictures the caller does not
// want are never handed over.
TEST_F(VideoReading, ReadingAgainStartsOverAndUnwantedPicturesAreLeftOut) {
    const std::string source = file("source.mp4");
    ASSERT_TRUE(writeMovie(source, {.frames = 20, .keyInterval = 10}));
    VideoReader reader(source);
    for (int round = 0; round < 2; ++round) {
        std::vector<double> times;
        reader.read(
            0, std::numeric_limits<double>::infinity(), 80, 48,
            [&](const uint8_t*, int, double time) {
                times.push_back(time);
                return true;
            },
            [](double time) { return std::lround(time * 30) % 2 == 0; });
        ASSERT_EQ(times.size(), 10u) << "round " << round;
        EXPECT_NEAR(times.front(), 0, 1e-6);
        EXPECT_NEAR(times.back(), 18.0 / 30, 1e-6);
    }
}

