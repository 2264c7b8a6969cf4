#include "Capture/GIF/VideoToGIF.h"
#include "GIFEncoding/GIFFrameEncoder.h"
#include "GifOracle.h"
#include "MediaProbe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

using namespace pelvane;
using namespace pelvane::test;

namespace {

std::vector<double> picked(const std::vector<double>& samples, double start, int fps) {
    VideoToGIF::Grid grid(start, fps);
    std::vector<double> taken;
    for (double t : samples) {
        if (!grid.wants(t)) continue;
        taken.push_back(t);
        grid.passed(t);
    }
    return taken;
}

std::vector<double> samplesAt(int fps, double from, double to) {
    std::vector<double> out;
    for (int i = 0; from + double(i) / fps < to - 1e-9; ++i) out.push_back(from + double(i) / fps);
    return out;
}

int totalHundredths(const DecodedGif& gif) { return std::accumulate(gif.delays.begin(), gif.delays.end(), 0); }

class VideoToGIFTest : public ::testing::Test {
protected:
    QString movie(const char* name, const MovieOptions& options) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeMovie(QFile::encodeName(path).toStdString(), options));
        return path;
    }
    VideoToGIF::Job job(const QString& video, int fps) const {
        VideoToGIF::Job j;
        j.video = video;
        j.framesPerSecond = fps;
        j.folder = dir.path();
        return j;
    }
    QTemporaryDir dir;
};

}  // namespace

TEST(VideoToGIFRules, SizeIsCappedWithoutRetinaAndAlwaysEven) {
    struct Case {
        double w, h;
        bool retina;
        VideoToGIF::Size expected;
    };
    const Case cases[] = {
        {1920, 1080, false, {1280, 720}}, {1920, 1080, true, {1920, 1080}}, {2880, 1800, false, {1280, 800}},
        {2880, 1800, true, {2880, 1800}}, {1366, 769, false, {1280, 720}},  {1279, 721, false, {1278, 720}},
        {1279, 721, true, {1278, 720}},   {1280, 720, false, {1280, 720}},  {1281.9, 720.7, false, {1280, 718}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoToGIF::outputSize(c.w, c.h, c.retina), c.expected) << c.w << "x" << c.h << " " << c.retina;
}

TEST(VideoToGIFRules, GridTakesTheFirstPictureAtOrAfterEachStep) {
    // 24 fps at 10 fps: 0, 0.125, 0.2083, 0.3333, 0.4167, 0.5, 0.625 ...
    const std::vector<double> taken = picked(samplesAt(24, 0, 0.7), 0, 10);
    const std::vector<double> expected = {0, 3 / 24.0, 5 / 24.0, 8 / 24.0, 10 / 24.0, 12 / 24.0, 15 / 24.0};
    ASSERT_EQ(taken.size(), expected.size());
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_NEAR(taken[i], expected[i], 1e-9);

    // 30 fps from 1.0 s at 10 fps: every third picture, 1.0, 1.1, 1.2 ...
    const std::vector<double> ranged = picked(samplesAt(30, 0, 2.0), 1.0, 10);
    ASSERT_EQ(ranged.size(), 10u);
    for (size_t i = 0; i < ranged.size(); ++i) EXPECT_NEAR(ranged[i], 1.0 + 0.1 * double(i), 1e-9);

    EXPECT_EQ(picked(samplesAt(60, 0, 1), 0, 15).size(), 15u);  // every fourth
    EXPECT_EQ(picked(samplesAt(10, 0, 1), 0, 15).size(), 10u);  // every one, never repeated
    EXPECT_EQ(picked(samplesAt(30, 0, 3), 0, 0).size(), 3u);    // 0 counts as 1
    EXPECT_EQ(picked(samplesAt(30, 0, 3), 0, -5).size(), 3u);
}

// A video becomes a GIF at the setting's rate and the capped size, whole or in part.
TEST_F(VideoToGIFTest, ConvertsAtTheFrameRateAndSize) {
    const QString video = movie("clip.mp4", {.width = 320, .height = 180, .frames = 150, .tone = true});
    const QString whole = VideoToGIF::convertNow(job(video, 10));
    EXPECT_TRUE(QFileInfo(whole).fileName().startsWith("pelvane-make-"));
    EXPECT_TRUE(whole.endsWith(".gif"));
    DecodedGif gif = decodeWithGiflib(QFile::encodeName(whole).toStdString());
    EXPECT_EQ(gif.width, 320);
    EXPECT_EQ(gif.height, 180);
    EXPECT_EQ(gif.canvases.size(), 50u);
    EXPECT_EQ(totalHundredths(gif), 500);
    for (int delay : gif.delays) EXPECT_EQ(delay, 10);

    // 2 s from 2.0: frames from 0, the last lasting until the range's end.
    VideoToGIF::Job part = job(video, 15);
    part.range = TimeRange{2.0, 2.0};
    gif = decodeWithGiflib(QFile::encodeName(VideoToGIF::convertNow(part)).toStdString());
    EXPECT_EQ(gif.canvases.size(), 30u);
    EXPECT_EQ(totalHundredths(gif), 200);
}

// A recording of a still screen holds a picture only where it changed. A range's GIF opens with the picture
// on screen at the range's start, however long before it that picture came, and takes the picture on screen
// at each grid time; without a range each picture keeps its own time.
TEST_F(VideoToGIFTest, ARangeOpensWithThePictureOnScreenAtItsStart) {
    struct Case {
        const char* name;
        StillRecording still;
        std::optional<TimeRange> range;
        std::vector<int> delays;   // hundredths
        std::vector<int> indices;  // makeFrame's index of each frame
    };
    // The writer keeps pictures on its 1/30 s grid, so the times here lie on it.
    const StillRecording changes{{{0, 10}, {6.2, 20}, {6.5, 30}}, 12.62};
    const Case cases[] = {
        {"a change in the middle", changes, TimeRange{2.1, 7.3}, {410, 30, 290}, {10, 20, 30}},
        {"the whole recording", changes, std::nullopt, {620, 30, 612}, {10, 20, 30}},
        {"one picture", {{{0, 10}}, 12.15}, TimeRange{2.1, 7.7}, {770}, {10}},
        {"exactly on a picture", {{{0, 10}, {2, 20}, {4, 30}}, 6}, TimeRange{2, 3}, {200, 100}, {20, 30}},
        // 1/30 s after the start the screen changed, then stood still: that picture is on screen at 0.1 s.
        {"a change between grid times", {{{0, 10}, {31 / 30.0, 20}, {3, 30}}, 4}, TimeRange{1, 1.5}, {3, 147}, {10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString video = dir.filePath("still.mp4");
        QFile::remove(video);
        ASSERT_TRUE(writeStillRecording(QFile::encodeName(video).toStdString(), c.still));
        VideoToGIF::Job j = job(video, 10);
        j.range = c.range;
        const DecodedGif gif = decodeWithGiflib(QFile::encodeName(VideoToGIF::convertNow(j)).toStdString());
        EXPECT_EQ(gif.delays, c.delays);
        ASSERT_EQ(gif.canvases.size(), c.indices.size());
        for (size_t i = 0; i < c.indices.size(); ++i) {
            const RgbaImage& canvas = gif.canvases[i];
            // The red of the bottom-right corner is makeFrame's index × 5.
            EXPECT_NEAR(canvas.row(canvas.height - 1)[(canvas.width - 1) * 4], c.indices[i] * 5, 12) << "frame " << i;
        }
    }
}

// Widths whose rows swscale overruns when they are packed tightly, odd ones among them, make whole GIFs.
TEST_F(VideoToGIFTest, ConvertsVideosOfAnyWidth) {
    struct Case {
        int width, height;
        bool fullChroma;
        int gifWidth, gifHeight;
    };
    const Case cases[] = {{620, 34, false, 620, 34}, {1918, 12, false, 1280, 8}, {621, 35, true, 620, 34}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "×" << c.height);
        const QString video = movie("clip.mp4", {.width = c.width, .height = c.height, .frames = 6,
                                                 .fullChroma = c.fullChroma});
        const DecodedGif gif = decodeWithGiflib(QFile::encodeName(VideoToGIF::convertNow(job(video, 10))).toStdString());
        EXPECT_EQ(gif.width, c.gifWidth);
        EXPECT_EQ(gif.height, c.gifHeight);
        EXPECT_EQ(gif.canvases.size(), 2u);
        QFile::remove(video);
    }
}

// With every slot of the writer taken the loop waits; no picture is lost.
TEST_F(VideoToGIFTest, FullSlotsMakeTheLoopWaitWithoutDropping) {
    const QString video = movie("clip.mp4", {.width = 64, .height = 48, .frames = 90});
    std::atomic<bool> open{false};
    VideoToGIF::Job j = job(video, 30);
    j.encoder = [&](const RgbaImage& image, const PixelRect& region) {
        while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return GIFFrameEncoder::encode(image, region);
    };
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        open = true;
    });
    const QString out = VideoToGIF::convertNow(j);
    opener.join();
    const DecodedGif gif = decodeWithGiflib(QFile::encodeName(out).toStdString());
    EXPECT_EQ(gif.canvases.size(), 90u);
    EXPECT_EQ(totalHundredths(gif), 300);
}

// Pictures that share a time (3000 fps kept in milliseconds) under a grid finer than the tolerance would
// be offered at a time the writer has already had, and refused for ever: they are left out instead.
TEST_F(VideoToGIFTest, RepeatedTimesNeverStallTheConversion) {
    // A movie whose sample table gives every picture the time 0, as a damaged one may.
    const QString video = movie("repeated.mp4", {.width = 64, .height = 48, .frames = 60});
    QFile file(video);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const qsizetype table = bytes.indexOf("stts");
    ASSERT_GT(table, 0);
    const auto u32 = [&](qsizetype at) {
        return quint32(uchar(bytes[at])) << 24 | quint32(uchar(bytes[at + 1])) << 16 | quint32(uchar(bytes[at + 2])) << 8 |
               quint32(uchar(bytes[at + 3]));
    };
    const quint32 entries = u32(table + 8);
    ASSERT_GE(entries, 1u);
    for (quint32 i = 0; i < entries; ++i) bytes.replace(table + 16 + 8 * i, 4, QByteArray(4, '\0'));
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();

    auto future = VideoToGIF::convert(video, std::nullopt, 5000, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
    const DecodedGif gif = decodeWithGiflib(QFile::encodeName(future.result()).toStdString());
    // The first picture; the others, at the same time, are left out.
    EXPECT_EQ(gif.canvases.size(), 1u);
}

TEST_F(VideoToGIFTest, FilesWithoutReadablePicturesFailWithTheirText) {
    const QString tone = movie("tone.mp4", {.frames = 0, .tone = true, .toneSeconds = 1});
    struct Case {
        QString file;
        QString text;
    };
    QFile junk(dir.filePath("junk.mp4"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(2048, 'j'));
    junk.close();
    const Case cases[] = {
        {tone, "The file has no video to make a GIF from."},
        {junk.fileName(), "The video couldn't be read."},
        {dir.filePath("missing.mp4"), "The video couldn't be read."},
    };
    for (const Case& c : cases) {
        try {
            VideoToGIF::convert(c.file, std::nullopt, 15, false).result();
            ADD_FAILURE() << c.file.toStdString() << " converted";
        } catch (const VideoToGIF::ConversionError& error) {
            EXPECT_EQ(error.localizedDescription(), c.text);
        }
    }
}

// A range of a video with no picture in it (the sound starts two seconds before the pictures) makes no GIF: a
// GIF without a frame is no result, so the conversion fails with its usual text and leaves no file.
TEST_F(VideoToGIFTest, ARangeWithoutAPictureFailsAndLeavesNoFile) {
    const QString video = movie("late.mp4", {.width = 64, .height = 48, .frames = 30, .tone = true, .videoDelay = 2});
    for (const TimeRange range : {TimeRange{0, 1}, TimeRange{0.5, 1}}) {
        SCOPED_TRACE(range.start);
        VideoToGIF::Job j = job(video, 10);
        j.range = range;
        try {
            const QString gif = VideoToGIF::convertNow(j);
            ADD_FAILURE() << "a GIF was made: " << QFileInfo(gif).size() << " bytes";
        } catch (const VideoToGIF::ConversionError& error) {
            EXPECT_EQ(error.localizedDescription(), "The video couldn't be read.");
        }
        EXPECT_TRUE(QDir(dir.path()).entryList({"*.gif"}, QDir::Files | QDir::Hidden).isEmpty());
    }
    // The pictures that are there still make one.
    VideoToGIF::Job j = job(video, 10);
    j.range = TimeRange{1.5, 1};
    EXPECT_GT(decodeWithGiflib(QFile::encodeName(VideoToGIF::convertNow(j)).toStdString()).canvases.size(), 0u);
}
