#pragma once

#include "Capture/Shared/RecordingFiles.h"
#include "Capture/Shared/RecordingSink.h"
#include "VideoWriting/VideoWriter.h"

#include <QStringList>
#include <memory>

namespace pelvane {

// The sink of a video recording: an MP4 writer on a file of its own in the in-progress folder. The folder
// lives in the support folder, not the temporary one, so a recording cut off by a crash is still there at
// the next launch, playable up to its last whole second.
class VideoRecorder final : public RecordingSink {
public:
    // Creates the in-progress folder and the writer; throws std::system_error when the folder cannot be made
    // and the writer's errors unchanged.
    explicit VideoRecorder(const VideoWriter::Options& options);

    // "<support>/Recordings"; asking creates nothing.
    static QString inProgressFolder();
    // The recordings an earlier run left behind: the non-empty regular files (not links) with the extension
    // "mp4" (exactly) in the in-progress folder, in listing order, but for those another running copy is
    // writing. Reads only and creates nothing; a missing or unreadable folder or entry yields nothing.
    static QStringList leftovers();
    // Keeps a recording an earlier run left: a file of this folder whose writing was cut off inside a fragment is
    // cut after its last whole one, and it is given the mode of the user's files. Damage is never cut away: the
    // file keeps every picture it held. Its length is how far its pictures play (`mediaDuration`), or none where
    // that can't be told (FFmpeg finds no picture in it, or its reading ran out of time); a file is removed only
    // when no picture of it decodes and its boxes hold none, nor media data behind a header that can't be read.
    // One another copy is writing, and a link, are left
    // alone. The quit stops it, however long FFmpeg takes over the file. Reads the file: not on the GUI thread.
    struct Recovery {
        enum class Kind {
            recovered,  // it holds pictures, or can't be read and may
            removed,    // it held no whole picture
            left,       // it stays where it is, untouched
            stopped,    // the quit began: it stays for the next start, cut at most
        };
        Kind kind = Kind::left;
        double seconds = 0;  // how long the pictures of what was kept play; 0 when unknown
        bool cut = false;    // what followed its last whole fragment was cut off
    };
    static Recovery recover(const QString& path);

    // The file of this recording. It stays in the in-progress folder after finish; moving it is the caller's.
    QString url() const override { return url_; }

    void append(const RecordedFrame& frame) override;
    QFuture<QString> finish(double endTime) override;
    void cancel() override;
    void appendAudio(const RecordedAudio& audio, bool fromMicrophone) override;
    void prepare() override;

private:
    QString url_;
    std::unique_ptr<VideoWriter> writer_;
    RecordingFiles::Hold hold_;
};

}  // namespace pelvane
