#include "GIFEncoding/LzwEncoder.h"

#include <algorithm>
#include <cstring>

namespace pelvane {

namespace {

constexpr int kMaxCode = 4095;
constexpr int kHashSize = 8192;  // power of two, about twice the number of codes

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    void put(uint32_t code, int bits)
    {
        accumulator_ |= uint64_t(code) << count_;
        count_ += bits;
        while (count_ >= 8) {
            bytes_.push_back(uint8_t(accumulator_));
            accumulator_ >>= 8;
            count_ -= 8;
        }
    }

    void flush()
    {
        if (count_ > 0) bytes_.push_back(uint8_t(accumulator_));
        accumulator_ = 0;
        count_ = 0;
    }

private:
    std::vector<uint8_t>& bytes_;
    uint64_t accumulator_ = 0;
    int count_ = 0;
};

}  // namespace

void LzwEncoder::encode(const uint8_t* indices, size_t count, int minCodeSize, std::vector<uint8_t>& out)
{
    std::vector<uint8_t> codes;
    codes.reserve(count / 2 + 16);
    BitWriter writer(codes);

    const int clearCode = 1 << minCodeSize;
    const int endCode = clearCode + 1;
    int nextCode = endCode + 1;
    int codeBits = minCodeSize + 1;
    int limit = 1 << codeBits;

    // Each slot holds (prefix << 8 | pixel) + 1 and the code for that string; 0 marks a free slot.
    std::vector<uint32_t> keys(kHashSize, 0);
    std::vector<uint16_t> values(kHashSize, 0);

    // The code width grows right after a code is written once the table has reached the current limit;
    // decoders widen at the same moment.
    auto output = [&](int code) {
        writer.put(uint32_t(code), codeBits);
        if (nextCode >= limit && codeBits < 12) limit = 1 << ++codeBits;
    };
    auto reset = [&] {
        std::fill(keys.begin(), keys.end(), 0u);
        nextCode = endCode + 1;
        codeBits = minCodeSize + 1;
        limit = 1 << codeBits;
    };

    output(clearCode);
    if (count > 0) {
        int prefix = indices[0];
        for (size_t i = 1; i < count; ++i) {
            const uint32_t pixel = indices[i];
            const uint32_t key = (uint32_t(prefix) << 8 | pixel) + 1;
            uint32_t slot = (key * 2654435761u) >> 19;  // top 13 bits
            bool found = false;
            while (keys[slot] != 0) {
                if (keys[slot] == key) {
                    prefix = values[slot];
                    found = true;
                    break;
                }
                slot = (slot + 1) & (kHashSize - 1);
            }
            if (found) continue;
            output(prefix);
            if (nextCode >= kMaxCode) {
                output(clearCode);
                reset();
            } else {
                keys[slot] = key;
                values[slot] = uint16_t(nextCode++);
            }
            prefix = int(pixel);
        }
        output(prefix);
    }
    output(endCode);
    writer.flush();

    out.push_back(uint8_t(minCodeSize));
    for (size_t at = 0; at < codes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, codes.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), codes.begin() + ptrdiff_t(at), codes.begin() + ptrdiff_t(at + n));
    }
    out.push_back(0);
}

}  // namespace pelvane
