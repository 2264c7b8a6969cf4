/*
 * Encodes frames on worker threads and appends them to a GIF in order of acceptance. An offer
 * passes admit, which hands out consecutive indices, and launch queues its job; the result goes to
 * store, and drain writes the frames whose turn has come. The last written frame's delay is
 * patched in place by drain, the keeper thread or finish. Refused areas collect in missed_ and
 * areas lost on a worker in lost_, for later frames to redraw. lostMutex_ and clockMutex_ are
 * taken while writeMutex_ is held, so their holders must not take writeMutex_.
 */
#include "GIFEncoding/GIFWriter.h"

#include "GIFEncoding/GIFFrameEncoder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane {

namespace {

// GIF stores numbers low byte first: 300 (0x012C) becomes 0x2C, 0x01.
void put16(std::vector<uint8_t>& out, int value)
{
    out.push_back(uint8_t(value & 0xFF));
    out.push_back(uint8_t((value >> 8) & 0xFF));
}

std::string describe(const char* what, int error)
{
    return std::string(what) + " (" + std::strerror(error) + ").";
}

}  // namespace

GIFWriter::GIFWriter(const std::string& path, int width, int height, int maxPending, FrameEncoder encoder)
    : width_(width), height_(height), ownEncoder_(!encoder), freeSlots_(std::max(0, maxPending))
{
    if (encoder) encoder_ = std::move(encoder);
    if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF)
        throw GIFWriterError("A GIF must be between 1 and 65,535 pixels wide and high.");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw GIFWriterError(describe("The GIF file couldn't be created", errno));

    std::vector<uint8_t> header = {'G', 'I', 'F', '8', '9', 'a'};
    put16(header, width);
    put16(header, height);
    // No global colour table, since each frame brings its own; then an application extension with
    // an 11-byte name opens.
    header.insert(header.end(), {0x00, 0x00, 0x00, 0x21, 0xFF, 0x0B});
    for (char c : std::string("NETSCAPE2.0")) header.push_back(uint8_t(c));
    // A 3-byte sub-block whose loop count of 0 means repeat forever, then the terminator.
    header.insert(header.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
    if (!writeAll(header.data(), header.size())) {
        // Saved first, because the calls in removeUnfinished can change errno.
        const int error = errno;
        removeUnfinished(path);
        throw GIFWriterError(describe("The GIF file couldn't be written", error));
    }

    // Threads start only after everything above that throws on a bad size or file: a constructor
    // that throws runs no destructor, and destroying a joinable std::thread ends the program.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

GIFWriter::~GIFWriter()
{
    // The order matters: the keeper and the frame jobs both use the file and the write state, so
    // both must be done before the workers are joined and the descriptor is closed.
    stopKeeping();
    {
        std::unique_lock lock(groupMutex_);
        groupDone_.wait(lock, [this] { return inFlight_ == 0; });
    }
    {
        std::lock_guard lock(jobsMutex_);
        stopping_ = true;
    }
    jobsReady_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    std::lock_guard lock(writeMutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A file without its whole header can never become a GIF: it goes, unless the name no longer leads to
// the regular file we opened (a device, or a file put there meanwhile).
void GIFWriter::removeUnfinished(const std::string& path)
{
    // lstat looks at the name itself, so a symbolic link put there is compared as a link and not
    // as the file it leads to.
    struct stat opened {}, named {};
    if (::fstat(fd_, &opened) == 0 && S_ISREG(opened.st_mode) && ::lstat(path.c_str(), &named) == 0
        && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        ::unlink(path.c_str());
    ::close(fd_);
    fd_ = -1;
}

void GIFWriter::workerLoop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(jobsMutex_);
            jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Reached with an empty queue only when stopping, so jobs still queued at that point
            // are run before the workers leave.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void GIFWriter::enqueue(std::function<void()> job)
{
    {
        std::lock_guard lock(jobsMutex_);
        jobs_.push_back(std::move(job));
    }
    jobsReady_.notify_one();
}

// Returns the frame's index, or nothing when it is refused. Indices have no gaps, which drain
// depends on: an index handed out but never stored would hold back every later frame.
std::optional<int64_t> GIFWriter::admit(double time, const PixelRect& refusedArea)
{
    if (closing_.load()) return std::nullopt;
    if (!std::isfinite(time) || (lastTime_ && !(time > *lastTime_))) return std::nullopt;
    {
        // Noted before the slot check, so offers refused for lack of a slot still keep the live
        // clock in step with the recording.
        std::lock_guard lock(clockMutex_);
        lastOffer_ = {time, std::chrono::steady_clock::now()};
    }
    // The first frame takes no slot, and store gives none back for it. A failed exchange reloads
    // free, so the check against 0 is repeated before each attempt.
    if (nextIndex_ != 0) {
        int64_t free = freeSlots_.load();
        do {
            if (free <= 0) {
                dropped_.fetch_add(1);
                noteMissed(refusedArea);
                return std::nullopt;
            }
        } while (!freeSlots_.compare_exchange_weak(free, free - 1));
    }
    lastTime_ = time;
    {
        // Lost areas move over to missed_ on the caller's thread, which is why missed_ itself
        // needs no lock.
        std::lock_guard lock(lostMutex_);
        noteMissed(lost_);
        lost_ = {};
    }
    return nextIndex_++;
}

void GIFWriter::launch(int64_t index, double time, const PixelRect& area, EncodeJob job)
{
    {
        // Counted before the job is queued; otherwise finish could see 0 and write the trailer
        // while an accepted frame is still to come.
        std::lock_guard lock(groupMutex_);
        ++inFlight_;
    }
    enqueue([this, index, time, area, job = std::move(job)] {
        EncodedFrame frame{index, time, area, area.isEmpty() ? std::nullopt : job()};
        // Has an effect only if the job returned without publishing, as with a null image; later
        // frames would otherwise wait for the reference forever.
        if (index == 0) publishReference(nullptr);
        // Noted before store gives the slot back, so an offer admitted thanks to that slot already
        // finds the area in lost_.
        if (!frame.block) noteLost(area);
        store(std::move(frame));
    });
}

std::optional<std::pair<int64_t, PixelRect>> GIFWriter::admitChange(double time, std::optional<RectF> changed)
{
    const PixelRect canvas{0, 0, width_, height_};
    const PixelRect asked = changed ? PixelRect::outward(*changed).intersected(canvas) : canvas;
    const std::optional<int64_t> index = admit(time, asked);
    if (!index) return std::nullopt;

    // Whatever refused or lost frames should have redrawn is drawn now, so no area is left stale.
    const PixelRect region = (*index == 0) ? canvas : asked.united(missedArea());
    missed_.clear();
    return std::pair{*index, region};
}

// True means accepted, not written: a null image or a failed encode leaves the frame out later and
// hands its area to a following frame. The job shares ownership of the image, whose pixels must
// not change until it has run.
bool GIFWriter::add(std::shared_ptr<const RgbaImage> image, double time, std::optional<RectF> changed)
{
    const auto admitted = admitChange(time, changed);
    if (!admitted) return false;
    const auto [index, region] = *admitted;
    launch(index, time, region, [this, image = std::move(image), region = region, first = index == 0]() -> std::optional<std::vector<uint8_t>> {
        if (!image) return std::nullopt;
        const std::optional<std::vector<uint8_t>> gif = encodeFrame(*image, region, first);
        if (!gif) return std::nullopt;
        return imageBlock(*gif, region.x, region.y);
    });
    return true;
}

bool GIFWriter::addCanvas(std::shared_ptr<const GIFCanvas> canvas, double time, std::optional<RectF> changed)
{
    const auto admitted = admitChange(time, changed);
    if (!admitted) return false;
    const auto [index, region] = *admitted;
    launch(index, time, region, [this, canvas = std::move(canvas), region = region, first = index == 0]() -> std::optional<std::vector<uint8_t>> {
        if (!canvas || canvas->width() != width_ || canvas->height() != height_) return std::nullopt;
        std::optional<std::vector<uint8_t>> gif;
        // A caller's encoder takes a whole RgbaImage, so the canvas is turned into one for it; the
        // built-in path reads only the rows of the region.
        if (!ownEncoder_)
            gif = encoder_(canvas->image(), region);
        else
            gif = encodeRows(PixelRows{nullptr, 0, canvas->rows(region)}, region.width, region.height, first);
        if (!gif) return std::nullopt;
        return imageBlock(*gif, region.x, region.y);
    });
    return true;
}

bool GIFWriter::addRegion(std::shared_ptr<const RgbaImage> image, int x, int y, double time)
{
    const PixelRect placed{x, y, image ? image->width : 0, image ? image->height : 0};
    const std::optional<int64_t> index = admit(time, placed);
    if (!index) return false;

    // The region is not widened here, so only missed rectangles lying wholly inside it are crossed
    // off. This comes after admit because admit may add lost areas that this frame covers too.
    std::erase_if(missed_, [&](const PixelRect& area) { return placed.contains(area); });
    launch(*index, time, placed, [this, image = std::move(image), x, y, first = *index == 0]() -> std::optional<std::vector<uint8_t>> {
        if (!image) return std::nullopt;
        const std::optional<std::vector<uint8_t>> gif = encodeFrame(*image, {0, 0, image->width, image->height}, first);
        if (!gif) return std::nullopt;
        return imageBlock(*gif, x, y);
    });
    return true;
}

// The first frame learns how its colours were reduced and publishes that; later ones wait for it and follow it.
template <class Encode>
std::optional<std::vector<uint8_t>> GIFWriter::encodeFollowingReference(bool first, Encode encode)
{
    // The first frame must not wait, as it is the one that sets the reference. The type of the
    // argument passed to encode picks the behaviour: a mutable pointer to learn into, a null
    // pointer for neither learning nor following, or a const reference to follow.
    if (first) {
        auto learned = std::make_shared<PaletteReference>();
        std::optional<std::vector<uint8_t>> gif = encode(learned.get());
        publishReference(std::move(learned));
        return gif;
    }
    std::shared_ptr<const PaletteReference> reference;
    {
        std::unique_lock lock(referenceMutex_);
        // Cannot lock up even with a single worker: jobs leave the queue in order, so the first
        // frame's job is already running or done when a later one gets here.
        referenceReady_.wait(lock, [this] { return referenceSet_; });
        reference = reference_;
    }
    if (!reference || reference->isEmpty()) return encode(static_cast<PaletteReference*>(nullptr));
    return encode(static_cast<const PaletteReference&>(*reference));
}

std::optional<std::vector<uint8_t>> GIFWriter::encodeFrame(const RgbaImage& image, const PixelRect& region, bool first)
{
    // A caller's encoder takes no part in the palette reference, so its frames never wait for the
    // first one.
    if (!ownEncoder_) return encoder_(image, region);
    return encodeFollowingReference(first, [&](auto&& palette) { return GIFFrameEncoder::encode(image, region, palette); });
}

std::optional<std::vector<uint8_t>> GIFWriter::encodeRows(const PixelRows& rows, int width, int height, bool first)
{
    return encodeFollowingReference(first, [&](auto&& palette) { return GIFFrameEncoder::encode(rows, width, height, palette); });
}

// Only the first call counts; the first frame's job calls it once more in case its encode never ran.
void GIFWriter::publishReference(std::shared_ptr<const PaletteReference> reference)
{
    {
        std::lock_guard lock(referenceMutex_);
        if (referenceSet_) return;
        referenceSet_ = true;
        reference_ = std::move(reference);
    }
    referenceReady_.notify_all();
}

PixelRect GIFWriter::missedArea() const
{
    PixelRect area;
    for (const PixelRect& r : missed_) area = area.united(r);
    return area;
}

// Keeps at most 16 rectangles. One more that none of them contains merges all into a single
// rectangle, which may redraw more than was missed but never less.
void GIFWriter::noteMissed(const PixelRect& area)
{
    const PixelRect inside = area.intersected({0, 0, width_, height_});
    if (inside.isEmpty()) return;
    for (const PixelRect& r : missed_)
        if (r.contains(inside)) return;
    if (missed_.size() >= 16) {
        const PixelRect all = missedArea().united(inside);
        missed_ = {all};
        return;
    }
    missed_.push_back(inside);
}

// Runs on worker threads, from a job or from drain, so it adds to lost_ under its lock and leaves
// missed_ to the caller's thread.
void GIFWriter::noteLost(const PixelRect& area)
{
    if (area.isEmpty()) return;
    std::lock_guard lock(lostMutex_);
    lost_ = lost_.united(area.intersected({0, 0, width_, height_}));
}

void GIFWriter::store(EncodedFrame frame)
{
    const bool first = frame.index == 0;
    {
        std::lock_guard lock(writeMutex_);
        // A frame that comes in after the file was closed goes nowhere.
        if (!finished_) {
            encoded_.emplace(frame.index, std::move(frame));
            drain();
        }
    }
    // Given back whether or not the frame had a block. The first frame took none, so returning one
    // for it would raise the limit by one.
    if (!first) freeSlots_.fetch_add(1);
    {
        // Last step of a frame: when finish sees 0, every accepted frame has been through drain.
        std::lock_guard lock(groupMutex_);
        --inFlight_;
    }
    groupDone_.notify_all();
}

// Each frame goes into the file as soon as it is its turn, so that a file cut off keeps it; its delay, known only
// when the next frame comes, is written then over the one it was given.
void GIFWriter::drain()
{
    // Stops at the first index still being encoded. If 2 and 3 arrive before 1, they wait in
    // encoded_, and storing 1 writes all three. A frame without a block is passed over but still
    // uses up its turn.
    for (auto it = encoded_.find(nextToWrite_); it != encoded_.end(); it = encoded_.find(nextToWrite_)) {
        EncodedFrame frame = std::move(it->second);
        encoded_.erase(it);
        ++nextToWrite_;
        if (!frame.block) continue;
        const off_t at = written_;
        if (!writeFrame(frame, liveDelay(frame.time))) {
            // pending_ stays the earlier frame, whose delay then stretches to the next frame that
            // is written. That later success clears lastLost_, so finish reports only a failure
            // with no written frame after it.
            lastLost_ = errno;
            noteLost(frame.area);
            continue;
        }
        lastLost_ = 0;
        // Must come before pending_ and pendingAt_ change, because setDelay writes at pendingAt_,
        // still the earlier record.
        if (pending_) setDelay(finalDelay(*pending_, frame.time));
        pending_ = std::move(frame);
        pendingAt_ = at;
    }
}

int GIFWriter::finalDelay(const EncodedFrame& frame, double until)
{
    // Delays are whole hundredths, at least 2, and the rest is carried on so that rounding does
    // not add up. Frames 1/30 s apart get 3 (0.33 left), 4 (-0.33 left) and 3, together exactly
    // 0.1 s. Since this changes roundingError_, call it once per written frame.
    const double exact = (until - frame.time) * 100.0 + roundingError_;
    const double delay = std::max(std::round(exact), 2.0);
    roundingError_ = exact - delay;
    return int(std::min(delay, 65535.0));
}

// The delay a frame at `time` is given until its true one is known: up to the present on a live recording's clock.
int GIFWriter::liveDelay(double time) const
{
    double delay = 2;
    // Rounded down so as not to run ahead of the clock: a frame at 1.0 s seen at 1.257 s gets 25.
    // roundingError_ is untouched, as this value is provisional.
    if (const std::optional<double> now = liveNow()) delay = std::max(delay, std::floor((*now - time) * 100.0));
    return int(std::min(delay, 65535.0));
}

std::optional<double> GIFWriter::liveNow() const
{
    std::lock_guard lock(clockMutex_);
    if (!live_ || !lastOffer_) return std::nullopt;
    // Frame times need not start with the clock, so the present is the last offer's time plus what
    // has passed since: an offer at 4.0 s that came 0.3 s ago gives 4.3.
    return lastOffer_->first + std::chrono::duration<double>(std::chrono::steady_clock::now() - lastOffer_->second).count();
}

bool GIFWriter::setDelay(int delay)
{
    // pwrite leaves the file position alone, so the next record is still appended at the end.
    uint8_t bytes[2] = {uint8_t(delay & 0xFF), uint8_t((delay >> 8) & 0xFF)};
    // The delay field sits four bytes into the graphic control extension that opens the record.
    return fd_ >= 0 && ::pwrite(fd_, bytes, sizeof bytes, pendingAt_ + 4) == ssize_t(sizeof bytes);
}

bool GIFWriter::writeFrame(const EncodedFrame& frame, int delay)
{
    // A graphic control extension: 4 data bytes, of which the first, 0x04, means leave the frame
    // in place and use no transparency. Frames that redraw only a changed area need the earlier
    // picture to stay.
    std::vector<uint8_t> record = {0x21, 0xF9, 0x04, 0x04};
    put16(record, delay);
    record.insert(record.end(), {0x00, 0x00});
    record.insert(record.end(), frame.block->begin(), frame.block->end());
    if (!writeAll(record.data(), record.size())) return false;
    ++stats_.framesWritten;
    stats_.bytes += int64_t(record.size());
    return true;
}

void GIFWriter::followLiveTime()
{
    {
        std::lock_guard lock(clockMutex_);
        // A second call must stop here: assigning a new thread over the running keeper_ would end
        // the program.
        if (live_) return;
        live_ = true;
    }
    keeper_ = std::thread([this] { keepLastDelayCurrent(); });
}

// Every half second the last frame's delay in the file is brought up to the present, so that a file cut off shows
// it until about then.
void GIFWriter::keepLastDelayCurrent()
{
    std::unique_lock stop(keeperMutex_);
    while (!keeperStop_.wait_for(stop, std::chrono::milliseconds(500), [this] { return stopKeeper_; })) {
        // Released during the file work, so stopKeeping can set its flag without waiting for a
        // write.
        stop.unlock();
        {
            std::lock_guard lock(writeMutex_);
            if (!finished_ && pending_) setDelay(liveDelay(pending_->time));
        }
        stop.lock();
    }
}

void GIFWriter::stopKeeping()
{
    {
        std::lock_guard lock(keeperMutex_);
        stopKeeper_ = true;
    }
    keeperStop_.notify_all();
    // Do not call this with writeMutex_ held: the keeper may be waiting for that lock, and the
    // join would never return. A second call finds nothing to join.
    if (keeper_.joinable()) keeper_.join();
}

bool GIFWriter::writeAll(const uint8_t* data, size_t size)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A record cut off half way (a full disk) would spoil every record after it: take the part
            // back so that the file stays readable without this one.
            const int error = errno;
            // Truncating does not move the file position, and writing on from the old one would
            // leave a gap. If 120 bytes of a record went in after 1000, the file goes back to 1000
            // and so does the position.
            if (done > 0 && ::ftruncate(fd_, written_) == 0) ::lseek(fd_, written_, SEEK_SET);
            errno = error;
            return false;
        }
        done += size_t(n);
    }
    // Grows only by whole writes, so it is always the place to cut back to and the start of the
    // next record.
    written_ += off_t(size);
    return true;
}

GIFWriter::Stats GIFWriter::finish(double endTime)
{
    // Offers are closed off first, then the keeper is stopped and the jobs awaited, all before
    // taking writeMutex_, which both of them need to get done.
    closing_.store(true);
    stopKeeping();
    {
        std::unique_lock lock(groupMutex_);
        groupDone_.wait(lock, [this] { return inFlight_ == 0; });
    }
    std::lock_guard lock(writeMutex_);
    if (finished_) return {};
    // Set before anything below can throw, so a call after a failed one also returns zero
    // counters.
    finished_ = true;
    stats_.framesDropped = dropped_.load();
    // The last frame is the one finish owes the file: its loss is an error, as before the trailer.
    if (lastLost_) throw GIFWriterError(describe("The GIF file couldn't be written", lastLost_));
    if (pending_) {
        const double until = std::max(endTime, pending_->time + 0.02);
        if (!setDelay(finalDelay(*pending_, until)))
            throw GIFWriterError(describe("The GIF file couldn't be written", errno));
        pending_.reset();
    }
    const uint8_t trailer = 0x3B;
    if (!writeAll(&trailer, 1)) throw GIFWriterError(describe("The GIF file couldn't be written", errno));
    // Cleared before closing, so the destructor does not close the same descriptor again, even
    // when this close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw GIFWriterError(describe("The GIF file couldn't be closed", errno));
    return stats_;
}

std::optional<std::vector<uint8_t>> GIFWriter::imageBlock(const std::vector<uint8_t>& gif, int left, int top)
{
    const size_t size = gif.size();
    // The signature takes 6 bytes and the screen descriptor 7; its flags at byte 10 tell whether a
    // global colour table follows and how long it is. Low bits of 7 mean 2^8 colours, or 768
    // bytes.
    if (size <= 13 || gif[0] != 'G') return std::nullopt;
    const uint8_t screenPacked = gif[10];
    const bool hasGlobal = screenPacked & 0x80;
    const size_t globalLength = hasGlobal ? 3 * (size_t(1) << ((screenPacked & 7) + 1)) : 0;
    if (size < 13 + globalLength) return std::nullopt;
    size_t at = 13 + globalLength;

    // Skips extensions: two bytes of introducer and label, then sub-blocks up to an empty one. A
    // graphic control extension takes 2 + 5 + 1 = 8 bytes.
    while (at < size && gif[at] == 0x21) {
        at += 2;
        for (;;) {
            if (at >= size) return std::nullopt;
            const size_t length = gif[at];
            at += 1 + length;
            if (length == 0) break;
        }
    }
    if (at >= size || gif[at] != 0x2C || size - at < 10) return std::nullopt;
    const size_t descriptor = at;
    const uint8_t packed = gif[descriptor + 9];

    std::vector<uint8_t> block = {0x2C};
    put16(block, left);
    put16(block, top);
    // Width and height are kept from the stream; only the position before them is replaced.
    block.insert(block.end(), gif.begin() + ptrdiff_t(descriptor + 5), gif.begin() + ptrdiff_t(descriptor + 9));
    at = descriptor + 10;
    if (packed & 0x80) {
        const size_t length = 3 * (size_t(1) << ((packed & 7) + 1));
        if (size - at < length) return std::nullopt;
        block.push_back(packed);
        block.insert(block.end(), gif.begin() + ptrdiff_t(at), gif.begin() + ptrdiff_t(at + length));
        at += length;
    } else if (hasGlobal) {
        // The global table becomes the local one: its flag is set, its size bits come from the
        // screen descriptor, and the rest, interlacing among it, stays the image's. An image byte
        // of 0x40 with a screen byte of 0xF7 gives 0xC7.
        block.push_back(uint8_t(0x80 | (packed & 0x78) | (screenPacked & 7)));
        block.insert(block.end(), gif.begin() + 13, gif.begin() + ptrdiff_t(13 + globalLength));
    } else {
        block.push_back(packed);
    }

    // LZW minimum code size, then the sub-blocks through the zero-length terminator.
    const size_t dataStart = at;
    if (at >= size) return std::nullopt;
    ++at;
    for (;;) {
        // A length running past the end is caught here on the next pass, so a truncated stream
        // yields no block instead of a read beyond it.
        if (at >= size) return std::nullopt;
        const size_t length = gif[at];
        at += 1 + length;
        if (length == 0) break;
    }
    if (at > size) return std::nullopt;
    block.insert(block.end(), gif.begin() + ptrdiff_t(dataStart), gif.begin() + ptrdiff_t(at));
    return block;
}

}  // namespace pelvane
