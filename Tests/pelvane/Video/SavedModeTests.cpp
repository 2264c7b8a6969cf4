// The mode of every kind of file the program hands the user, under the user's umask.
#include "Capture/GIF/GIFRecorder.h"
#include "Capture/GIF/GIFTrimWindow.h"
#include "Capture/GIF/VideoToGIF.h"
#include "Capture/Shared/OutputService.h"
#include "Capture/Video/VideoRecorder.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "MediaProbe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QImage>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace pelvane;
using namespace pelvane::test;

namespace {

constexpr int width = 160;
constexpr int height = 96;

unsigned modeOf(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::shared_ptr<const PixelBuffer> pixels(int index) {
    const VideoFrame picture = makeFrame(width, height, index, 0);
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->bytesPerRow = picture.bytesPerRow;
    buffer->bytes.assign(picture.bgra.get(), picture.bgra.get() + size_t(picture.bytesPerRow) * height);
    return buffer;
}

QString finished(QFuture<QString> future) {
    future.waitForFinished();
    return future.result();
}

// A copy of the file in `folder`, owner-only, as a recording cut off by a crash is left there.
QString leftBehind(const QString& file, const QString& folder, const QString& name, qint64 keep = -1) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = in.readAll();
    if (keep >= 0) bytes.truncate(keep);
    const QString path = folder + "/" + name;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return {};
    out.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

}  // namespace

// Under each umask, every file saved for the user (a screenshot, a finished video and GIF, both trims, a GIF made
// of a video, recovered videos and GIFs) gets 0666 less the umask, read afresh each time.
TEST(SavedModes, EveryKindOfSavedFileFollowsTheUmask) {
    const mode_t before = ::umask(022);
    const auto restore = qScopeGuard([&] { ::umask(before); });
    for (const mode_t mask : {mode_t(077), mode_t(027), mode_t(022)}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        QDir(VideoRecorder::inProgressFolder()).removeRecursively();
        QDir(GIFRecorder::inProgressFolder()).removeRecursively();
        QTemporaryDir shots;
        ::umask(mask);
        std::map<std::string, QString> saved;

        saved["screenshot"] =
            OutputService::writeToDisk(QImage(40, 30, QImage::Format_RGB32), shots.path(), SaveFormat::png, QDateTime::currentDateTime());

        VideoRecorder video(VideoWriter::Options{width, height, 30, VideoWriter::Codec::h264, true, false});
        for (int i = 0; i < 30; ++i) {
            video.append({pixels(i), std::nullopt, 100 + i / 30.0});
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        saved["video"] = finished(video.finish(101));

        GIFRecorder gif(width, height);
        for (int i = 0; i < 4; ++i) {
            gif.append({pixels(i), std::nullopt, 100 + i * 0.1});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        saved["GIF"] = finished(gif.finish(101));

        VideoToGIF::Job job;
        job.video = saved["video"];
        job.framesPerSecond = 10;
        job.folder = shots.path();
        saved["GIF made of a video"] = VideoToGIF::convertNow(job);

        // Trims replace a saved file, which starts owner-only here so that a kept mode would show.
        const QString trimmedVideo = leftBehind(saved["video"], shots.path(), "trimmed.mp4");
        VideoTrimWindow::cutNow(trimmedVideo, TimeRange{0.2, 0.5});
        saved["trimmed video"] = trimmedVideo;
        const QString trimmedGif = leftBehind(saved["GIF"], shots.path(), "trimmed.gif");
        GIFTrimWindow::rewriteNow(trimmedGif, {0.1, 0.1, 0.1, 0.1}, 1, 2);
        saved["trimmed GIF"] = trimmedGif;

        const QString video2 = leftBehind(saved["video"], VideoRecorder::inProgressFolder(), "pelvane-recording-left.mp4");
        ASSERT_EQ(VideoRecorder::recover(video2).kind, VideoRecorder::Recovery::Kind::recovered);
        saved["recovered video"] = video2;
        // Cut off before its trailer, as a killed recording is.
        const QString gif2 = leftBehind(saved["GIF"], GIFRecorder::inProgressFolder(), "pelvane-recording-left.gif",
                                        QFileInfo(saved["GIF"]).size() - 1);
        ASSERT_GT(GIFRecorder::recover(gif2).frames, 0);
        saved["recovered GIF"] = gif2;

        for (const auto& [kind, path] : saved) {
            ASSERT_TRUE(QFileInfo(path).isFile()) << kind;
            EXPECT_EQ(modeOf(path), 0666u & ~mask) << kind << ": 0" << std::oct << modeOf(path);
        }
        ::umask(022);
        for (const auto& [kind, path] : saved) QFile::remove(path);
    }
}
