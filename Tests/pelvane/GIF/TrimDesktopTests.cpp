// Both trim windows on the test desktop, with the real player: trimming, making a GIF, closing, and their
// screenshots.
#include "Capture/GIF/FilmStrip.h"
#include "Capture/GIF/GIFTrimWindow.h"
#include "Capture/CaptureCoordinator.h"
#include "Models/CaptureKind.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "Capture/GIF/VideoToGIF.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "GIFEncoding/GIFWriter.h"
#include "MediaProbe.h"
#include "Support/FileFaults.h"
#include "Support/TestEnvironment.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/VideoReader.h"
#include "VideoWriting/VideoWriter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVideoWidget>
#include <QtEndian>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <optional>
#include <thread>

using namespace pelvane;
using namespace pelvane::test;

namespace {

QString artifactPath(const QString& name) {
    const QString folder = binaryDir() + "/Tests/pelvane/GIF/artifacts";
    QDir().mkpath(folder);
    return folder + "/" + name;
}

void drag(FilmStrip* strip, double from, double to) {
    const int y = strip->height() / 2;
    QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(int(from), y));
    QTest::mouseMove(strip, QPoint(int(to), y));
    QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(int(to), y));
}

double centre(FilmStrip* strip, int i) { return (strip->x(i) + strip->x(i + 1)) / 2; }

class TrimDesktop : public ::testing::Test {
protected:
    QString movie(const char* name) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeMovie(QFile::encodeName(path).toStdString(), {.width = 640, .height = 360, .tone = true}));
        return path;
    }

    VideoTrimWindow* openVideo(const QString& path) {
        auto* window = new VideoTrimWindow(
            path,
            [this](const QString& file, std::optional<TimeRange> range) {
                calls << QString("gif %1 %2").arg(QFileInfo(file).fileName(),
                                                  range ? QString::asprintf("%.3f+%.3f", range->start, range->duration)
                                                        : QString("all"));
            },
            [this] { calls << "done"; });
        window->post = [this](const QString& title, const QString& body, double seconds, const Notifier::Action&) {
            calls << QString("post %1 | %2 | %3").arg(title, body).arg(seconds);
        };
        window->trash = [this](const QString& file) { calls << "trash " + QFileInfo(file).fileName(); };
        window->refreshHistory = [this] { calls << "refresh"; };
        window->present();
        return window;
    }

    // Three flat frames, 0.1 s each.
    QString smallGif(int width, int height) {
        const QString path = dir.filePath("clip.gif");
        GIFWriter writer(QFile::encodeName(path).toStdString(), width, height, 4);
        for (int i = 0; i < 3; ++i) {
            auto image = std::make_shared<RgbaImage>(width, height);
            std::fill(image->pixels.begin(), image->pixels.end(), uint8_t(80 * i));
            while (!writer.add(image, i * 0.1)) QTest::qWait(2);
        }
        writer.finish(0.3);
        return path;
    }

    QTemporaryDir dir;
    QStringList calls;
};

}  // namespace

TEST_F(TrimDesktop, VideoTrimCutsTheKeptRangeInPlace) {
    const QString path = movie("clip.mp4");
    VideoTrimWindow* window = openVideo(path);
    EXPECT_EQ(window->windowTitle(), "Trim · clip.mp4");
    EXPECT_EQ(VideoTrimWindow::open().size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrimBarShown(); }, 60000));
    FilmStrip* strip = window->strip();
    EXPECT_EQ(strip->frameCount(), 150);
    ASSERT_TRUE(window->keptRange());
    EXPECT_NEAR(window->keptRange()->duration, 5.0, 1e-6);

    // Frames 30 to 74 kept: 1.0 s to 2.5 s.
    drag(strip, strip->x(0) - 6, centre(strip, 30));
    drag(strip, strip->x(150) + 6, centre(strip, 74));
    ASSERT_EQ(strip->start(), 30);
    ASSERT_EQ(strip->end(), 74);
    QTest::qWait(800);
    // From the screen: the player draws into a window of its own, which a widget grab leaves out.
    EXPECT_TRUE(window->screen()->grabWindow(window->winId()).save(artifactPath("video-trim-window.png")));

    window->trim();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.contains("post Trimmed | 1.5 s kept | 2"); }, 60000))
        << calls.join('\n').toStdString();
    EXPECT_EQ(calls.filter("done").size(), 1);
    EXPECT_TRUE(VideoTrimWindow::open().empty());
    EXPECT_NEAR(mediaDuration(QFile::encodeName(path).toStdString()), 1.5, 1e-3);
    const Probe probe = probeMedia(QFile::encodeName(path).toStdString());
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->decodedFrames, 45);
}

// A recording of a still area holds a few pictures over a long time, so its average rate is a fraction of
// a frame per second; the handles still move in steps of its nominal frame interval (1/60 s where the
// stream's times keep to a finer grid).
// Before Play the player shows the video's first picture, not a black area.
TEST_F(TrimDesktop, VideoTrimShowsTheFirstPictureBeforePlay) {
    VideoTrimWindow* window = openVideo(movie("clip.mp4"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrimBarShown(); }, 60000));
    const QWidget* video = window->findChild<QVideoWidget*>();
    ASSERT_TRUE(video);
    const auto lit = [&] {
        const QPoint at = video->mapToGlobal(QPoint(0, 0)) - window->screen()->geometry().topLeft();
        const QImage shot = window->screen()->grabWindow(0, at.x(), at.y(), video->width(), video->height()).toImage();
        int bright = 0, all = 0;
        for (int y = 0; y < shot.height(); y += 8)
            for (int x = 0; x < shot.width(); x += 8, ++all)
                if (qGray(shot.pixel(x, y)) > 40) ++bright;
        return all > 0 && bright * 4 > all;
    };
    EXPECT_TRUE(QTest::qWaitFor(lit, 10000)) << "the video area stays black";
    EXPECT_NE(window->player()->playbackState(), QMediaPlayer::PlayingState);
    EXPECT_EQ(window->player()->position(), 0);
    window->screen()->grabWindow(window->winId()).save(artifactPath("video-trim-first-picture.png"));
    window->cancel();
    ASSERT_TRUE(QTest::qWaitFor([] { return VideoTrimWindow::open().empty(); }, 10000));
}

TEST_F(TrimDesktop, VideoTrimHandlesMoveInFrameIntervalsOfAStillRecording) {
    struct Case {
        VideoWriter::Codec codec;
        int fps;
        double stepsPerSecond;
    };
    for (const Case c : {Case{VideoWriter::Codec::hevc, 30, 30}, Case{VideoWriter::Codec::h264, 60, 60}}) {
        SCOPED_TRACE(c.fps);
        const QString path = dir.filePath(QString("still-%1.mp4").arg(c.fps));
        {
            VideoWriter writer(QFile::encodeName(path).toStdString(), {320, 180, c.fps, c.codec, false, false});
            for (double t : {0.0, 6.42, 12.85}) {
                writer.appendVideo(makeFrame(320, 180, 0, 100 + t));
                while (writer.queuedFrames() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            writer.finish(100 + 19.3);
        }
        calls.clear();
        VideoTrimWindow* window = openVideo(path);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrimBarShown(); }, 60000));
        FilmStrip* strip = window->strip();
        const int steps = int(std::ceil(19.3 * c.stepsPerSecond - 1e-6));
        EXPECT_EQ(strip->frameCount(), steps);

        // 3.0 s to 10.5 s kept, neither on a picture.
        drag(strip, strip->x(0) - 6, centre(strip, int(3.0 * c.stepsPerSecond)));
        drag(strip, strip->x(steps) + 6, centre(strip, int(10.5 * c.stepsPerSecond) - 1));
        const std::optional<TimeRange> kept = window->keptRange();
        ASSERT_TRUE(kept);
        EXPECT_NEAR(kept->start, strip->start() / c.stepsPerSecond, 1e-9);
        EXPECT_NEAR(kept->start + kept->duration, (strip->end() + 1) / c.stepsPerSecond, 1e-9);
        EXPECT_NEAR(kept->start, 3.0, 1.01 / c.stepsPerSecond);
        EXPECT_NEAR(kept->start + kept->duration, 10.5, 1.01 / c.stepsPerSecond);
        window->trim();
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls.filter("post Trimmed").size() == 1; }, 60000))
            << calls.join('\n').toStdString();
        // The picture of 0 s is shown from the start, the one of 6.42 s up to the kept range's end.
        EXPECT_NEAR(mediaDuration(QFile::encodeName(path).toStdString()), kept->duration, 0.02);
        const Probe probe = probeMedia(QFile::encodeName(path).toStdString());
        ASSERT_NE(probe.video(), nullptr);
        EXPECT_EQ(probe.video()->decodedFrames, 2);
    }
}

TEST_F(TrimDesktop, VideoTrimSaveAsGIFDiscardAndAnUnplayableFile) {
    const QString path = movie("clip.mp4");
    VideoTrimWindow* window = openVideo(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrimBarShown(); }, 60000));
    drag(window->strip(), window->strip()->x(0) - 6, centre(window->strip(), 15));
    window->saveAsGIF();
    EXPECT_EQ(calls, (QStringList{"gif clip.mp4 0.500+4.500", "done"}));

    calls.clear();
    window = openVideo(path);
    window->discard();
    EXPECT_EQ(calls, (QStringList{"trash clip.mp4", "refresh", "done"}));

    // Not a video: the player and the bottom bar, no handles; Trim closes and changes nothing.
    calls.clear();
    QFile junk(dir.filePath("junk.mp4"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'j'));
    junk.close();
    window = openVideo(junk.fileName());
    QTest::qWait(1500);
    EXPECT_FALSE(window->isTrimBarShown());
    EXPECT_FALSE(window->keptRange());
    window->saveAsGIF();
    EXPECT_EQ(calls, (QStringList{"gif junk.mp4 all", "done"}));
}

// A recording on a disk whose reads stall past the middle of its pictures: the player shows it, the trim
// bar's reading ends at its step limit, and the hint says the video couldn't be read instead of offering
// handles that never come.
TEST_F(TrimDesktop, VideoTrimOnAStalledDiskSaysTheVideoCouldntBeRead) {
    const QString written = dir.filePath("clip.mp4");
    ASSERT_TRUE(writeMovie(QFile::encodeName(written).toStdString(), {.width = 640, .height = 360}));
    const std::string bytes = fileBytes(QFile::encodeName(written).toStdString());
    std::optional<BoxSpan> pictures;
    for (const BoxSpan& box : wholeBoxes(bytes))
        if (box.type == "mdat") pictures = box;
    ASSERT_TRUE(pictures);
    TricklingFileSystem trickling(QFile::encodeName(dir.filePath("slow")).toStdString(), bytes,
                                  (pictures->start + pictures->end) / 2, pictures->end);
    if (!trickling.mounted()) GTEST_SKIP() << "mounting a FUSE file system needs root and /dev/fuse";
    VideoTrimWindow* window = openVideo(QFile::decodeName(trickling.path().c_str()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->hintText() == "The video couldn't be read."; }, 120000))
        << window->hintText().toStdString();
    EXPECT_FALSE(window->isTrimBarShown());
    window->close();
}

// Files named as recordings that are of another kind, as the history lists them from the save folder: making
// a GIF of one says the video can't be read, and so does the trim window, which shows at once with the player
// and the bottom bar but never hands the file to the player (it would read it on this thread, letting FFmpeg
// guess its kind: a live playlist's reader waits for ever).
TEST_F(TrimDesktop, VideoTrimAndMakeGIFSayAFileOfAnotherKindCantBeRead) {
    for (const ForeignFile& foreign : writeForeignFiles(dir.path().toStdString(), "pelvane-")) {
        SCOPED_TRACE(foreign.kind);
        const QString path = QString::fromStdString(foreign.path);
        QFuture<QString> gif = VideoToGIF::convert(path, std::nullopt, 15, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return gif.isFinished(); }, 60000)) << "the conversion never ended";
        try {
            gif.result();
            ADD_FAILURE() << "a GIF was made";
        } catch (const VideoToGIF::ConversionError& error) {
            EXPECT_EQ(error.localizedDescription(), "The video couldn't be read.");
        }

        calls.clear();
        VideoTrimWindow* window = openVideo(path);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->hintText() == "The video couldn't be read."; }, 60000))
            << window->hintText().toStdString();
        EXPECT_TRUE(window->player()->source().isEmpty());
        EXPECT_FALSE(window->isTrimBarShown());
        window->saveAsGIF();
        EXPECT_EQ(calls, (QStringList{"gif " + QFileInfo(path).fileName() + " all", "done"}));
    }
    // A movie of ours is handed to the player.
    VideoTrimWindow* window = openVideo(movie("clip.mp4"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrimBarShown(); }, 60000));
    EXPECT_EQ(window->hintText(), "Drag the yellow handles, then Trim.");
    EXPECT_FALSE(window->player()->source().isEmpty());
    window->close();
}

// The player guesses a file's kind from its first bytes, where the check reads it as a movie: a file that is
// both, a playlist whose first line the movie reader takes for a box of 591 MB it passes over to a movie of
// ours, is no more handed to the player than a playlist. And the player reads the very file that was checked:
// a FIFO put in its place before the check's answer arrives is never opened.
TEST_F(TrimDesktop, VideoTrimHandsThePlayerOnlyTheFileItCheckedAsAMovie) {
    const QString inner = dir.filePath("inner.mp4");
    ASSERT_TRUE(writeMovie(QFile::encodeName(inner).toStdString(),
                           {.width = 64, .height = 48, .frames = 10, .fragmented = true}));
    QFile innerFile(inner);
    ASSERT_TRUE(innerFile.open(QIODevice::ReadOnly));
    const QByteArray movieBytes = innerFile.readAll();
    const QString both = dir.filePath("pelvane-both.mp4");
    {
        QFile file(both);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nmissing.ts\n#EXT-X-ENDLIST\n";
        file.write(playlist);
        const qint64 box = qFromBigEndian<quint32>(playlist.constData());
        ASSERT_TRUE(file.resize(box));
        ASSERT_TRUE(file.seek(box));
        file.write(movieBytes);
    }
    ASSERT_NO_THROW(VideoReader(QFile::encodeName(both).toStdString())) << "no movie to the check";
    VideoTrimWindow* window = openVideo(both);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->hintText() == "The video couldn't be read."; }, 60000))
        << window->hintText().toStdString();
    EXPECT_TRUE(window->player()->source().isEmpty());
    window->close();

    const QString path = movie("clip.mp4");
    window = openVideo(path);
    // The check runs while this thread sleeps, and its answer waits in the event queue.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const QString kept = dir.filePath("kept.mp4");
    ASSERT_TRUE(QFile::rename(path, kept));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // Should the player open the FIFO, a writer comes after a while and closes it, so that the test fails
    // rather than waits for ever.
    std::atomic<bool> over = false;
    std::thread writer([&] {
        for (int i = 0; i < 600 && !over; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (i < 100) continue;
            // Only a reader waiting lets this open.
            if (const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK); fd >= 0) {
                ::close(fd);
                return;
            }
        }
    });
    const bool shown = QTest::qWaitFor([&] { return window->isTrimBarShown(); }, 60000);
    over = true;
    writer.join();
    EXPECT_TRUE(shown) << window->hintText().toStdString();
    window->close();
}

TEST_F(TrimDesktop, GIFTrimWindowAndFilmStripLookRight) {
    const QString path = dir.filePath("clip.gif");
    const QString video = movie("source.mp4");
    {
        // A GIF from the video's pictures, 10 fps.
        GIFWriter writer(QFile::encodeName(path).toStdString(), 320, 180, 8);
        for (int i = 0; i < 50; ++i) {
            const VideoFrame frame = makeFrame(320, 180, i * 3, 0);
            auto image = std::make_shared<RgbaImage>(320, 180);
            for (size_t p = 0; p < image->pixels.size(); p += 4) {
                image->pixels[p] = frame.bgra.get()[p + 2];
                image->pixels[p + 1] = frame.bgra.get()[p + 1];
                image->pixels[p + 2] = frame.bgra.get()[p];
                image->pixels[p + 3] = 255;
            }
            while (!writer.add(image, i * 0.1)) QTest::qWait(2);
        }
        writer.finish(5.0);
    }
    GIFTrimWindow* window = GIFTrimWindow::show(path, [this] { calls << "done"; });
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isLoaded(); }, 60000));
    FilmStrip* strip = window->strip();
    drag(strip, strip->x(0) - 6, centre(strip, 10));
    drag(strip, strip->x(50) + 6, centre(strip, 29));
    drag(strip, centre(strip, 18), centre(strip, 18));
    EXPECT_EQ(window->readout(), "0:01.0 – 0:03.0 · 2.0 s of 5.0 s");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isPreviewPending(); }, 60000));
    EXPECT_EQ(window->previewFrame(), 18);
    QTest::qWait(200);
    EXPECT_TRUE(window->grab().save(artifactPath("gif-trim-window.png")));
    EXPECT_TRUE(strip->grab().save(artifactPath("film-strip.png")));
    window->close();
    EXPECT_EQ(calls, QStringList{"done"});
}

// Escape closes either trim window as Cancel (or the close button) would: the file stays as it was.
TEST_F(TrimDesktop, EscapeClosesBothTrimWindowsLeavingTheFile) {
    const QString video = movie("clip.mp4");
    VideoTrimWindow* window = openVideo(video);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isTrimBarShown(); }, 60000));
    drag(window->strip(), window->strip()->x(0) - 6, centre(window->strip(), 30));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(VideoTrimWindow::open().empty());
    EXPECT_EQ(calls, QStringList{"done"});
    EXPECT_NEAR(mediaDuration(QFile::encodeName(video).toStdString()), 5.0, 1e-3);

    calls.clear();
    const QString gif = smallGif(8, 8);
    QFile original(gif);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();
    original.close();
    GIFTrimWindow* gifWindow = GIFTrimWindow::show(gif, [this] { calls << "done"; });
    ASSERT_TRUE(gifWindow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gifWindow->isLoaded(); }, 60000));
    drag(gifWindow->strip(), gifWindow->strip()->x(0) - 6, centre(gifWindow->strip(), 1));
    ASSERT_TRUE(QTest::qWaitForWindowActive(gifWindow));
    QTest::keyClick(gifWindow, Qt::Key_Escape);
    EXPECT_TRUE(GIFTrimWindow::open().empty());
    EXPECT_EQ(calls, QStringList{"done"});
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(original.readAll(), before);
}

// Dragged to the 2x monitor, either trim window keeps its width in points and fits the monitor, so its
// controls keep their room.
TEST_F(TrimDesktop, BothTrimWindowsKeepTheirPointsOnThe2xMonitor) {
    QScreen *left = nullptr, *right = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    if (!left || !right) GTEST_SKIP() << "needs the 1x and 2x monitors of the test desktop";
    const QString gif = smallGif(64, 36);
    const auto check = [&](QWidget* window, const char* name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
        const int width = window->width();
        QProcess::execute("xdotool", {"windowmove", QString::number(window->winId()), "60", "60"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->screen() == left; }, 10000));
        QProcess::execute("xdotool", {"windowmove", QString::number(window->winId()), "1960", "40"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->screen() == right; }, 10000));
        const QRect area = right->availableGeometry();
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->width() == width && area.contains(window->frameGeometry()); },
                                    10000))
            << window->width() << "x" << window->height() << " for " << width;
        EXPECT_GE(window->height(), 360);
        window->grab().save(artifactPath(QString("%1-on-2x.png").arg(name)));
    };
    VideoTrimWindow* video = openVideo(movie("clip.mp4"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return video->isTrimBarShown(); }, 60000));
    check(video, "video-trim");
    video->cancel();
    GIFTrimWindow* gifWindow = GIFTrimWindow::show(gif, [this] { calls << "done"; });
    ASSERT_TRUE(gifWindow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gifWindow->isLoaded(); }, 60000));
    check(gifWindow, "gif-trim");
    gifWindow->close();
    ASSERT_TRUE(QTest::qWaitFor([] { return VideoTrimWindow::open().empty() && GIFTrimWindow::open().empty(); }, 10000));
}

// The trim hook's path: the coordinator opens the window that suits the file, and nothing for other kinds.
TEST_F(TrimDesktop, OpenTrimOpensTheWindowForTheKind) {
    UserDefaults store(dir.filePath("settings.json"));
    AppSettings settings(store, dir.filePath("autostart.desktop"));
    CaptureCoordinator::Collaborators c;
    QStringList diary;
    c.diary = [&](const QString& text) { diary << text; };
    c.recording.leftovers = [] { return QStringList(); };
    CaptureCoordinator coordinator(settings, std::move(c));

    const QString video = movie("clip.mp4");
    const QString gif = smallGif(8, 8);
    coordinator.openTrim(dir.filePath("shot.png"), CaptureKind::image);
    EXPECT_TRUE(GIFTrimWindow::open().empty());
    EXPECT_TRUE(VideoTrimWindow::open().empty());

    coordinator.openTrim(gif, CaptureKind::gif);
    coordinator.openTrim(video, CaptureKind::video);
    ASSERT_EQ(GIFTrimWindow::open().size(), 1u);
    ASSERT_EQ(VideoTrimWindow::open().size(), 1u);
    EXPECT_EQ(diary, (QStringList{"Opened the video trim window", "Opened the GIF trim window", "Opened the video trim window"}));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(GIFTrimWindow::open().front()));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(VideoTrimWindow::open().front()));
    GIFTrimWindow::open().front()->close();
    VideoTrimWindow::open().front()->close();
    EXPECT_TRUE(GIFTrimWindow::open().empty());
    EXPECT_TRUE(VideoTrimWindow::open().empty());
}

// The cut and GIF self-test through the real program, with a clean home: its three lines beside the video.
TEST_F(TrimDesktop, TheCutAndGIFSelfTestReportsThroughTheProgram) {
    const QString video = dir.filePath("clip.mp4");
    ASSERT_TRUE(writeMovie(QFile::encodeName(video).toStdString(), {.width = 320, .height = 180, .frames = 90}));
    const QString report = video + ".phase3.txt";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("PELVANE_TEST_PHASE3", video);
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(binaryDir() + "/Sources/pelvane/pelvane");
    ASSERT_TRUE(program.waitForStarted(30000));
    const bool written = QTest::qWaitFor([&] { return QFile::exists(report); }, 120000);
    program.terminate();
    if (!program.waitForFinished(10000)) program.kill();
    ASSERT_TRUE(written) << program.readAllStandardError().toStdString();

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    EXPECT_EQ(lines[0], "makeGIF: frames 45, 320x180, 3.00 s");
    EXPECT_EQ(lines[1], "cut 1–2.5 s: 1.50 s, playable true");
    // Ten frames of 1/15 s: each stored as 6 or 7 hundredths.
    EXPECT_TRUE(lines[2].startsWith("trim GIF to frames 5–15: frames 10, 320x180, 0.6")) << lines[2].toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath("phase3-cut.mp4")));
    EXPECT_NEAR(mediaDuration(QFile::encodeName(dir.filePath("phase3-cut.mp4")).toStdString()), 1.5, 1e-3);
}
