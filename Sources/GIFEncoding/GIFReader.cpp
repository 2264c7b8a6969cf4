#include "GIFEncoding/GIFReader.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

namespace pelvane {

std::unique_ptr<GIFReader> GIFReader::open(const std::string& path, std::string* error)
{
    auto fail = [error](const std::string& text) -> std::unique_ptr<GIFReader> {
        if (error) *error = text;
        return nullptr;
    };
    int code = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &code);
    if (!gif) return fail("The GIF couldn't be opened.");
    std::unique_ptr<GIFReader> reader(new GIFReader);
    reader->gif_ = gif;
    if (DGifSlurp(gif) != GIF_OK) return fail("The GIF couldn't be read.");
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return fail("The GIF has no picture size.");

    reader->width_ = gif->SWidth;
    reader->height_ = gif->SHeight;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        FrameInfo info;
        info.area = {image.ImageDesc.Left, image.ImageDesc.Top, image.ImageDesc.Width, image.ImageDesc.Height};
        GraphicsControlBlock control;
        if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK
            && std::any_of(image.ExtensionBlocks, image.ExtensionBlocks + image.ExtensionBlockCount,
                           [](const ExtensionBlock& b) { return b.Function == GRAPHICS_EXT_FUNC_CODE; })) {
            info.delayHundredths = control.DelayTime;
            info.disposal = control.DisposalMode;
            info.transparentIndex = control.TransparentColor;
        }
        reader->frames_.push_back(info);
    }
    reader->base_ = RgbaImage(reader->width_, reader->height_);
    return reader;
}

GIFReader::~GIFReader()
{
    int code = 0;
    if (gif_) DGifCloseFile(gif_, &code);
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

bool GIFReader::draw(int index, RgbaImage& canvas) const
{
    const SavedImage& image = gif_->SavedImages[index];
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif_->SColorMap;
    if (!map || !image.RasterBits) return false;
    const FrameInfo& info = frames_[size_t(index)];
    const PixelRect visible = info.area.intersected({0, 0, width_, height_});
    for (int y = visible.y; y < visible.bottom(); ++y) {
        const GifByteType* src = image.RasterBits + size_t(y - info.area.y) * info.area.width + (visible.x - info.area.x);
        uint8_t* dst = canvas.row(y) + size_t(visible.x) * 4;
        for (int x = 0; x < visible.width; ++x, ++src, dst += 4) {
            const int i = *src;
            if (i == info.transparentIndex || i >= map->ColorCount) continue;
            const GifColorType& c = map->Colors[i];
            dst[0] = c.Red;
            dst[1] = c.Green;
            dst[2] = c.Blue;
            dst[3] = 255;
        }
    }
    return true;
}

std::optional<RgbaImage> GIFReader::frame(int index)
{
    if (index < 0 || index >= frameCount()) return std::nullopt;
    if (index < nextIndex_) {
        base_ = RgbaImage(width_, height_);
        nextIndex_ = 0;
    }
    for (;;) {
        RgbaImage shown = base_;
        const bool drawn = draw(nextIndex_, shown);
        const FrameInfo& info = frames_[size_t(nextIndex_)];
        const int current = nextIndex_;
        if (info.disposal == DISPOSE_BACKGROUND) {
            // Cleared to transparent, as players do rather than painting the background colour.
            const PixelRect visible = info.area.intersected({0, 0, width_, height_});
            RgbaImage next = shown;
            for (int y = visible.y; y < visible.bottom(); ++y)
                std::memset(next.row(y) + size_t(visible.x) * 4, 0, size_t(visible.width) * 4);
            base_ = std::move(next);
        } else if (info.disposal != DISPOSE_PREVIOUS) {
            base_ = shown;
        }
        ++nextIndex_;
        if (current == index) {
            if (!drawn) return std::nullopt;
            return shown;
        }
    }
}

}  // namespace pelvane
