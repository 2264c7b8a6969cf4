// The recording's geometry, texts and the GIF sink, without a screen.
#include "Capture/GIF/GIFRecorder.h"
#include "GIFEncoding/GIFWriter.h"
#include "Capture/Recording/LiveAreaPicker.h"
#include "Capture/Recording/RecordingChrome.h"
#include "Capture/Recording/RecordingSession.h"
#include "Capture/RecordingCoordinator.h"
#include "GifOracle.h"
#include "Platform/NumberText.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

using namespace pelvane;

TEST(RecordingGeometry, PixelSizeIsIntegralScaledEvenAndAtLeastTwo) {
    EXPECT_EQ(RecordingSession::pixelSize(Rect(0, 0, 101, 33), 1.5), QSize(152, 50));
    EXPECT_EQ(RecordingSession::pixelSize(Rect(0, 0, 101, 33), 1), QSize(100, 32));
    EXPECT_EQ(RecordingSession::pixelSize(Rect(0, 0, 1, 1), 1), QSize(2, 2));
    EXPECT_EQ(RecordingSession::pixelSize(Rect(0.5, 0, 100, 10), 1), QSize(100, 10));  // integral first: 101 wide
}

TEST(RecordingGeometry, SourceRectIsFromTheDisplaysTopLeft) {
    // An area whose top edge is 100 points below the top of a 1080-point display starts at y = 100.
    const Rect display(1440, 0, 1920, 1080);
    EXPECT_EQ(RecordingSession::sourceRect(Rect(1540, 880, 200, 100), display), Rect(100, 100, 200, 100));
}

TEST(RecordingGeometry, ScaleCapsH264At4096By2304) {
    EXPECT_DOUBLE_EQ(RecordingCoordinator::recordingScale(Rect(0, 0, 5120, 2880), 2, true, true), 0.8);
    EXPECT_DOUBLE_EQ(RecordingCoordinator::recordingScale(Rect(0, 0, 1000, 3000), 2, true, true), 0.768);
    EXPECT_DOUBLE_EQ(RecordingCoordinator::recordingScale(Rect(0, 0, 5120, 2880), 2, true, false), 2);
    EXPECT_DOUBLE_EQ(RecordingCoordinator::recordingScale(Rect(0, 0, 100, 100), 2, false, true), 1);
}

TEST(RecordingGeometry, BarPlacement) {
    const Rect visible(0, 80, 1440, 795);
    struct Case {
        Rect area;
        Point origin;
    } cases[] = {
        {Rect(400, 400, 300, 200), Point{452, 344}},     // centred, 12 points below
        {Rect(400, 90, 300, 200), Point{452, 302}},      // too close to the bottom: above
        {visible, Point{622, 875 - 44 - 8}},             // fills the frame: at the top, over the area
        {Rect(0, 400, 50, 50), Point{8, 344}},           // far left: 8 points inside
        {Rect(1400, 400, 40, 50), Point{1440 - 196 - 8, 344}},
        {Rect(400, 80, 300, 795), Point{712, 455.5}},    // as high as the frame: beside it, on the right
        {Rect(1000, 80, 440, 795), Point{792, 455.5}},   // or on the left
    };
    for (const Case& c : cases) EXPECT_EQ(RecordingControlBar::origin(c.area, visible), c.origin);

    // A whole screen goes to the top of the first other screen with room for the bar; with none, over the area.
    const Rect whole(0, 0, 1440, 900);
    const Rect other(1440, 360, 960, 540), tiny(-100, 0, 100, 40);
    EXPECT_EQ(RecordingControlBar::origin(whole, visible, {tiny, other}), (Point{1440 + 480 - 98, 900 - 44 - 8}));
    EXPECT_EQ(RecordingControlBar::origin(whole, visible, {tiny}), (Point{622, 875 - 44 - 8}));
    // A screen that mirrors the recorded one has no room outside it.
    EXPECT_EQ(RecordingControlBar::origin(whole, visible, {visible}), (Point{622, 875 - 44 - 8}));
}

TEST(RecordingTexts, ElapsedTimeByteCountsAndNotices) {
    EXPECT_EQ(RecordingSession::elapsedText(59.9), "0:59");
    EXPECT_EQ(RecordingSession::elapsedText(60), "1:00");
    EXPECT_EQ(RecordingSession::elapsedText(3600), "60:00");
    for (const auto& [bytes, text] : std::vector<std::pair<int64_t, QString>>{
             {0, "Zero KB"}, {2'500, "3 KB"}, {880'000, "880 KB"}, {25'300'000, "25.3 MB"}, {999'999, "1 MB"}, {20'000'000, "20 MB"}})
        EXPECT_EQ(byteCountText(bytes), text) << bytes;
    using C = RecordingCoordinator;
    EXPECT_EQ(C::recordingNotice(CaptureKind::video, RecordingAction::save, 59.96, 0, "a.mp4").first,
              "Saved video \u00b7 60.0 s \u00b7 Zero KB");
    EXPECT_EQ(C::recordingNotice(CaptureKind::video, RecordingAction::save, 3599.9, 10, "a.mp4").first.section(" \u00b7 ", 1, 1),
              "59:59");
    EXPECT_EQ(C::recordingNotice(CaptureKind::video, RecordingAction::save, 3600, 10, "a.mp4").first.section(" \u00b7 ", 1, 1),
              "60:00");
    EXPECT_EQ(C::recordingNotice(CaptureKind::gif, RecordingAction::copy, 1, 20'000'000, "a.gif").second, "a.gif");
    EXPECT_EQ(C::recordingNotice(CaptureKind::video, RecordingAction::copy, 1, 90'000'000, "a.mp4").second, "a.mp4");
}

TEST(LiveAreaPickerGeometry, SelectionAndPills) {
    EXPECT_EQ(LiveAreaPicker::selection({26.5, 36.8}, {10.3, 20.7}), Rect(10, 20, 17, 17));
    EXPECT_EQ(LiveAreaPicker::selection({0, 0}, {16, 16}), Rect(0, 0, 16, 16));
    EXPECT_FALSE(LiveAreaPicker::selection({0, 0}, {15.9, 100}));
    EXPECT_FALSE(LiveAreaPicker::selection({0, 0}, {100, 15.9}));
    EXPECT_EQ(LiveAreaPicker::sizeText(Rect(0, 0, 99.9, 360)), "99 \u00d7 360");
    EXPECT_EQ(LiveAreaPicker::sizePill(Rect(100, 10, 200, 100), Size{76, 16}), Rect(200, 8, 100, 28));
    EXPECT_EQ(LiveAreaPicker::sizePill(Rect(100, 200, 200, 100), Size{76, 16}), Rect(200, 170, 100, 28));
    EXPECT_EQ(LiveAreaPicker::hintPill(Size{1440, 900}, Size{276, 16}), Rect(570, 820, 300, 28));
}

namespace {

std::shared_ptr<const PixelBuffer> solidFrame(int width, int height, uint8_t level, int padding = 0) {
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->bytesPerRow = width * 4 + padding;
    buffer->bytes.assign(size_t(buffer->bytesPerRow) * height, level);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) buffer->bytes[size_t(y) * buffer->bytesPerRow + x * 4 + 3] = 255;
    return buffer;
}

}  // namespace

TEST(GIFSink, FramesCarryTheirChangedAreaOnly) {
    auto sink = std::make_shared<GIFRecorder>(200, 100);
    const QString url = sink->url();
    // The first frame is whole even with dirty rectangles.
    sink->append({solidFrame(200, 100, 10), std::vector<Rect>{Rect(1, 1, 2, 2)}, 1.0});
    // Two rectangles make one area; an empty list and rectangles outside add nothing.
    sink->append({solidFrame(200, 100, 200), std::vector<Rect>{Rect(10, 10, 20, 20), Rect(100, 50, 10, 10)}, 1.1});
    sink->append({solidFrame(200, 100, 90), std::vector<Rect>{}, 1.2});
    sink->append({solidFrame(200, 100, 90), std::vector<Rect>{Rect(300, 300, 5, 5)}, 1.3});
    // Without a list the frame is whole.
    sink->append({solidFrame(200, 100, 60, 16), std::nullopt, 1.4});
    sink->appendAudio(RecordedAudio{{0.f, 0.f}, 2, 48000, 1.0}, false);
    const auto future = sink->finish(2.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 30000));
    EXPECT_EQ(future.result(), url);
    const test::DecodedGif gif = test::decodeWithGiflib(url.toStdString());
    ASSERT_EQ(gif.areas.size(), 3u);
    EXPECT_EQ(gif.areas[0], (PixelRect{0, 0, 200, 100}));
    EXPECT_EQ(gif.areas[1], (PixelRect{10, 10, 100, 50}));
    EXPECT_EQ(gif.areas[2], (PixelRect{0, 0, 200, 100}));
    // Padding at the ends of rows never reaches the picture.
    EXPECT_NEAR(gif.canvases[2].row(50)[4 * 150], 60, 4);
    QFile::remove(url);
}

TEST(GIFSink, TheFileIsPrivateUntilFinishedThenAnOrdinaryFile) {
    const auto mode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    const mode_t mask = ::umask(022);
    auto sink = std::make_shared<GIFRecorder>(40, 30);
    EXPECT_TRUE(sink->url().startsWith(GIFRecorder::inProgressFolder() + "/pelvane-recording-"));
    EXPECT_EQ(mode(GIFRecorder::inProgressFolder()), 0700);
    EXPECT_EQ(mode(sink->url()), 0600);
    sink->append({solidFrame(40, 30, 10), std::nullopt, 1.0});
    const auto future = sink->finish(2.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 30000));
    EXPECT_EQ(mode(future.result()), 0644);
    ::umask(mask);
    QFile::remove(sink->url());
}

TEST(GIFSink, CancelRemovesTheFile) {
    GIFRecorder sink(40, 30);
    sink.append({solidFrame(40, 30, 10), std::nullopt, 1.0});
    sink.cancel();
    EXPECT_FALSE(QFile::exists(sink.url()));
    sink.append({solidFrame(40, 30, 10), std::nullopt, 1.5});  // late frames do no harm
    EXPECT_FALSE(QFile::exists(sink.url()));
}

// Stopped before its first frame reached the writer, with or without frames coming after the stop: the GIF
// fails as a video does, "Nothing was recorded.", and leaves no file.
TEST(GIFSink, AGifStoppedBeforeItsFirstFrameIsNothingAndLeavesNoFile) {
    for (const bool lateFrame : {false, true}) {
        SCOPED_TRACE(lateFrame ? "a frame after the stop" : "no frame");
        GIFRecorder sink(40, 30);
        const auto future = sink.finish(2.0);
        if (lateFrame) sink.append({solidFrame(40, 30, 10), std::nullopt, 1.0});
        ASSERT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 30000));
        try {
            const QString url = future.result();
            ADD_FAILURE() << "a GIF without a frame was finished: " << QFileInfo(url).size() << " bytes";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "Nothing was recorded.");
        }
        EXPECT_FALSE(QFile::exists(sink.url()));
    }
    EXPECT_TRUE(GIFRecorder::leftovers().recordings.isEmpty());
}

// Killed between writing its end and removing itself, a GIF without a frame is left whole in the in-progress
// folder: recovery removes it, as one without a whole frame, rather than leaving it to be counted at every start.
TEST(GIFSink, AFinishedGifWithoutAFrameLeftBehindIsRemovedByRecovery) {
    ASSERT_TRUE(QDir().mkpath(GIFRecorder::inProgressFolder()));
    const QString left = GIFRecorder::inProgressFolder() + "/pelvane-recording-EMPTY.gif";
    GIFWriter(QFile::encodeName(left).toStdString(), 40, 30, 8).finish(1.0);
    ASSERT_EQ(QFileInfo(left).size(), 33);
    ASSERT_EQ(GIFRecorder::leftovers().recordings, QStringList{left});
    EXPECT_EQ(GIFRecorder::recover(left).frames, 0);
    EXPECT_FALSE(QFile::exists(left));
}

TEST(RecordingControlBar, ButtonsActOnlyOnAReleaseInsideAndTheBarShowsTheTime) {
    int stops = 0, cancels = 0;
    RecordingControlBar bar([&] { ++stops; }, [&] { ++cancels; });
    BarButton* stop = bar.stopButton();
    EXPECT_EQ(stop->size(), QSize(70, 28));
    EXPECT_EQ(bar.cancelButton()->size(), QSize(26, 26));
    EXPECT_EQ(stop->accessibleName(), "Stop recording");
    EXPECT_EQ(bar.cancelButton()->toolTip(), "Cancel: discard the recording");
    // Pressed inside, released outside: nothing.
    QTest::mousePress(stop, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(stop->pressed());
    QTest::mouseRelease(stop, Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_EQ(stops, 0);
    QTest::mouseClick(stop, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseClick(bar.cancelButton(), Qt::LeftButton, {}, QPoint(13, 13));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(cancels, 1);
    // Assistive tools see two buttons and press them as a click does.
    for (BarButton* button : {stop, bar.cancelButton()}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(accessible && accessible->actionInterface());
        EXPECT_EQ(accessible->role(), QAccessible::Button);
        EXPECT_EQ(accessible->text(QAccessible::Name), button->accessibleName());
        EXPECT_EQ(accessible->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(bar.timeText(), "0:00");
    bar.setSeconds(75 * 60);
    EXPECT_EQ(bar.timeText(), "75:00");
}
