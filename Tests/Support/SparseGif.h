#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace pelvane::test {

// The bytes of a GIF whose canvas is far larger than its frames: `frames` one-pixel frames (red, 0.02 s each,
// left in place), spread over a width × height canvas, looping for ever. 8192 × 8192 with 600 frames is a
// 14 KB file; 16384 × 4096 with 40 frames, 959 bytes.
inline std::vector<uint8_t> sparseGif(int width, int height, int frames)
{
    std::vector<uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a', uint8_t(width), uint8_t(width >> 8), uint8_t(height),
                                  uint8_t(height >> 8), 0x80, 0, 0, 255, 0, 0, 0, 0, 0};
    const uint8_t loop[] = {0x21, 0xff, 0x0b, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0, 0, 0};
    bytes.insert(bytes.end(), std::begin(loop), std::end(loop));
    for (int i = 0; i < frames; ++i) {
        const int x = int((int64_t(i) * 7919) % width), y = int((int64_t(i) * 104729) % height);
        const uint8_t frame[] = {0x21, 0xf9, 0x04, 0x04, 0x02, 0x00, 0x00, 0x00,  // left in place, 0.02 s
                                 0x2c, uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8), 1, 0, 1, 0, 0,
                                 0x02, 0x02, 0x44, 0x01, 0x00};  // one pixel of colour 0
        bytes.insert(bytes.end(), std::begin(frame), std::end(frame));
    }
    bytes.push_back(0x3b);
    return bytes;
}

inline void writeSparseGif(const std::string& path, int width, int height, int frames)
{
    const std::vector<uint8_t> bytes = sparseGif(width, height, frames);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace pelvane::test
