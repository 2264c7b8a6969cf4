#include "Capture/Video/VideoRecorder.h"

#include "Capture/Shared/RecordingFiles.h"
#include "Platform/AppPaths.h"

#include <QFile>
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
