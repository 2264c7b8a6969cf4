#include "Capture/GIF/FilmStrip.h"
#include "Capture/GIF/GIFRecorder.h"
#include "Capture/GIF/GIFTrimWindow.h"
#include "Capture/GIF/VideoToGIF.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "GIFEncoding/GIFFrameEncoder.h"
#include "MediaProbe.h"
#include "GIFEncoding/GIFReader.h"
#include "GIFEncoding/GIFWriter.h"
#include "GifOracle.h"
#include "Models/Error.h"
#include "Support/DamagedGif.h"
#include "Support/SparseGif.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include <QAccessible>
#include <QCryptographicHash>
#include <QDir>
#include <QtEndian>
#include <QTimer>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// A GIF whose frame i is a flat colour of its own and lasts delays[i] hundredths.
void writeGif(const QString& path, const std::vector<int>& delays, int width = 24, int height = 16) {
    GIFWriter writer(QFile::encodeName(path).toStdString(), width, height, 8);
    double t = 0;
    for (size_t i = 0; i < delays.size(); ++i) {
        auto image = std::make_shared<RgbaImage>(width, height);
        for (size_t p = 0; p < image->pixels.size(); p += 4) {
            image->pixels[p] = uint8_t(i * 20);
            image->pixels[p + 1] = uint8_t(255 - i * 20);
            image->pixels[p + 2] = uint8_t(i % 2 ? 200 : 40);
            image->pixels[p + 3] = 255;
        }
        while (!writer.add(image, t)) QTest::qWait(2);
        t += delays[i] / 100.0;
    }
    writer.finish(t);
}

// Whether this process holds the file open.
bool isHeldOpen(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System))
        if (fd.symLinkTarget() == target) return true;
    return false;
}

// A named pipe whose reader waits in open() until a writer comes. The writer comes when asked, or after
// half a minute at the latest, so that a reader on the GUI thread is let go in the end.
class PipeWithLateWriter {
public:
    explicit PipeWithLateWriter(QString path) : path_(std::move(path)) {
        ok_ = ::mkfifo(QFile::encodeName(path_).constData(), 0600) == 0;
        writer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::seconds(30), [this] { return asked_; });
            // Without blocking: a reader waiting in open() counts, and is released when the writer closes.
            const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            came_ = true;
        });
    }
    ~PipeWithLateWriter() {
        comeNow();
        writer_.join();
    }
    bool ok() const { return ok_; }
    bool writerCame() const { return came_; }
    void comeNow() {
        {
            std::lock_guard lock(mutex_);
            asked_ = true;
        }
        wake_.notify_one();
    }

private:
    QString path_;
    bool ok_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;
    std::atomic<bool> came_{false};
    std::thread writer_;
};

QByteArray digest(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                          : QByteArray();
}

std::vector<double> seconds(const std::vector<int>& hundredths) {
    std::vector<double> out;
    for (int h : hundredths) out.push_back(h / 100.0);
    return out;
}

class GIFTrim : public ::testing::Test {
protected:
    QString file(const char* name) const { return dir.filePath(name); }

    // A shown window whose notices, Trash moves and history refreshes are recorded, once it has read the
    // file; nullptr when it closed again instead.
    GIFTrimWindow* show(const QString& path) {
        QPointer<GIFTrimWindow> window = GIFTrimWindow::show(path, [this] { calls << "done"; });
        if (!window) return nullptr;
        window->post = [this](const QString& title, const QString& body, double seconds, const Notifier::Action&) {
            calls << QString("post %1 | %2 | %3").arg(title, body).arg(seconds);
        };
        window->trash = [this](const QString& path) { calls << "trash " + QFileInfo(path).fileName(); };
        window->refreshHistory = [this] { calls << "refresh"; };
        window->resize(424 + 32 + 42, 540);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window || window->isLoaded(); }, 60000));
        if (window) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isPreviewPending(); }, 60000));
        }
        QTest::qWait(50);
        return window;
    }

    // The middle of frame i on the strip.
    static double centre(FilmStrip* strip, int i) { return (strip->x(i) + strip->x(i + 1)) / 2; }

    // Presses at `from` on the strip and drags to `to` (view coordinates).
public:
    static void drag(FilmStrip* strip, double from, double to) {
        const int y = strip->height() / 2;
        QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(int(from), y));
        QTest::mouseMove(strip, QPoint(int(to), y));
        QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(int(to), y));
    }

    bool waitFor(const QString& line) {
        return QTest::qWaitFor([&] { return calls.contains(line); }, 60000);
    }

    QTemporaryDir dir;
    QStringList calls;
};

}  // namespace

// A GIF made of a video and the temporaries of a GIF trim and a video trim are written in the private folder,
// owner-only, and nothing in the shared temporary folder; what a crash leaves there goes at the next start.
TEST_F(GIFTrim, FilesBeingWrittenStayInThePrivateFolder) {
    QTemporaryDir shared;
    const QByteArray tmpdir = qgetenv("TMPDIR");
    qputenv("TMPDIR", shared.path().toUtf8());
    const auto restore = qScopeGuard([&] { tmpdir.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", tmpdir); });
    const QString folder = GIFRecorder::inProgressFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    GIFRecorder::leftovers();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto closeWatch = qScopeGuard([&] { ::close(watch); });
    const int inShared = ::inotify_add_watch(watch, QFile::encodeName(shared.path()).constData(), IN_CREATE);
    const int inFolder = ::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_CREATE);
    ASSERT_TRUE(inShared >= 0 && inFolder >= 0);
    const auto mode = [](const QString& path) {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };

    const QString video = file("clip.mp4");
    ASSERT_TRUE(writeMovie(QFile::encodeName(video).toStdString(), MovieOptions{.frames = 30}));
    std::mutex mutex;
    std::set<int> modesWhileWritten;
    VideoToGIF::Job job;
    job.video = video;
    job.framesPerSecond = 10;
    job.encoder = [&](const RgbaImage& image, const PixelRect& region) {
        for (const QFileInfo& f : QDir(folder).entryInfoList({"*.gif"}, QDir::Files)) {
            std::lock_guard lock(mutex);
            modesWhileWritten.insert(mode(f.filePath()));
        }
        return GIFFrameEncoder::encode(image, region);
    };
    const QString madePath = VideoToGIF::convertNow(job);
    EXPECT_EQ(QFileInfo(madePath).absolutePath().toStdString(), QFileInfo(folder).absoluteFilePath().toStdString());
    EXPECT_EQ(modesWhileWritten, std::set<int>{0600});
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(mode(madePath), int(0666 & ~mask)) << "a finished GIF is an ordinary file";
    EXPECT_EQ(mode(folder), 0700);

    const QString gif = file("clip.gif");
    writeGif(gif, {10, 10, 10, 10});
    GIFTrimWindow::rewriteNow(gif, {0.1, 0.1, 0.1, 0.1}, 1, 2);
    EXPECT_EQ(decodeWithGiflib(QFile::encodeName(gif).toStdString()).canvases.size(), 2u);
    VideoTrimWindow::cutNow(video, TimeRange{0.2, 0.5});
    EXPECT_TRUE(probeMedia(QFile::encodeName(video).toStdString()).video());

    std::vector<std::pair<int, QString>> created;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            created.emplace_back(event->wd, QString::fromUtf8(event->len ? event->name : ""));
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    QStringList privately;
    for (const auto& [wd, name] : created) {
        EXPECT_NE(wd, inShared) << "written in the shared folder: " << name.toStdString();
        if (wd == inFolder) privately << QFileInfo(name).suffix();
    }
    privately.sort();
    EXPECT_EQ(privately.join(' ').toStdString(), "gif gif mp4");

    // Left by a crash, beside the made GIF that no one moved: a GIF made of a video that was cut off and the
    // trims' temporaries go at start, the finished GIF stays, and GIF recordings are listed for recovery.
    QFile made(madePath);
    ASSERT_TRUE(made.open(QIODevice::ReadOnly));
    const QByteArray whole = made.readAll();
    const std::pair<const char*, QByteArray> left[] = {
        {"pelvane-recording-A.gif", whole.left(whole.size() / 2)},
        {"pelvane-recording-B.mp4", {}},
        {"pelvane-trim-C.gif", whole},
        {"pelvane-recording-D.gif", whole.left(whole.size() - 1)},
        {"pelvane-make-E.gif", whole.left(whole.size() / 2)},
    };
    for (const auto& [name, bytes] : left) {
        QFile file(QDir(folder).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const GIFRecorder::Leftovers found = GIFRecorder::leftovers();
    EXPECT_EQ(found.removed.size(), 3) << found.removed.join(", ").toStdString();
    EXPECT_EQ(found.recordings, (QStringList{QDir(folder).filePath("pelvane-recording-A.gif"),
                                             QDir(folder).filePath("pelvane-recording-D.gif")}));
    QStringList remaining = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    remaining.removeOne(QFileInfo(madePath).fileName());
    EXPECT_EQ(remaining, (QStringList{"pelvane-recording-A.gif", "pelvane-recording-D.gif"}));
}

// Frames 3 to 7 of ten: exactly those pictures, with their own delays, in the file's place.
TEST_F(GIFTrim, RewriteKeepsExactlyTheChosenFramesAndDelays) {
    const QString path = file("clip.gif");
    const std::vector<int> delays = {10, 20, 30, 40, 50, 60, 70, 80, 90, 5};
    writeGif(path, delays);
    const DecodedGif before = decodeWithGiflib(QFile::encodeName(path).toStdString());

    GIFTrimWindow::rewriteNow(path, seconds(delays), 3, 7);
    const DecodedGif after = decodeWithGiflib(QFile::encodeName(path).toStdString());
    ASSERT_EQ(after.canvases.size(), 5u);
    EXPECT_EQ(after.delays, (std::vector<int>{40, 50, 60, 70, 80}));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(after.canvases[i], before.canvases[i + 3]) << "frame " << i;
    EXPECT_EQ(after.width, 24);

    // Delays below 0.02 s (0 included) become 0.02 s; one kept frame lasts its own.
    writeGif(path, {10, 10, 10, 10});
    GIFTrimWindow::rewriteNow(path, {0, 0, 0, 0}, 1, 3);
    EXPECT_EQ(decodeWithGiflib(QFile::encodeName(path).toStdString()).delays, (std::vector<int>{2, 2, 2}));
    GIFTrimWindow::rewriteNow(path, {0.02, 0.02, 0.01}, 2, 2);
    EXPECT_EQ(decodeWithGiflib(QFile::encodeName(path).toStdString()).delays, (std::vector<int>{2}));
}

// A few dots over a large canvas: the kept frames come out picture for picture, and each is written as the
// dot it adds, not as the whole canvas again.
TEST_F(GIFTrim, RewritingASparseGIFWritesWhatEachFrameChanged) {
    const QString path = file("sparse.gif");
    test::writeSparseGif(QFile::encodeName(path).toStdString(), 2048, 2048, 60);
    const QString original = file("sparse-original.gif");
    ASSERT_TRUE(QFile::copy(path, original));

    GIFTrimWindow::rewriteNow(path, std::vector<double>(60, 0.02), 10, 40);
    auto before = GIFReader::open(QFile::encodeName(original).toStdString());
    auto after = GIFReader::open(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(before && after);
    ASSERT_EQ(after->frameCount(), 31);
    for (int i = 0; i < 31; ++i) {
        const std::optional<RgbaImage> kept = after->frame(i), source = before->frame(i + 10);
        ASSERT_TRUE(kept && source) << "frame " << i;
        // The writer's frames are opaque: where the source shows nothing, the rewrite shows its background.
        ASSERT_EQ(source->pixels[7], 0) << "pixel (1, 0) is background";
        const uint8_t* background = &kept->pixels[4];
        size_t wrong = 0;
        for (size_t p = 0; p < source->pixels.size(); p += 4) {
            const uint8_t* expected = source->pixels[p + 3] == 0 ? background : &source->pixels[p];
            wrong += !std::equal(expected, expected + 4, &kept->pixels[p]);
        }
        EXPECT_EQ(wrong, 0u) << "frame " << i;
    }
    // A trim of that trim: frames 5 to 20 of it, picture for picture.
    const QString once = file("sparse-once.gif");
    ASSERT_TRUE(QFile::copy(path, once));
    GIFTrimWindow::rewriteNow(path, std::vector<double>(31, 0.02), 5, 20);
    auto first = GIFReader::open(QFile::encodeName(once).toStdString());
    auto twice = GIFReader::open(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(first && twice);
    ASSERT_EQ(twice->frameCount(), 16);
    for (int i = 0; i < 16; ++i) {
        const std::optional<RgbaImage> kept = twice->frame(i), source = first->frame(i + 5);
        ASSERT_TRUE(kept && source) << "frame " << i;
        EXPECT_TRUE(kept->pixels == source->pixels) << "frame " << i;
    }

    // The first frame is the canvas once; the thirty after it are a pixel each, a few dozen bytes.
    const QString single = file("sparse-single.gif");
    ASSERT_TRUE(QFile::copy(original, single));
    GIFTrimWindow::rewriteNow(single, std::vector<double>(60, 0.02), 10, 10);
    EXPECT_LT(QFileInfo(once).size(), QFileInfo(single).size() + 30 * 64);
}

// Damaged and empty frames are frames like any other: a trim keeps exactly the frames asked for, each with the
// picture players show for it and its own delay.
TEST_F(GIFTrim, DamagedAndEmptyFramesAreKeptLikeAnyOther) {
    using Damage = DamagedGif::Damage;
    struct Case {
        int frames, at;
        Damage damage;
        std::vector<std::pair<int, int>> ranges;
    };
    const std::vector<Case> cases = {
        {100, 50, Damage::unreadablePixels, {{1, 99}, {50, 50}, {49, 51}, {50, 99}, {0, 50}}},
        {100, 50, Damage::endsEarly, {{1, 99}, {50, 52}, {0, 49}}},
        {3, 1, Damage::noSize, {{1, 2}, {0, 1}, {1, 1}}},
    };
    const QString path = file("damaged.gif");
    for (const Case& c : cases) {
        const DamagedGif gif = DamagedGif::make(c.frames, c.at, c.damage);
        for (const auto& [first, last] : c.ranges) {
            SCOPED_TRACE(testing::Message() << "damage " << int(c.damage) << ", frames " << first << " to " << last);
            gif.write(QFile::encodeName(path).toStdString());
            GIFTrimWindow::rewriteNow(path, seconds(gif.delays), first, last);
            const DecodedGif after = decodeWithGiflib(QFile::encodeName(path).toStdString());
            ASSERT_EQ(after.canvases.size(), size_t(last - first + 1));
            for (int i = first; i <= last; ++i) {
                EXPECT_EQ(after.canvases[size_t(i - first)], gif.shown[size_t(i)]) << "frame " << i;
                EXPECT_EQ(after.delays[size_t(i - first)], gif.delays[size_t(i)]) << "frame " << i;
            }
        }
    }

    // Through the window: the first frame trimmed off a GIF whose middle frame is damaged.
    const DamagedGif gif = DamagedGif::make(100, 50, Damage::unreadablePixels);
    gif.write(QFile::encodeName(path).toStdString());
    GIFTrimWindow* window = show(path);
    ASSERT_TRUE(window);
    FilmStrip* strip = window->strip();
    EXPECT_EQ(strip->thumbnails().size(), 10u) << "thumbnails after the damaged frame are made too";
    drag(strip, strip->x(0) - 6, strip->x(1) + 1);
    ASSERT_EQ(strip->start(), 1);
    window->trim();
    ASSERT_TRUE(waitFor("post Trimmed | 99 of 100 frames kept | 2")) << calls.join('\n').toStdString();
    const DecodedGif after = decodeWithGiflib(QFile::encodeName(path).toStdString());
    ASSERT_EQ(after.canvases.size(), 99u);
    for (int i = 1; i < 100; ++i) EXPECT_EQ(after.canvases[size_t(i - 1)], gif.shown[size_t(i)]) << "frame " << i;
}

// A trim that would lose a frame never takes the file's place: the file stays byte for byte and the reason is
// told, whether a kept frame couldn't be written or the file changed under the window.
TEST_F(GIFTrim, ATrimThatWouldLoseFramesChangesNothing) {
    const QString path = file("clip.gif");
    const DamagedGif gif = DamagedGif::make(30, 10, DamagedGif::Damage::none);
    gif.write(QFile::encodeName(path).toStdString());
    const QByteArray before = digest(path);
    std::atomic<int> encodes{0};
    const GIFWriter::FrameEncoder failsOnce = [&](const RgbaImage& image, const PixelRect& region) {
        return ++encodes == 5 ? std::nullopt : GIFFrameEncoder::encode(image, region);
    };
    try {
        GIFTrimWindow::rewriteNow(path, std::vector<double>(30, 0.1), 3, 23, failsOnce);
        ADD_FAILURE() << "the rewrite reported success";
    } catch (const Error& error) {
        EXPECT_EQ(error.localizedDescription(), "Only 20 of the 21 kept frames could be written.");
    }
    EXPECT_EQ(digest(path), before);

    // The window read 30 frames; the file then lost its last ten in place.
    GIFTrimWindow* window = show(path);
    ASSERT_TRUE(window);
    FilmStrip* strip = window->strip();
    drag(strip, strip->x(0) - 6, centre(strip, 1));
    ASSERT_EQ(strip->start(), 1);
    const DamagedGif shorter = DamagedGif::make(20, 10, DamagedGif::Damage::none);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(shorter.bytes.data()), qint64(shorter.bytes.size()));
    }
    const QByteArray cut = digest(path);
    window->trim();
    ASSERT_TRUE(waitFor("post Couldn't trim the GIF | The GIF couldn't be read. | 4")) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls.filter("Trimmed").isEmpty());
    EXPECT_EQ(digest(path), cut);
}

// A cut is read back before it takes the recording's place: one whose pictures cannot be decoded (here the
// recording's own picture data is overwritten) is a failure, the recording stays as it was and the cut is
// not left behind.
TEST_F(GIFTrim, ACutThatShowsNothingIsAFailureAndChangesNothing) {
    const QString video = file("still.mp4");
    ASSERT_TRUE(writeStillRecording(QFile::encodeName(video).toStdString(), {{{0, 10}}, 4}));
    {
        QFile movie(video);
        ASSERT_TRUE(movie.open(QIODevice::ReadWrite));
        QByteArray bytes = movie.readAll();
        for (qsizetype at = 0; at + 8 <= bytes.size();) {
            const auto size = qsizetype(qFromBigEndian<quint32>(bytes.constData() + at));
            ASSERT_GE(size, 8);
            if (bytes.mid(at + 4, 4) == "mdat") bytes.replace(at + 8, size - 8, QByteArray(size - 8, '\0'));
            at += size;
        }
        ASSERT_TRUE(movie.seek(0));
        ASSERT_EQ(movie.write(bytes), bytes.size());
    }
    const QByteArray before = digest(video);
    try {
        VideoTrimWindow::cutNow(video, TimeRange{1.0, 2.0});
        ADD_FAILURE() << "the cut reported success";
    } catch (const Error& error) {
        EXPECT_EQ(error.localizedDescription(), "The video couldn't be cut.");
    }
    EXPECT_EQ(digest(video), before);
    EXPECT_TRUE(QDir(GIFRecorder::inProgressFolder()).entryList({"pelvane-trim*"}, QDir::Files).isEmpty());
}

TEST_F(GIFTrim, FilmStripFollowsItsGeometry) {
    FilmStrip strip(50, {});
    strip.resize(424, 44);
    EXPECT_EQ(strip.indexAt(200), 23);
    EXPECT_EQ(strip.indexAt(3), 0);      // left of the track
    EXPECT_EQ(strip.indexAt(423), 49);   // right of it
    int changes = 0;
    strip.onChange = [&] { ++changes; };

    // Handles: start 10 (x 92), end 29 (x 252); the left one reacts at 74 < px < 98.
    GIFTrim::drag(&strip, 6, 92);
    EXPECT_EQ(strip.start(), 10);
    GIFTrim::drag(&strip, 418, 250);
    EXPECT_EQ(strip.end(), 29);
    EXPECT_EQ(strip.playhead(), 29);
    EXPECT_EQ(changes, 4);
    GIFTrim::drag(&strip, 75, 93);
    GIFTrim::drag(&strip, 97, 93);
    EXPECT_EQ(strip.start(), 10);
    GIFTrim::drag(&strip, 247, 251);
    EXPECT_EQ(strip.end(), 29);
    GIFTrim::drag(&strip, 99, 99);  // beyond the left handle's reach: the playhead
    EXPECT_EQ(strip.start(), 10);
    EXPECT_EQ(strip.playhead(), 10);

    // A click in the shaded part moves the playhead only to the nearest kept frame.
    GIFTrim::drag(&strip, 40, 40);
    EXPECT_EQ(strip.playhead(), 10);
    GIFTrim::drag(&strip, 200, 200);
    EXPECT_EQ(strip.playhead(), 23);

    // The left handle dragged past the right one stops at it.
    GIFTrim::drag(&strip, 86, 400);
    EXPECT_EQ(strip.start(), 29);
    EXPECT_EQ(strip.end(), 29);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&strip);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Kept part of the GIF");
}

TEST_F(GIFTrim, TimesAndReadout) {
    EXPECT_EQ(GIFTrimWindow::time(75.5), "1:15.5");
    EXPECT_EQ(GIFTrimWindow::time(3.5), "0:03.5");
    EXPECT_EQ(GIFTrimWindow::time(59.96), "0:60.0");

    const QString path = file("fifty.gif");
    writeGif(path, std::vector<int>(50, 10));
    GIFTrimWindow* window = show(path);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Trim · fifty.gif");
    EXPECT_EQ(window->readout(), "0:00.0 – 0:05.0 · 5.0 s of 5.0 s");
    FilmStrip* strip = window->strip();
    drag(strip, strip->x(0) - 6, centre(strip, 10));
    drag(strip, strip->x(50) + 6, centre(strip, 29));
    ASSERT_EQ(strip->start(), 10);
    ASSERT_EQ(strip->end(), 29);
    EXPECT_EQ(window->readout(), "0:01.0 – 0:03.0 · 2.0 s of 5.0 s");
    // The preview catches up with the playhead, exactly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isPreviewPending(); }, 60000));
    EXPECT_EQ(window->previewFrame(), 29);
    drag(strip, centre(strip, 17), centre(strip, 12));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isPreviewPending(); }, 60000));
    EXPECT_EQ(window->previewFrame(), 12);
    drag(strip, centre(strip, 12), centre(strip, 29));
    ASSERT_EQ(strip->playhead(), 29);

    // Playback started on the last kept frame begins again at the first.
    window->togglePlay();
    EXPECT_TRUE(window->isPlaying());
    EXPECT_EQ(strip->playhead(), 10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return strip->playhead() > 11; }, 10000));
    window->togglePlay();
    EXPECT_FALSE(window->isPlaying());
    window->close();
    EXPECT_EQ(calls, QStringList{"done"});
}

TEST_F(GIFTrim, TrimDiscardAndClosingRunTheirStepsOnce) {
    // Fewer than two frames: the window closes once it has read the file, without a word. No GIF: it closes
    // and says why.
    writeGif(file("one.gif"), {10});
    EXPECT_EQ(show(file("one.gif")), nullptr);
    EXPECT_EQ(calls, QStringList{"done"});
    calls.clear();
    EXPECT_EQ(show(file("missing.gif")), nullptr);
    EXPECT_EQ(calls, (QStringList{"post Couldn't trim the GIF | The GIF couldn't be opened. | 4", "done"}));
    EXPECT_TRUE(GIFTrimWindow::open().empty());
    calls.clear();

    // Nothing moved: the window closes, no notice, the file as it was.
    const QString path = file("two.gif");
    writeGif(path, {1, 30});
    const QByteArray before = digest(path);
    GIFTrimWindow* window = show(path);
    ASSERT_TRUE(window);
    EXPECT_EQ(GIFTrimWindow::open().size(), 1u);
    window->trim();
    EXPECT_EQ(calls, QStringList{"done"});
    EXPECT_EQ(digest(path), before);
    EXPECT_TRUE(GIFTrimWindow::open().empty());

    // One of two kept: a one-frame GIF lasting max(its delay, 0.02 s); closing during the rewrite runs the
    // closing steps once.
    calls.clear();
    window = show(path);
    FilmStrip* strip = window->strip();
    drag(strip, strip->x(2) + 6, centre(strip, 0));
    ASSERT_EQ(strip->end(), 0);
    window->trim();
    window->close();
    ASSERT_TRUE(waitFor("post Trimmed | 1 of 2 frames kept | 2")) << calls.join('\n').toStdString();
    EXPECT_EQ(calls, (QStringList{"done", "refresh", "post Trimmed | 1 of 2 frames kept | 2"}));
    const DecodedGif gif = decodeWithGiflib(QFile::encodeName(path).toStdString());
    EXPECT_EQ(gif.delays, std::vector<int>{2});

    // Discard: to the Trash, the history refreshed, closed.
    writeGif(path, {10, 10, 10});
    calls.clear();
    window = show(path);
    window->discard();
    EXPECT_EQ(calls, (QStringList{"trash two.gif", "refresh", "done"}));
}

// A small file over a large canvas loads like any other; frames that declare more than can be decoded in
// reasonable time are refused with the reason.
TEST_F(GIFTrim, LargeCanvasesLoadAndTooMuchToDecodeIsTold) {
    const QString sparse = file("sparse.gif");
    {
        GIFWriter writer(QFile::encodeName(sparse).toStdString(), 8192, 2048, 8);
        for (int i = 0; i < 40; ++i) {
            auto dot = std::make_shared<RgbaImage>(1, 1);
            dot->pixels = {uint8_t(i * 6), 200, 40, 255};
            while (!writer.addRegion(dot, i * 200, i * 50, i * 0.1)) QTest::qWait(2);
        }
        writer.finish(4.0);
    }
    GIFTrimWindow* window = show(sparse);
    ASSERT_TRUE(window) << calls.join('\n').toStdString();
    EXPECT_EQ(window->strip()->frameCount(), 40);
    window->close();

    // A 14 KB file of 600 one-pixel frames over 8192 × 8192, and a 959-byte one of 40 over 16384 × 4096: the
    // strip and the preview are made at their own sizes, never at the canvas's.
    for (const auto& [width, height, frames] : {std::tuple{8192, 8192, 600}, {16384, 4096, 40}}) {
        SCOPED_TRACE(width);
        const QString huge = file("huge.gif");
        writeSparseGif(QFile::encodeName(huge).toStdString(), width, height, frames);
        window = show(huge);
        ASSERT_TRUE(window) << calls.join('\n').toStdString();
        EXPECT_EQ(window->strip()->frameCount(), frames);
        ASSERT_EQ(window->strip()->thumbnails().size(), 10u);
        for (const QImage& thumbnail : window->strip()->thumbnails()) {
            EXPECT_LE(std::max(thumbnail.width(), thumbnail.height()), 160);
            EXPECT_EQ(thumbnail.width() * height / width, thumbnail.height());
        }
        const QSize shown = window->previewPixels();
        const QSize box = (QSizeF(window->size()) * window->devicePixelRatioF()).toSize();
        EXPECT_TRUE(shown.isValid());
        EXPECT_LE(shown.width(), box.width());
        EXPECT_LE(shown.height(), box.height());
        window->close();
    }

    // A 16 × 16 canvas whose two frames each declare 65,535 × 65,535 pixels in a few bytes.
    QByteArray bytes = QByteArray::fromHex("474946383961" "10001000" "800000" "000000ffffff");
    for (int i = 0; i < 2; ++i) bytes += QByteArray::fromHex("2c00000000ffffffff0002024401" "00");
    bytes += ';';
    QFile declared(file("declared.gif"));
    ASSERT_TRUE(declared.open(QIODevice::WriteOnly));
    declared.write(bytes);
    declared.close();
    calls.clear();
    EXPECT_EQ(show(declared.fileName()), nullptr);
    EXPECT_EQ(calls, (QStringList{"post Couldn't trim the GIF | The GIF's frames are too large to open. | 4", "done"}))
        << calls.join('\n').toStdString();
}

// A FIFO or a device named as a GIF is never opened (a FIFO's open would wait for a writer, holding up the quit
// with it): the window says the file can't be read before any writer came, and closes.
TEST_F(GIFTrim, AFifoOrADeviceIsSaidUnreadableWithoutWaiting) {
    PipeWithLateWriter pipe(file("pipe.gif"));
    ASSERT_TRUE(pipe.ok());
    for (const QString& path : {file("pipe.gif"), QString("/dev/zero")}) {
        SCOPED_TRACE(path.toStdString());
        calls.clear();
        EXPECT_EQ(show(path), nullptr);
        EXPECT_EQ(calls, (QStringList{"post Couldn't trim the GIF | The GIF couldn't be read. | 4", "done"}));
        EXPECT_TRUE(GIFTrimWindow::open().empty());
    }
    EXPECT_FALSE(pipe.writerCame());

    // A readable GIF, closed while its frames are still being decoded: no leak of the file either.
    const QString path = file("long.gif");
    writeGif(path, std::vector<int>(200, 2), 320, 240);
    QPointer<GIFTrimWindow> window = GIFTrimWindow::show(path, {});
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, 60000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !isHeldOpen(path); }, 60000));
}
