#pragma once

#include "GIFEncoding/RgbaImage.h"

#include <gif_lib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace pelvane::test {

// A small GIF with one frame spoilt, written by giflib's own encoder, and what a player shows for each frame.
// Every frame covers the 8 × 6 canvas (row y of frame i in colour (i + y) % 4 of four), is left in place and
// lasts 2 + i % 5 hundredths; frame `at` is spoilt as asked.
struct DamagedGif {
    enum class Damage {
        none,
        unreadablePixels,  // its first byte of pixel data overwritten: no code of it decodes
        endsEarly,         // its data holds 3 of the 6 rows its descriptor declares
        noSize,            // it declares 0 × 0 pixels
    };

    static constexpr int width = 8;
    static constexpr int height = 6;

    std::vector<uint8_t> bytes;
    std::vector<RgbaImage> shown;  // the canvas while each frame is shown
    std::vector<int> delays;       // hundredths

    static DamagedGif make(int frames, int at, Damage damage)
    {
        DamagedGif gif;
        int error = 0;
        GifFileType* file = EGifOpen(&gif.bytes, &DamagedGif::append, &error);
        if (!file) return gif;
        GifColorType colours[4] = {{200, 0, 0}, {0, 180, 0}, {0, 0, 160}, {240, 240, 240}};
        ColorMapObject* map = GifMakeMapObject(4, colours);
        EGifSetGifVersion(file, true);
        EGifPutScreenDesc(file, width, height, 8, 0, map);
        GifFreeMapObject(map);
        RgbaImage canvas(width, height);
        for (int i = 0; i < frames; ++i) {
            const int delay = 2 + i % 5;
            GraphicsControlBlock control{DISPOSE_DO_NOT, false, delay, NO_TRANSPARENT_COLOR};
            GifByteType extension[4];
            EGifGCBToExtension(&control, extension);
            EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, extension);
            const bool spoilt = i == at;
            const int rows = spoilt && damage == Damage::endsEarly ? 3 : height;
            const int columns = spoilt && damage == Damage::noSize ? 1 : width;
            const size_t descriptor = gif.bytes.size();
            EGifPutImageDesc(file, 0, 0, columns, spoilt && damage == Damage::noSize ? 1 : rows, false, nullptr);
            for (int y = 0; y < (spoilt && damage == Damage::noSize ? 1 : rows); ++y) {
                std::vector<GifPixelType> line(size_t(columns), GifPixelType((i + y) % 4));
                EGifPutLine(file, line.data(), columns);
            }
            if (spoilt && damage == Damage::endsEarly) gif.bytes[descriptor + 7] = uint8_t(height);
            if (spoilt && damage == Damage::noSize) std::fill(gif.bytes.begin() + long(descriptor) + 5, gif.bytes.begin() + long(descriptor) + 9, 0);
            // The descriptor's 10 bytes, the code size, the first block's length, then the pixel data.
            if (spoilt && damage == Damage::unreadablePixels) gif.bytes[descriptor + 12] = 0xff;

            const int drawn = !spoilt || damage == Damage::none ? height : damage == Damage::endsEarly ? 3 : 0;
            for (int y = 0; y < drawn; ++y)
                for (int x = 0; x < width; ++x) {
                    const GifColorType& c = colours[(i + y) % 4];
                    uint8_t* p = canvas.row(y) + size_t(x) * 4;
                    p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
                }
            gif.shown.push_back(canvas);
            gif.delays.push_back(delay);
        }
        EGifCloseFile(file, &error);
        return gif;
    }

    void write(const std::string& path) const
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

private:
    static int append(GifFileType* file, const GifByteType* data, int size)
    {
        auto* out = static_cast<std::vector<uint8_t>*>(file->UserData);
        out->insert(out->end(), data, data + size);
        return size;
    }
};

}  // namespace pelvane::test
