/*
 * Streams a screen recording into a GIF file while it runs, and sorts out the files that earlier
 * runs left in the same folder. The constructor creates the file and its writer, append passes on
 * the changed part of each frame, and either finish or cancel ends the recording. Both set closed_
 * under the mutex that append holds for its whole run, so no frame reaches the writer once closing
 * has begun.
 */
#include "Capture/GIF/GIFRecorder.h"

#include "Capture/Shared/Background.h"
#include "Capture/Shared/RecordingFiles.h"
#include "GIFEncoding/GIFWriter.h"
#include "GIFEncoding/UnfinishedGIF.h"
#include "Platform/AppPaths.h"
#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

// The file made 0600 before the writer opens it, which keeps the mode.
QString privateFile(const QString& path) {
    QString error;
    // A failure here leaves the constructor by exception before a writer exists.
    if (!PrivateFile::create(path, {}, &error))
        throw GIFWriterError("The GIF file couldn't be created (" + error.toStdString() + ").");
    return path;
}

}  // namespace

// url_ must be declared before writer_ and hold_, since both are built from it. The writer is
// shared so that the background task of finish can outlive the recorder.
GIFRecorder::GIFRecorder(int width, int height)
    : url_(privateFile(RecordingFiles::newFile(AppPaths::gifRecordingsFolder(), QStringLiteral("gif")))),
      writer_(std::make_shared<GIFWriter>(QFile::encodeName(url_).toStdString(), width, height, slotCount)),
      hold_(url_) {
    writer_->followLiveTime();
}

QString GIFRecorder::inProgressFolder() { return AppPaths::gifRecordingsFolderPath(); }

// Recordings are only listed, for recover to close; other files are deleted here unless they are
// finished GIFs. A file that is held is in neither list.
GIFRecorder::Leftovers GIFRecorder::leftovers() {
    const QDir folder(inProgressFolder());
    Leftovers found;
    for (const QString& name :
         folder.entryList({QStringLiteral("*.gif"), QStringLiteral("*.mp4")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        const QString path = folder.filePath(name);
        if (RecordingFiles::isHeld(path)) continue;
        if (name.startsWith(QLatin1String("pelvane-recording-")) && name.endsWith(QLatin1String(".gif"))) {
            found.recordings << path;
            continue;
        }
        // A trim's copy is only ever a temporary beside the file it replaces, and a GIF made of a video can be
        // made again; a finished one is the only copy there is.
        const bool temporary = name.endsWith(QLatin1String(".mp4")) || name.startsWith(QLatin1String("pelvane-trim-"));
        if (!temporary && isFinishedGIF(path)) continue;
        // Only a deletion that succeeded is reported.
        if (QFile::remove(path)) found.removed << path;
    }
    return found;
}

// Returns the frames and seconds saved. A file without a whole frame is deleted and gives 0
// frames, or -1 if it couldn't be deleted. One that is in use or fails to close stays in place and
// gives a default Recovery.
GIFRecorder::Recovery GIFRecorder::recover(const QString& path) {
    const UnfinishedGIF::Outcome outcome = UnfinishedGIF::close(QFile::encodeName(path).toStdString());
    switch (outcome.kind) {
    case UnfinishedGIF::Outcome::Kind::finished:
        // Ended with no frame, by a run killed before it removed the file: nothing was recorded.
        if (outcome.frames == 0) return {QFile::remove(path) ? 0 : -1, 0};
        [[fallthrough]];
    case UnfinishedGIF::Outcome::Kind::closed:
        RecordingFiles::release(path);
        return {outcome.frames, outcome.seconds};
    case UnfinishedGIF::Outcome::Kind::noWholeFrame: return {QFile::remove(path) ? 0 : -1, 0};
    case UnfinishedGIF::Outcome::Kind::inUse:
    case UnfinishedGIF::Outcome::Kind::failed: break;
    }
    return {};
}

// Looks only at both ends of the file, so a long GIF costs no more than a short one. A file that
// can't be opened counts as unfinished.
bool GIFRecorder::isFinishedGIF(const QString& path) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a pipe,
    // which the regular file test then rejects.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status {};
    unsigned char header[6] = {}, end[2] = {};
    // The order matters: the size is valid only after fstat succeeds, and at least 8 bytes leave
    // room for the 6 byte header and the 2 byte end without overlap. Comparing 4 bytes accepts
    // both GIF87a and GIF89a.
    const bool finished = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 8 &&
                          ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header) &&
                          std::memcmp(header, "GIF8", 4) == 0 &&
                          ::pread(fd, end, sizeof end, status.st_size - 2) == ssize_t(sizeof end) &&
                          // The trailer closes the file only at the writer's finish, right after a block's end.
                          end[0] == 0x00 && end[1] == 0x3B;
    ::close(fd);
    return finished;
}

GIFRecorder::~GIFRecorder() = default;

// Copies the area out as RGBA, or returns nothing if the area is empty or leaves the buffer, or if
// the buffer is smaller than its stated size. These checks keep the pointer arithmetic below in
// bounds.
std::optional<RgbaImage> GIFRecorder::copy(const PixelBuffer& buffer, const PixelRect& area) {
    if (area.isEmpty() || area.x < 0 || area.y < 0 || area.right() > buffer.width || area.bottom() > buffer.height)
        return std::nullopt;
    if (buffer.bytesPerRow < buffer.width * 4 || buffer.bytes.size() < size_t(buffer.bytesPerRow) * size_t(buffer.height))
        return std::nullopt;
    RgbaImage image(area.width, area.height);
    for (int row = 0; row < area.height; ++row) {
        // Rows are found by bytesPerRow, which may exceed width * 4. With 400 bytes a row, the
        // area's corner at x 5, y 2 starts at byte 2 * 400 + 5 * 4 = 820.
        const uint8_t* from = buffer.bytes.data() + size_t(area.y + row) * buffer.bytesPerRow + size_t(area.x) * 4;
        uint8_t* to = image.row(row);
        for (int x = 0; x < area.width; ++x, from += 4, to += 4) {
            // Swaps blue and red and makes the pixel opaque: 10, 20, 30, 0 becomes 30, 20, 10,
            // 255.
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = 255;
        }
    }
    return image;
}

void GIFRecorder::append(const RecordedFrame& frame) {
    if (!frame.pixelBuffer) return;
    const PixelBuffer& pixels = *frame.pixelBuffer;
    const PixelRect whole{0, 0, pixels.width, pixels.height};
    std::lock_guard lock(mutex_);
    if (closed_) return;
    PixelRect area = whole;
    // The first picture must cover everything, as later regions are drawn over it; a frame without
    // dirty rectangles is also taken whole. Otherwise one box encloses all the changes: 20 by 20
    // at (10, 10) and 10 by 10 at (100, 50) give 100 by 50 at (10, 10).
    if (!first_ && frame.dirtyRects) {
        area = {};
        for (const Rect& r : *frame.dirtyRects)
            area = area.united(PixelRect::outward(RectF{r.minX(), r.minY(), r.width(), r.height()}).intersected(whole));
        // What refused frames should have redrawn goes with the next region.
        if (!area.isEmpty()) area = area.united(writer_->missedArea()).intersected(whole);
        // A frame that changed nothing inside the picture is not written.
        if (area.isEmpty()) return;
    }
    const auto image = copy(pixels, area);
    if (!image) return;
    // first_ stays set until the writer accepts a frame, so a refused first frame is followed by
    // another whole one.
    if (writer_->addRegion(std::make_shared<const RgbaImage>(std::move(*image)), area.x, area.y, frame.time))
        first_ = false;
}

// Closes to new frames at once, then completes the file in the background. The task captures no
// pointer to the recorder, and takes over counted_ so that it lasts until the writer is done.
QFuture<QString> GIFRecorder::finish(double endTime) {
    std::shared_ptr<Shutdown::Running> counted;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        counted = std::move(counted_);
    }
    return runInBackground([writer = writer_, url = url_, endTime, counted = std::move(counted)]() mutable {
        // If this throws, the file is neither deleted nor released.
        const GIFWriter::Stats written = writer->finish(endTime);
        if (written.framesWritten == 0) {
            // Stopped before its first frame reached the file: a GIF without a picture is no recording, and
            // goes as a video's does.
            QFile::remove(url);
            throw GIFWriterError("Nothing was recorded.");
        }
        counted.reset();
        RecordingFiles::release(url);
        return url;
    });
}

// Ends the writer on the calling thread before deleting the file. Its errors are dropped because
// the file goes either way, and counted_ is let go only after that.
void GIFRecorder::cancel() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    try {
        writer_->finish(0);
    } catch (...) {
    }
    QFile::remove(url_);
    std::lock_guard lock(mutex_);
    counted_.reset();
}

}  // namespace pelvane
