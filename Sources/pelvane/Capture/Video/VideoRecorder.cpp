#include "Capture/Video/VideoRecorder.h"

#include "Capture/Shared/RecordingFiles.h"
#include "Platform/AppPaths.h"
#include "Platform/Shutdown.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/MovieReading.h"
#include "VideoWriting/Mp4Fragments.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <filesystem>
#include <sys/stat.h>

namespace pelvane {

QString VideoRecorder::inProgressFolder() { return AppPaths::recordingsFolderPath(); }

VideoRecorder::VideoRecorder(const VideoWriter::Options& options)
    : url_(RecordingFiles::newFile(AppPaths::recordingsFolder(), QStringLiteral("mp4"))),
      writer_(std::make_unique<VideoWriter>(QFile::encodeName(url_).toStdString(), options)),
      hold_(url_) {
    writer_->followLiveTime();
}

QStringList VideoRecorder::leftovers() {
    namespace fs = std::filesystem;
    QStringList found;
    std::error_code error;
    fs::directory_iterator entries(QFile::encodeName(inProgressFolder()).toStdString(), error);
    if (error) return found;
    for (const fs::directory_entry& entry : entries) {
        if (entry.path().extension() != ".mp4") continue;
        // A link is no recording of ours, whatever it points at.
        std::error_code typeError;
        const fs::file_status status = entry.symlink_status(typeError);
        if (typeError || !fs::is_regular_file(status)) continue;
        std::error_code sizeError;
        const auto size = fs::file_size(entry.path(), sizeError);
        if (sizeError || size < 1) continue;
        const QString path = QFile::decodeName(entry.path().c_str());
        if (RecordingFiles::isHeld(path)) continue;
        found << path;
    }
    return found;
}

VideoRecorder::Recovery VideoRecorder::recover(const QString& path) {
    using Kind = Mp4Fragments::Outcome::Kind;
    const std::string file = QFile::encodeName(path).toStdString();
    // A link is no recording: it stays where it is, untouched. So does a file with another name, whose mode the
    // release would change there too.
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) return {};
    if (Shutdown::begun()) return {Recovery::Kind::stopped};
    // Only a recording's own file is written to; anything else is read and left as it is.
    const bool ours =
        QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(QDir(inProgressFolder()).absolutePath());
    const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(file, ours, true);
    // One reading by FFmpeg at most, which the quit stops: the file then waits where it is for the next start.
    const auto kept = [&](double seconds) {
        if (Shutdown::begun()) return Recovery{Recovery::Kind::stopped, 0, outcome.cut};
        // It leaves the private folder as an ordinary file of the user's.
        if (ours) RecordingFiles::release(path);
        return Recovery{Recovery::Kind::recovered, seconds, outcome.cut};
    };
    switch (outcome.kind) {
    // Its length is the one the history shows: how far its pictures play, measured on the file as it is kept.
    case Kind::whole:
    case Kind::failed: return kept(mediaDuration(file, true));
    case Kind::inUse: return {};
    case Kind::noPicture:
    case Kind::notFragmented: break;
    }
    // Damaged before its first whole pictures, or not a recording's layout: it goes only when no picture of it
    // decodes and its boxes hold no whole picture either, nor media data behind a header too damaged to read.
    // Its length is its video track's, when a picture of it decodes.
    const MovieReading read = readMovie(file, MovieReading::Depth::firstPicture, true);
    if (read.info.playable || !read.info.read || outcome.scan.mediaData || Shutdown::begun())
        return kept(outcome.kind == Kind::notFragmented && read.info.playable && read.pictures ? read.trackSeconds : 0);
    return Recovery{QFile::remove(path) ? Recovery::Kind::removed : Recovery::Kind::left, 0};
}

void VideoRecorder::append(const RecordedFrame& frame) {
    if (!frame.pixelBuffer) return;
    const PixelBuffer& pixels = *frame.pixelBuffer;
    if (pixels.height < 0 || pixels.bytes.size() < size_t(pixels.bytesPerRow) * size_t(pixels.height)) return;
    writer_->appendVideo(VideoFrame{std::shared_ptr<const uint8_t>(frame.pixelBuffer, pixels.bytes.data()),
                                    pixels.width, pixels.height, pixels.bytesPerRow, frame.time});
}

void VideoRecorder::appendAudio(const RecordedAudio& audio, bool fromMicrophone) {
    writer_->appendAudio(audio.samples, audio.channels, audio.sampleRate, audio.time, fromMicrophone);
}

QFuture<QString> VideoRecorder::finish(double endTime) {
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    // The writer completes on its own thread once the file is written, never blocking the caller.
    writer_->finish(endTime, [promise, url = url_](VideoWriter::Stats, std::exception_ptr error) {
        if (error) {
            promise->setException(error);
        } else {
            // Written 0600 in the private folder; it leaves as an ordinary file of the user's.
            RecordingFiles::release(url);
            promise->addResult(url);
        }
        promise->finish();
    });
    return future;
}

void VideoRecorder::cancel() { writer_->cancel(); }

void VideoRecorder::prepare() { writer_->waitUntilReady(); }

}  // namespace pelvane
