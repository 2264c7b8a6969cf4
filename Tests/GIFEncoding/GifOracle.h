/*
 * Decodes a written GIF with giflib and replays its frames on one canvas, so a test can compare
 * pictures, delays, areas and disposals with what it expects. decodeWithGiflib carries that canvas
 * from frame to frame and stores a copy after each, so entry i of each vector in the result
 * belongs to frame i. The other helpers serve the tests around it: raw bytes of a file, a
 * temporary folder, and plain pictures with painted boxes to feed a writer.
 */
#pragma once

// Independent checks of written GIFs: giflib decodes them, and this file composites the frames itself
// (disposal 1 only, which is all the writer emits), so the module's own reader is not the judge.

#include "GIFEncoding/PixelRect.h"
#include "GIFEncoding/RgbaImage.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace pelvane::test {

struct DecodedGif {
    int width = 0;
    int height = 0;
    std::vector<RgbaImage> canvases;  // the canvas after each frame, alpha dropped to 255
    std::vector<int> delays;          // hundredths
    std::vector<PixelRect> areas;
    std::vector<int> disposals;
    // Stays -1 when no loop block is found, which keeps that case apart from a stored count of 0.
    int loopCount = -1;
};

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline DecodedGif decodeWithGiflib(const std::string& path)
{
    DecodedGif out;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    EXPECT_NE(gif, nullptr) << GifErrorString(error);
    if (!gif) return out;
    EXPECT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    RgbaImage canvas(out.width, out.height);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        for (int e = 0; e < image.ExtensionBlockCount; ++e) {
            const ExtensionBlock& b = image.ExtensionBlocks[e];
            // The name and the count sit in successive blocks, hence the check on e + 1. The count
            // is stored low byte first: 2C 01 gives 0x2C | 0x01 << 8 = 300.
            if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11
                && std::string(reinterpret_cast<char*>(b.Bytes), 11) == "NETSCAPE2.0" && e + 1 < image.ExtensionBlockCount)
                out.loopCount = image.ExtensionBlocks[e + 1].Bytes[1] | image.ExtensionBlocks[e + 1].Bytes[2] << 8;
        }
        GraphicsControlBlock gcb;
        DGifSavedExtensionToGCB(gif, i, &gcb);
        out.delays.push_back(gcb.DelayTime);
        out.disposals.push_back(gcb.DisposalMode);
        EXPECT_EQ(gcb.TransparentColor, NO_TRANSPARENT_COLOR);
        const GifImageDesc& d = image.ImageDesc;
        out.areas.push_back({d.Left, d.Top, d.Width, d.Height});
        // A frame's own colour table goes before the shared one.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        EXPECT_NE(map, nullptr);
        if (!map) break;
        for (int y = 0; y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x) {
                // Pixels beyond the canvas are skipped, so the write below stays inside its row.
                if (d.Left + x >= out.width || d.Top + y >= out.height) continue;
                // Raster rows are as wide as the frame, not the canvas: in a frame 12 wide, x 3 of
                // row 2 is index 27.
                const GifColorType c = map->Colors[image.RasterBits[size_t(y) * d.Width + x]];
                uint8_t* p = canvas.row(d.Top + y) + size_t(d.Left + x) * 4;
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
        // The canvas is not cleared afterwards: what the next frame does not cover shows through,
        // as disposal 1 asks.
        out.canvases.push_back(canvas);
    }
    DGifCloseFile(gif, &error);
    return out;
}

// A private folder removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp writes the final name over the X's, so it needs a string it may change.
        std::string pattern = (std::filesystem::temp_directory_path() / "pelvane-gif-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An opaque image filled with one colour.
inline RgbaImage solid(int width, int height, uint8_t r, uint8_t g, uint8_t b)
{
    RgbaImage image(width, height);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
        image.pixels[i + 3] = 255;
    }
    return image;
}

// Paints the part of `area` inside the image.
inline void fill(RgbaImage& image, const PixelRect& area, uint8_t r, uint8_t g, uint8_t b)
{
    const PixelRect inside = area.intersected({0, 0, image.width, image.height});
    for (int y = inside.y; y < inside.bottom(); ++y)
        for (int x = inside.x; x < inside.right(); ++x) {
            uint8_t* p = image.row(y) + size_t(x) * 4;
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = 255;
        }
}

}  // namespace pelvane::test
