#pragma once

#include "Capture/Shared/RecordedAudio.h"
#include "Capture/Shared/RecordedFrame.h"

#include <QFuture>
#include <QString>

namespace pelvane {

// Where a recording session sends what it captures; a sink turns it into one file. Sinks are shared by
// reference (std::shared_ptr) between the session and its stream output.
//
// `append` and `appendAudio` come one at a time on the session's serial queue "pelvane.recording.frames", in
// the order the stream delivered them. `finish` or `cancel` (never both, each at most once) comes on the GUI
// thread, without waiting for that queue to drain: buffers may still arrive while or after either runs, and
// the sink must then neither break nor damage its file.
class RecordingSink {
public:
    virtual ~RecordingSink() = default;

    virtual void append(const RecordedFrame& frame) = 0;
    // Closes the file; `endTime` is the recording's end on the frames' clock. The future gives the finished
    // file's path, or holds the error that closing it raised.
    virtual QFuture<QString> finish(double endTime) = 0;
    // Drops the recording and whatever file it started.
    virtual void cancel() = 0;
    // System audio (`fromMicrophone` false) or microphone audio; a sink without audio ignores it.
    virtual void appendAudio(const RecordedAudio& audio, bool fromMicrophone) {}
    // The file the sink writes, where what was recorded can be found also when finishing failed; empty for
    // a sink without one.
    virtual QString url() const { return {}; }
    // Waits until the sink keeps up with frames from the first one on; the session calls it off the GUI
    // thread before its stream starts.
    virtual void prepare() {}
};

}  // namespace pelvane
