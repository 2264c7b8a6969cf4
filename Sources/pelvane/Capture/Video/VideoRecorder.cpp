#include "Capture/Video/VideoRecorder.h"

#include "Capture/Shared/RecordingFiles.h"
#include "Platform/AppPaths.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/MediaInfo.h"
#include "VideoWriting/Mp4Fragments.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <filesystem>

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
    // Only a recording's own file is written to; anything else is read and left as it is.
    const bool ours =
        QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(QDir(inProgressFolder()).absolutePath());
    const Mp4Fragments::Outcome outcome = Mp4Fragments::keepWholeFragments(file, ours);
    const auto removed = [&path] {
        return Recovery{QFile::remove(path) ? Recovery::Kind::removed : Recovery::Kind::left, 0};
    };
    switch (outcome.kind) {
    case Kind::whole: return {Recovery::Kind::recovered, outcome.scan.seconds, outcome.cut};
    case Kind::noPicture: return removed();
    case Kind::inUse: return {};
    case Kind::failed:
        // Its length is that of its whole fragments, whatever follows them.
        return {Recovery::Kind::recovered, outcome.scan.pictures > 0 ? outcome.scan.seconds : 0};
    case Kind::notFragmented: break;
    }
    // Not a recording's layout: a movie whose first picture decodes is kept, and so is a file that can't be read.
    const MediaInfo info = readMediaInfo(file);
    if (info.playable) return {Recovery::Kind::recovered, mediaDuration(file)};
    if (!info.read) return {Recovery::Kind::recovered, 0};
    return removed();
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
        if (error)
            promise->setException(error);
        else
            promise->addResult(url);
        promise->finish();
    });
    return future;
}

void VideoRecorder::cancel() { writer_->cancel(); }

void VideoRecorder::prepare() { writer_->waitUntilReady(); }

}  // namespace pelvane
