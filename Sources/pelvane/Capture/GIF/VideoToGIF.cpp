/*
 * Turns a video file, or a time range of it, into a GIF file. convertNow does the whole job on the
 * calling thread: it opens the reader, fixes the output size, creates the file and its writer,
 * then picks from the decoded pictures in a callback. Without a range Grid judges each picture as
 * it arrives; with one, ShownGrid judges a picture only when the next comes, so a copy of the
 * latest is held. Picked pictures go through one offer step, which waits for the writer. A
 * shutdown ends in Stopped instead of a conversion error.
 */
#include "Capture/GIF/VideoToGIF.h"

#include "Capture/Shared/RecordingFiles.h"
#include "Platform/AppPaths.h"
#include "Platform/Log.h"
#include "Platform/Shutdown.h"
#include "Capture/Shared/Background.h"
#include "VideoWriting/VideoReader.h"

#include <QFile>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace pelvane {

namespace {

Log& log() {
    static Log instance = appLog("VideoToGIF");
    return instance;
}

// Copies row by row through the stride, since source rows may be longer than width * 4 bytes. The
// fourth source byte is ignored and the result is opaque.
std::shared_ptr<RgbaImage> rgbaFrom(const uint8_t* bgra, int stride, int width, int height) {
    auto image = std::make_shared<RgbaImage>(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = bgra + size_t(y) * stride;
        uint8_t* dst = image->row(y);
        for (int x = 0; x < width; ++x, src += 4, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = 255;
        }
    }
    return image;
}

}  // namespace

QString VideoToGIF::ConversionError::localizedDescription() const {
    return code_ == Code::noVideo ? QStringLiteral("The file has no video to make a GIF from.")
                                  : QStringLiteral("The video couldn't be read.");
}

VideoToGIF::Size VideoToGIF::outputSize(double naturalWidth, double naturalHeight, bool retina) {
    // Zero stands for NaN, infinity, negative sizes and anything from 1e9 up, which keeps the cast
    // to int in range. convertNow rejects a zero side.
    const auto truncated = [](double v) { return std::isfinite(v) && v > 0 && v < 1e9 ? int(v) : 0; };
    int w = truncated(naturalWidth);
    int h = truncated(naturalHeight);
    if (!retina && w > 1280) {
        // The height is scaled first because it needs the old width: 2559 x 1439 gives 719 and
        // then 1280, and the rounding to even sides makes that 1280 x 718.
        h = int(double(h) * 1280.0 / double(w));
        w = 1280;
    }
    return {w - w % 2, h - h % 2};
}

// A rate below 1 counts as 1, so the step is finite and positive, which the loop in passed()
// relies on to end.
VideoToGIF::Grid::Grid(double start, int framesPerSecond)
    : step_(1.0 / std::max(framesPerSecond, 1)), next_(start) {}

void VideoToGIF::Grid::passed(double sampleTime) {
    // One step is taken unconditionally, because a picture accepted up to 0.5 ms early would
    // otherwise serve the same grid time twice. At 10 fps with 0.2 pending, a picture at 0.35
    // moves the grid over 0.3 to 0.4.
    next_ += step_;
    while (next_ <= sampleTime) next_ += step_;
}

VideoToGIF::ShownGrid::ShownGrid(double start, double end, int framesPerSecond)
    : start_(start), end_(end), fps_(std::max(framesPerSecond, 1)) {}

// index_ is the first grid time no written picture covers yet. At 10 fps from 0, pictures at 0,
// 0.03 and 0.25 go like this: 0.03 shows that the first was on screen at 0 and moves the index to
// 1; 0.25 shows that the second was on screen at 0.1 and moves it to 3, so the second also stands
// for 0.2 without being repeated.
bool VideoToGIF::ShownGrid::heldIsShown(double sampleTime) {
    if (!(sampleTime > time(index_) + 0.0005)) return false;
    // The new picture can be on screen from the first grid time at or after it on.
    index_ = std::max(index_ + 1, int64_t(std::ceil((sampleTime - 0.0005 - start_) * fps_)));
    while (time(index_) < sampleTime - 0.0005) ++index_;
    return true;
}

// With the index still 0 the start itself is uncovered, so the held picture counts even in a range
// of no length. Otherwise the pending grid time has to lie before the end.
bool VideoToGIF::ShownGrid::lastIsShown() const { return index_ == 0 || time(index_) < end_ - 0.0005; }

QString VideoToGIF::convertNow(const Job& job) {
    std::unique_ptr<VideoReader> reader;
    try {
        reader = std::make_unique<VideoReader>(QFile::encodeName(job.video).toStdString(), true);
    } catch (const VideoReader::ReadError& error) {
        // A failure to open during a shutdown is reported as the stop, not as a bad file.
        if (Shutdown::begun()) throw Shutdown::Stopped();
        throw ConversionError(error.code() == VideoReader::ReadError::Code::noVideo ? ConversionError::Code::noVideo
                                                                                   : ConversionError::Code::cannotRead);
    }
    const double start = job.range ? job.range->start : 0;
    const double duration = job.range ? job.range->duration : reader->duration();
    const Size size = outputSize(reader->width(), reader->height(), job.retina);
    // Checked before the output file is created, so this failure leaves nothing on disk.
    if (size.width <= 0 || size.height <= 0) throw ConversionError(ConversionError::Code::cannotRead);

    const QString output =
        RecordingFiles::newPrivateFile(job.folder.isEmpty() ? AppPaths::gifRecordingsFolder() : job.folder, QStringLiteral("gif"),
                                       QStringLiteral("pelvane-make"));
    GIFWriter writer(QFile::encodeName(output).toStdString(), size.width, size.height, 64, job.encoder);

    const int fps = int(std::clamp<int64_t>(job.framesPerSecond, 1, std::numeric_limits<int>::max()));
    std::optional<double> lastOffered;
    bool stalled = false;
    // False when the writer took nothing for too long.
    const auto offer = [&](const uint8_t* bgra, int stride, double sampleTime) {
        // A picture held from before the range is moved to its start: with start 5, one at 4.2
        // gets time 0 and one at 5.3 gets 0.3.
        const double time = std::max(sampleTime - start, 0.0);
        // A time that is not after the last one would be refused for ever: such a picture (a file with
        // repeated or disordered times) is left out.
        if (lastOffered && !(time > *lastOffered)) return true;
        std::shared_ptr<const RgbaImage> image = rgbaFrom(bgra, stride, size.width, size.height);
        // With the time in order, a refusal means no slot is free yet.
        const auto waitingSince = std::chrono::steady_clock::now();
        // Retries offer the same converted image. The time limit runs anew for each picture, not
        // over the whole conversion.
        while (!writer.add(image, time)) {
            if (std::chrono::steady_clock::now() - waitingSince > std::chrono::milliseconds(slotWaitLimitMs)) {
                // Returning false only ends the reading, so this flag is what tells a stall from a
                // normal end afterwards.
                stalled = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        lastOffered = time;
        return true;
    };

    // A range takes the picture on screen at each grid time, so the last picture before it is held
    // until the next one shows whether it was.
    ShownGrid shown(start, start + duration, fps);
    std::vector<uint8_t> held;
    double heldTime = 0;
    const int heldStride = size.width * 4;

    Grid grid(start, fps);
    try {
        reader->read(start, start + duration, size.width, size.height,
                     [&](const uint8_t* bgra, int stride, double sampleTime) {
                         // Ends the reading early; the check after the read turns that into
                         // Stopped.
                         if (Shutdown::begun()) return false;
                         if (!std::isfinite(sampleTime)) return true;
                         if (!job.range) {
                             if (!grid.wants(sampleTime)) return true;
                             if (!offer(bgra, stride, sampleTime)) return false;
                             grid.passed(sampleTime);
                             return true;
                         }
                         // heldIsShown has to run first, even with nothing held, because it also
                         // moves the grid up to the new picture. The held pixels must be offered
                         // before they are overwritten below.
                         if (shown.heldIsShown(sampleTime) && !held.empty() && !offer(held.data(), heldStride, heldTime))
                             return false;
                         // The choice falls in a later call, so the pixels are copied, without any
                         // row padding.
                         held.resize(size_t(heldStride) * size_t(size.height));
                         for (int y = 0; y < size.height; ++y)
                             std::memcpy(held.data() + size_t(y) * size_t(heldStride), bgra + size_t(y) * size_t(stride),
                                         size_t(heldStride));
                         heldTime = sampleTime;
                         return true;
                     });
    } catch (const VideoReader::ReadError&) {
        // The quit's stop ends the reading as an unreadable file would.
        if (!Shutdown::begun()) throw ConversionError(ConversionError::Code::cannotRead);
    }
    if (Shutdown::begun()) {
        // A quit leaves no half-made GIF behind.
        try {
            // The writer is finished before its file is removed. An error here doesn't matter, as
            // the file goes anyway.
            writer.finish(0);
        } catch (const std::exception&) {
        }
        QFile::remove(output);
        throw Shutdown::Stopped();
    }
    // The last picture has no successor to judge it. Nothing is held without a range, so this acts
    // for ranges only, and after a stall it would just wait again.
    if (!stalled && !held.empty() && shown.lastIsShown()) offer(held.data(), heldStride, heldTime);
    // Also catches a stall in the offer just above.
    if (stalled) {
        log().error("the GIF writer took no frame for %d ms", slotWaitLimitMs);
        throw ConversionError(ConversionError::Code::cannotRead);
    }
    if (writer.finish(duration).framesWritten == 0) {
        // No picture in what was read (a range before the pictures start): a GIF without a frame is no result.
        QFile::remove(output);
        throw ConversionError(ConversionError::Code::cannotRead);
    }
    RecordingFiles::release(output);
    return output;
}

QFuture<QString> VideoToGIF::convert(const QString& video, std::optional<TimeRange> range, int64_t framesPerSecond,
                                     bool retina) {
    // The job holds its own copies of the arguments, as the call returns before the work is done.
    // The empty braces leave the folder and the encoder at their defaults.
    return runInBackground([job = Job{video, range, framesPerSecond, retina, {}, {}}] { return convertNow(job); });
}

}  // namespace pelvane
