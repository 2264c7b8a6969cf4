#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelvane {

// GIF's variable-length LZW, codes of at most 12 bits.
class LzwEncoder {
public:
    // Appends to `out` the image data of a GIF image: the minimum code size byte, the compressed
    // codes in data sub-blocks of at most 255 bytes, and the zero-length terminator. Every index
    // must be below 2^minCodeSize; minCodeSize is 2 to 8.
    static void encode(const uint8_t* indices, size_t count, int minCodeSize, std::vector<uint8_t>& out);
};

}  // namespace pelvane
