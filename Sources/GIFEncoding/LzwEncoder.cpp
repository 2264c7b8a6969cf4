#include "GIFEncoding/LzwEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pelvane {

namespace {

constexpr int kTableSize = 4096;
constexpr int kHashSize = 8192;  // power of two, about twice the number of codes
// With a full table, each decision looks this many pixels ahead.
constexpr size_t kLookahead = 32768;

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

// Strings of pixels as codes: each slot holds (prefix << 8 | pixel) + 1 and the code for that string;
// 0 marks a free slot.
struct Table {
    std::vector<uint32_t> keys = std::vector<uint32_t>(kHashSize, 0);
    std::vector<uint16_t> values = std::vector<uint16_t>(kHashSize, 0);

    // True with the string's code; false with the free slot where it would go.
    bool find(uint32_t key, uint32_t& slot, int& code) const
    {
        slot = (key * 2654435761u) >> 19;  // top 13 bits
        while (keys[slot] != 0) {
            if (keys[slot] == key) {
                code = values[slot];
                return true;
            }
            slot = (slot + 1) & (kHashSize - 1);
        }
        return false;
    }

    void clear() { std::fill(keys.begin(), keys.end(), 0u); }
};

inline uint32_t stringKey(int prefix, uint32_t pixel) { return (uint32_t(prefix) << 8 | pixel) + 1; }

// For each pixel, the longest string of it alone in a full table (code and length); length 0 until worked out.
struct Runs {
    std::array<uint16_t, 256> code{};
    std::array<uint16_t, 256> length{};

    void clear() { length.fill(0); }
};

// Where the run of `pixel` that starts at `from` ends, at `to` at the latest.
size_t runEnd(const uint8_t* indices, size_t from, size_t to, uint8_t pixel)
{
    const uint64_t eight = 0x0101010101010101ull * pixel;
    size_t at = from;
    for (uint64_t word; at + 8 <= to; at += 8) {
        std::memcpy(&word, indices + at, 8);
        if (word != eight) break;
    }
    while (at < to && indices[at] == pixel) ++at;
    return at;
}

// Bits that indices[from, to) cost with the full table as it stands, continuing `prefix`; `codes` gets the
// codes written on the way and `prefix` the string left open at the end, which is what encoding that part
// with the table kept gives.
uint64_t keptBits(const uint8_t* indices, size_t from, size_t to, int& prefix, const Table& table, std::vector<uint16_t>& codes,
                  Runs& runs)
{
    codes.clear();
    std::array<uint16_t, 256>& runCode = runs.code;
    std::array<uint16_t, 256>& runLength = runs.length;
    uint64_t bits = 12;
    for (size_t i = from; i < to; ++i) {
        uint32_t slot;
        int code;
        const uint32_t pixel = indices[i];
        if (table.find(stringKey(prefix, pixel), slot, code)) {
            prefix = code;
            continue;
        }
        bits += 12;
        codes.push_back(uint16_t(prefix));
        prefix = int(pixel);
        // A long run of one pixel repeats the same steps: the longest string of that pixel, then a miss.
        // Whole repeats are counted at once; the rest of the run is walked as ever.
        if (i + 256 >= to || indices[i + 1] != pixel || indices[i + 255] != pixel) continue;
        const size_t end = runEnd(indices, i + 1, to, uint8_t(pixel));
        if (runLength[pixel] == 0) {
            int chain = int(pixel), length = 1;
            while (length < 4096 && table.find(stringKey(chain, pixel), slot, code)) {
                chain = code;
                ++length;
            }
            runCode[pixel] = uint16_t(chain);
            runLength[pixel] = uint16_t(length);
        }
        const size_t length = runLength[pixel];
        const size_t repeats = (end - i - 1) / length;
        for (size_t k = 0; k < repeats; ++k) codes.push_back(runCode[pixel]);
        bits += 12 * repeats;
        i += repeats * length;
    }
    return bits;
}

// The fewest bits indices[from, to) can cost after a clear: the k-th code of a new table stands for at most
// k pixels, and every code takes at least minCodeSize + 1 bits.
uint64_t leastFreshBits(size_t from, size_t to, int minCodeSize)
{
    const uint64_t pixels = to - from;
    uint64_t codes = 1;
    while (codes * (codes + 1) / 2 < pixels) ++codes;
    return 12 + codes * uint64_t(minCodeSize + 1);
}

// Bits that indices[from, to) cost after a clear, with a table built afresh.
uint64_t freshBits(const uint8_t* indices, size_t from, size_t to, int minCodeSize, Table& table)
{
    table.clear();
    int nextCode = (1 << minCodeSize) + 2;
    int codeBits = minCodeSize + 1;
    int limit = 1 << codeBits;
    uint64_t bits = 12;  // the clear code
    int prefix = indices[from];
    for (size_t i = from + 1; i < to; ++i) {
        uint32_t slot;
        int code;
        const uint32_t key = stringKey(prefix, indices[i]);
        if (table.find(key, slot, code)) {
            prefix = code;
            continue;
        }
        bits += uint64_t(codeBits);
        if (nextCode >= limit && codeBits < 12) limit = 1 << ++codeBits;
        if (nextCode < kTableSize) {
            table.keys[slot] = key;
            table.values[slot] = uint16_t(nextCode++);
        }
        prefix = indices[i];
    }
    return bits + uint64_t(codeBits);
}

}  // namespace

void LzwEncoder::encode(const uint8_t* indices, size_t count, int minCodeSize, std::vector<uint8_t>& out)
{
    std::vector<uint8_t> codes;
    codes.reserve(count / 4 + 16);
    BitWriter writer(codes);

    const int clearCode = 1 << minCodeSize;
    const int endCode = clearCode + 1;
    int nextCode = endCode + 1;
    int codeBits = minCodeSize + 1;
    int limit = 1 << codeBits;
    Table table;
    Table trial;
    std::vector<uint16_t> keptCodes;
    // Worked out for the full table as it stands, so forgotten when it is cleared.
    Runs runs;

    // The code width grows right after a code is written once the table has reached the current limit;
    // decoders widen at the same moment.
    auto output = [&](int code) {
        writer.put(uint32_t(code), codeBits);
        if (nextCode >= limit && codeBits < 12) limit = 1 << ++codeBits;
    };
    auto reset = [&] {
        table.clear();
        runs.clear();
        nextCode = endCode + 1;
        codeBits = minCodeSize + 1;
        limit = 1 << codeBits;
    };

    // A full table is kept while it codes what follows clearly better than a new one would: repeated
    // content (patterns, rows of the same controls) then costs a fraction. Otherwise it is cleared, which
    // suits most pictures best, since a new table soon learns what the picture holds now.
    size_t decideAt = 0;

    output(clearCode);
    if (count > 0) {
        int prefix = indices[0];
        for (size_t i = 1; i < count; ++i) {
            const uint32_t pixel = indices[i];
            const uint32_t key = stringKey(prefix, pixel);
            uint32_t slot;
            int code;
            if (table.find(key, slot, code)) {
                prefix = code;
                continue;
            }
            output(prefix);
            if (nextCode < kTableSize) {
                table.keys[slot] = key;
                table.values[slot] = uint16_t(nextCode++);
                decideAt = i;
            } else if (i >= decideAt) {
                const size_t to = std::min(count, i + kLookahead);
                int keptPrefix = int(pixel);
                const uint64_t kept = keptBits(indices, i + 1, to, keptPrefix, table, keptCodes, runs);
                // A new table that can't win even at best isn't tried.
                if (10 * kept >= 9 * leastFreshBits(i, to, minCodeSize) &&
                    10 * kept >= 9 * freshBits(indices, i, to, minCodeSize, trial)) {
                    output(clearCode);
                    reset();
                } else {
                    // The table stays as it is up to `to`, so what the trial wrote is what encoding gives.
                    decideAt = to;
                    for (uint16_t written : keptCodes) output(written);
                    i = to - 1;
                    prefix = keptPrefix;
                    continue;
                }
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
