#pragma once

#include "GIFEncoding/GIFCanvas.h"
#include "GIFEncoding/PixelRect.h"
#include "GIFEncoding/RgbaImage.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GifFileType;

namespace pelvane {

// Reads an animated GIF for trimming and previews: the canvas size, each frame's delay, placement and
// disposal, and each frame composited onto the full canvas as a player shows it. Opening reads only the
// file's layout; pixels are decoded frame by frame as they are asked for, so a long GIF is never held
// decoded in memory, and the canvas holds only the tiles frames have drawn into, so a huge canvas costs
// what its frames cover.
class GIFReader {
public:
    struct FrameInfo {
        PixelRect area;                      // where the frame's image lies on the canvas
        std::optional<int> delayHundredths;  // the stored delay; absent without a graphic control record
        int disposal = 0;                    // 0 or 1 leave, 2 clear to transparent, 3 restore the previous picture
        int transparentIndex = -1;           // -1 when the frame has no transparent colour

        bool operator==(const FrameInfo&) const = default;
    };

    // Nullptr when the name holds no regular file (a link, FIFO or device there is never opened, so the call
    // never waits on one), the file cannot be read as a GIF, its canvas is wider or higher than 16,384 pixels or
    // larger than 64 megapixels, or its frames declare more than 2^32 pixels in all (the work of reading it
    // once); `error` then gets a one-sentence reason.
    static std::unique_ptr<GIFReader> open(const std::string& path, std::string* error = nullptr);
    ~GIFReader();

    GIFReader(const GIFReader&) = delete;
    GIFReader& operator=(const GIFReader&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int frameCount() const { return int(frames_.size()); }
    const FrameInfo& frameInfo(int index) const { return frames_.at(size_t(index)); }

    // The frame's display time in seconds: its stored delay (0 stays 0), or 0.1 s when none is stored.
    double delaySeconds(int index) const;
    // Every frame's display time, in order.
    std::vector<double> delays() const;

    // The canvas as it looks while frame `index` is shown: every earlier frame drawn and disposed in turn,
    // then this one, over a transparent start. A frame whose pixels are damaged (codes that don't decode,
    // data that ends early, no colour table) keeps the rows that decoded and the canvas as it stood
    // elsewhere, as players show it; a frame of no size changes nothing. Either lasts its delay like any
    // other. Absent for an index out of range, a stop, or a file that can no longer be read where its
    // layout was. Walking forward reuses the previous canvas, so playing frame after frame stays cheap;
    // jumps start from the nearest checkpoint before the frame, so scrubbing never replays the whole file.
    std::optional<RgbaImage> frame(int index);
    // The same canvas without copying it: valid until the next call on the reader. Nullptr where `frame`
    // gives nothing.
    const GIFCanvas* canvas(int index);
    // The canvas areas that changed since the last call (a few rectangles; none when nothing changed): what a
    // scaled copy of the canvas must redraw.
    std::vector<PixelRect> takeChanges();
    // While the flag is set, decoding stops at the next row and the frame asked for is not given.
    void setStop(const std::atomic<bool>* stop) { stop_ = stop; }

    // Frames between two checkpoints (saved canvases): at least 32, more for long GIFs, so that at most
    // 16 canvases are kept, and fewer of a large canvas: whole, they would hold at most 256 MB together,
    // and a canvas larger than that is never saved (jumps back then start from the first frame).
    int checkpointInterval() const;
    // The bytes the saved canvases hold (a tile they share with each other or the canvas counts for each).
    int64_t checkpointBytes() const;
    // Pixels decoded or copied so far: what the reading has cost.
    uint64_t work() const { return work_; }

    // Where giflib reads: the held descriptor at an offset of our own, so a checkpoint can move it.
    struct Cursor {
        int fd = -1;
        int64_t offset = 0;
    };

private:
    GIFReader() = default;
    bool restart();
    bool resumeAt(int index);
    bool drawNext(GIFCanvas& canvas);
    void settle();
    void changed(const PixelRect& area);
    int maxCheckpoints() const;

    int fd_ = -1;  // held open, so a file replaced under the same name does not change what is read
    Cursor cursor_;
    GifFileType* stream_ = nullptr;  // positioned before frame nextIndex_
    std::vector<int64_t> offsets_;   // where each frame's records begin in the file
    std::vector<std::optional<GIFCanvas>> checkpoints_;  // the canvas before frame k × interval
    int width_ = 0;
    int height_ = 0;
    std::vector<FrameInfo> frames_;

    // What disposing of a drawn frame does to the canvas: clear its area, or put back what it covered.
    struct Disposal {
        PixelRect area;
        int mode = 0;
        GIFCanvas::Saved under;  // what the frame covered, for "restore the previous picture"
    };

    // The canvas ready for frame `nextIndex_` (everything before it drawn and disposed), except that the
    // last frame drawn stays on show until `pending_` is settled.
    GIFCanvas base_;
    std::optional<Disposal> pending_;
    int nextIndex_ = 0;
    uint64_t work_ = 0;
    std::vector<PixelRect> changes_;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace pelvane
