#include "GIFEncoding/GIFReader.h"

#include "Platform/RegularFile.h"

#include <gif_lib.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace pelvane {

namespace {

constexpr int kMaxSide = 16384;
constexpr int64_t kMaxArea = int64_t(64) << 20;
// Every pixel a frame declares is decoded, also outside the canvas: past this many in all, reading the file
// once would take minutes.
constexpr int64_t kMaxDecodedPixels = int64_t(1) << 32;
// What the saved canvases may hold together.
constexpr int64_t kCheckpointBytes = int64_t(256) << 20;

// Changes kept apart before they are merged into fewer, larger ones.
constexpr size_t kMaxChanges = 8;

int readAt(GifFileType* gif, GifByteType* buffer, int size)
{
    auto* cursor = static_cast<GIFReader::Cursor*>(gif->UserData);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::pread(cursor->fd, buffer + done, size_t(size - done), off_t(cursor->offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += int(n);
        cursor->offset += n;
    }
    return done;
}

// A giflib stream over the file from its first byte. giflib reads through the cursor without buffering
// of its own, so moving the cursor between records moves the stream.
GifFileType* openStream(GIFReader::Cursor& cursor)
{
    cursor.offset = 0;
    int code = 0;
    return DGifOpen(&cursor, readAt, &code);
}

void closeStream(GifFileType*& gif)
{
    int code = 0;
    if (gif) DGifCloseFile(gif, &code);
    gif = nullptr;
}

// Reads the rest of an extension, keeping the graphic control fields when that is what it is.
bool readExtension(GifFileType* gif, GIFReader::FrameInfo* control)
{
    int function = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &function, &block) != GIF_OK) return false;
    if (function == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && control) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
            control->delayHundredths = gcb.DelayTime;
            control->disposal = gcb.DisposalMode;
            control->transparentIndex = gcb.TransparentColor;
        }
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    }
    return true;
}

// Moves to the next image descriptor, reading the extensions before it. False at the end or on damage.
bool nextImage(GifFileType* gif, GIFReader::FrameInfo* control)
{
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK) return false;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!readExtension(gif, control)) return false;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            return DGifGetImageDesc(gif) == GIF_OK;
        } else {
            return false;
        }
    }
}

}  // namespace

std::unique_ptr<GIFReader> GIFReader::open(const std::string& path, std::string* error)
{
    auto fail = [error](const char* text) -> std::unique_ptr<GIFReader> {
        if (error) *error = text;
        return nullptr;
    };
    std::unique_ptr<GIFReader> reader(new GIFReader);
    // A FIFO or a device at the name is never opened: it could hold up whoever reads it.
    const int fd = RegularFile::open(path.c_str(), RegularFile::Links::refuse);
    if (fd == -EINVAL) return fail("The GIF couldn't be read.");
    if (fd < 0) return fail("The GIF couldn't be opened.");
    reader->fd_ = fd;
    reader->cursor_.fd = reader->fd_;
    GifFileType* gif = openStream(reader->cursor_);
    if (!gif) return fail("The file isn't a GIF.");
    if (gif->SWidth <= 0 || gif->SHeight <= 0) {
        closeStream(gif);
        return fail("The GIF has no picture size.");
    }
    // The canvas is allocated whole, so a header may not ask for more than any screen recording can be.
    if (gif->SWidth > kMaxSide || gif->SHeight > kMaxSide || int64_t(gif->SWidth) * gif->SHeight > kMaxArea) {
        closeStream(gif);
        return fail("The GIF is too large to open.");
    }
    reader->width_ = gif->SWidth;
    reader->height_ = gif->SHeight;

    // One pass over the layout, skipping the compressed pixels without decoding them.
    int64_t declared = 0;
    for (;;) {
        FrameInfo info;
        const int64_t offset = reader->cursor_.offset;
        if (!nextImage(gif, &info)) break;
        const GifImageDesc& d = gif->Image;
        info.area = {d.Left, d.Top, d.Width, d.Height};
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &codeSize, &block) != GIF_OK) break;
        bool complete = true;
        while (block) {
            if (DGifGetCodeNext(gif, &block) != GIF_OK) {
                complete = false;
                break;
            }
        }
        if (!complete) break;
        declared += int64_t(d.Width) * d.Height;
        reader->frames_.push_back(info);
        reader->offsets_.push_back(offset);
    }
    closeStream(gif);
    if (reader->frames_.empty()) return fail("The GIF has no frames that can be read.");
    if (declared > kMaxDecodedPixels) return fail("The GIF's frames are too large to open.");
    reader->base_ = GIFCanvas(reader->width_, reader->height_);
    const int interval = reader->checkpointInterval();
    reader->checkpoints_.resize(size_t((reader->frameCount() + interval - 1) / interval));
    return reader;
}

GIFReader::~GIFReader()
{
    closeStream(stream_);
    if (fd_ >= 0) ::close(fd_);
}

double GIFReader::delaySeconds(int index) const
{
    const FrameInfo& info = frames_.at(size_t(index));
    return info.delayHundredths ? *info.delayHundredths / 100.0 : 0.1;
}

std::vector<double> GIFReader::delays() const
{
    std::vector<double> out;
    for (int i = 0; i < frameCount(); ++i) out.push_back(delaySeconds(i));
    return out;
}

int GIFReader::maxCheckpoints() const
{
    return int(std::min<int64_t>(16, kCheckpointBytes / (int64_t(width_) * height_ * 4)));
}

int GIFReader::checkpointInterval() const
{
    const int most = std::max(maxCheckpoints(), 1);
    return std::max(32, (frameCount() + most - 1) / most);
}

int64_t GIFReader::checkpointBytes() const
{
    int64_t bytes = 0;
    for (const auto& checkpoint : checkpoints_)
        if (checkpoint) bytes += checkpoint->bytes();
    return bytes;
}

bool GIFReader::restart()
{
    closeStream(stream_);
    pending_.reset();
    base_.clear();
    changed({0, 0, width_, height_});
    nextIndex_ = 0;
    stream_ = openStream(cursor_);
    return stream_ != nullptr;
}

// Continues from the nearest saved canvas at or before `index` when it lies ahead of where the stream is,
// or when the stream must go back.
bool GIFReader::resumeAt(int index)
{
    const int interval = checkpointInterval();
    int k = index / interval;
    while (k > 0 && !checkpoints_[size_t(k)]) --k;
    const int from = k * interval;
    const bool behind = index < nextIndex_ || !stream_;
    if (!behind && from <= nextIndex_) return true;
    pending_.reset();
    if (from == 0) return restart();
    if (!stream_) {
        stream_ = openStream(cursor_);
        if (!stream_) return false;
    }
    cursor_.offset = offsets_[size_t(from)];
    base_ = *checkpoints_[size_t(k)];
    changed({0, 0, width_, height_});
    work_ += uint64_t(base_.columns()) * uint64_t(base_.rows());
    nextIndex_ = from;
    return true;
}

// Decodes the next frame of the stream and draws it over `canvas`. Damage inside the frame's pixels ends its
// drawing there: the rows that decoded stay, as other decoders keep them, and the stream goes on at the next
// frame's records, where the layout found them. False only when the stream can't be read or a stop is asked.
bool GIFReader::drawNext(GIFCanvas& canvas)
{
    if (!stream_ || !nextImage(stream_, nullptr)) return false;
    const GifImageDesc& d = stream_->Image;
    const FrameInfo& info = frames_[size_t(nextIndex_)];
    const PixelRect visible = info.area.intersected({0, 0, width_, height_});
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : stream_->SColorMap;
    const bool drawable = map && d.Width > 0 && d.Height > 0;
    if (drawable) changed(visible);
    std::vector<GifColorType> colours;
    if (map) colours.assign(map->Colors, map->Colors + map->ColorCount);

    // Row by row, each drawn as it comes, so a damaged descriptor's huge size costs no memory.
    std::vector<int> rows;
    if (drawable && d.Interlace) {
        for (const auto& [first, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
            for (int y = first; y < d.Height; y += step) rows.push_back(y);
    } else if (drawable) {
        for (int y = 0; y < d.Height; ++y) rows.push_back(y);
    }
    std::vector<GifByteType> line(size_t(std::max(d.Width, 0)));
    constexpr int side = GIFCanvas::tileSide;
    for (int row : rows) {
        if (stop_ && stop_->load(std::memory_order_relaxed)) return false;
        work_ += uint64_t(d.Width);
        if (DGifGetLine(stream_, line.data(), d.Width) != GIF_OK) break;
        const int y = info.area.y + row;
        if (y < visible.y || y >= visible.bottom()) continue;
        const GifByteType* src = line.data() + (visible.x - info.area.x);
        // Tile by tile along the row; a tile is made only when a pixel that isn't transparent lands in it.
        for (int x = visible.x; x < visible.right();) {
            const int tileLeft = x / side * side;
            const int end = std::min(visible.right(), tileLeft + side);
            uint8_t* tileRow = nullptr;
            for (; x < end; ++x, ++src) {
                const int i = *src;
                if (i == info.transparentIndex || i >= int(colours.size())) continue;
                if (!tileRow) tileRow = canvas.pixelForWrite(tileLeft, y);
                uint8_t* dst = tileRow + size_t(x - tileLeft) * 4;
                dst[0] = colours[size_t(i)].Red;
                dst[1] = colours[size_t(i)].Green;
                dst[2] = colours[size_t(i)].Blue;
                dst[3] = 255;
            }
        }
    }
    // Whatever of the frame's data was read, the next frame's records begin where the layout found them.
    if (nextIndex_ + 1 < frameCount()) cursor_.offset = offsets_[size_t(nextIndex_ + 1)];
    return true;
}

const GIFCanvas* GIFReader::canvas(int index)
{
    if (index < 0 || index >= frameCount()) return nullptr;
    // The frame on show is still there, undisposed.
    if (pending_ && index == nextIndex_ - 1) return &base_;
    if (!resumeAt(index)) return nullptr;
    const int interval = checkpointInterval();
    // Frames are drawn into the canvas itself, and only what a frame covers is saved, cleared or put back: the
    // work of a frame is its own size, not the canvas's.
    while (nextIndex_ <= index) {
        settle();
        if (nextIndex_ > 0 && nextIndex_ % interval == 0 && maxCheckpoints() > 0 &&
            !checkpoints_[size_t(nextIndex_ / interval)]) {
            // Shares the canvas's tiles until either draws into one.
            checkpoints_[size_t(nextIndex_ / interval)] = base_;
            work_ += uint64_t(base_.columns()) * uint64_t(base_.rows());
        }
        const FrameInfo& info = frames_[size_t(nextIndex_)];
        Disposal disposal{info.area.intersected({0, 0, width_, height_}), info.disposal, {}};
        if (disposal.mode == DISPOSE_PREVIOUS && !disposal.area.isEmpty()) {
            // Only the canvas's part of the frame, and only its tiles: a declared area far larger than
            // the canvas costs no more than the canvas's tiles.
            disposal.under = base_.save(disposal.area);
            work_ += uint64_t((disposal.area.width + GIFCanvas::tileSide - 1) / GIFCanvas::tileSide + 1) *
                     uint64_t((disposal.area.height + GIFCanvas::tileSide - 1) / GIFCanvas::tileSide + 1);
        }
        if (!drawNext(base_)) {
            // A stop, or a stream that can't be read: its position is unknown, and the canvas half drawn.
            // The next call starts over from a saved canvas or the first frame.
            closeStream(stream_);
            pending_.reset();
            return nullptr;
        }
        pending_ = std::move(disposal);
        ++nextIndex_;
    }
    return &base_;
}

std::optional<RgbaImage> GIFReader::frame(int index)
{
    const GIFCanvas* shown = canvas(index);
    if (!shown) return std::nullopt;
    work_ += uint64_t(width_) * uint64_t(height_);
    return shown->image();
}

std::vector<PixelRect> GIFReader::takeChanges()
{
    std::vector<PixelRect> taken;
    taken.swap(changes_);
    return taken;
}

void GIFReader::changed(const PixelRect& area)
{
    if (area.isEmpty()) return;
    auto grown = [&area](const PixelRect& r) {
        const PixelRect u = r.united(area);
        return int64_t(u.width) * u.height - int64_t(r.width) * r.height;
    };
    for (PixelRect& r : changes_)
        if (!r.intersected(area).isEmpty()) {
            r = r.united(area);
            return;
        }
    if (changes_.size() < kMaxChanges) {
        changes_.push_back(area);
        return;
    }
    // Too many apart: the one that grows least takes it in.
    PixelRect* best = &changes_.front();
    for (PixelRect& r : changes_)
        if (grown(r) < grown(*best)) best = &r;
    *best = best->united(area);
}

// Disposes of the frame on show, leaving the canvas ready for the next frame.
void GIFReader::settle()
{
    if (!pending_) return;
    const Disposal& d = *pending_;
    if (d.mode == DISPOSE_BACKGROUND) {
        // Cleared to transparent, as players do, rather than painted with the background colour.
        base_.clear(d.area);
        changed(d.area);
    } else if (d.mode == DISPOSE_PREVIOUS && !d.area.isEmpty()) {
        base_.restore(d.under);
        changed(d.area);
    }
    pending_.reset();
}

}  // namespace pelvane
