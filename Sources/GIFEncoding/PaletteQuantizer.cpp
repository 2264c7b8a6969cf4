#include "GIFEncoding/PaletteQuantizer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <cstring>

namespace pelvane {

namespace {

inline uint32_t rgbKey(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

void padPalette(std::vector<uint8_t>& palette)
{
    size_t entries = 4;
    while (entries * 3 < palette.size()) entries *= 2;
    palette.resize(entries * 3, 0);
}

// Counts distinct colours with a small open-addressing table and indexes the pixels on the way; gives up
// at the 257th colour.
bool exactPalette(const uint8_t* rgba, int width, int height, size_t stride, IndexedImage& out)
{
    constexpr uint32_t kSize = 1024;  // more than twice 256, so probes stay short
    std::array<uint32_t, kSize> keys;
    std::array<uint8_t, kSize> slotIndex;
    keys.fill(0xFFFFFFFFu);
    int colours = 0;
    uint32_t lastKey = 0xFFFFFFFFu;
    uint8_t lastIndex = 0;
    uint8_t* dst = out.indices.data();
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = rgba + size_t(y) * stride;
        for (int x = 0; x < width; ++x, p += 4) {
            const uint32_t key = rgbKey(p);
            if (key != lastKey) {
                uint32_t slot = (key * 2654435761u) >> 22;
                while (keys[slot] != key && keys[slot] != 0xFFFFFFFFu) slot = (slot + 1) & (kSize - 1);
                if (keys[slot] != key) {
                    if (colours == 256) return false;
                    keys[slot] = key;
                    slotIndex[slot] = uint8_t(colours++);
                    out.palette.insert(out.palette.end(), {p[0], p[1], p[2]});
                }
                lastKey = key;
                lastIndex = slotIndex[slot];
            }
            *dst++ = lastIndex;
        }
    }
    return true;
}

struct Bin {
    uint32_t key;  // r6 << 12 | g6 << 6 | b6
    uint32_t count;
    uint64_t sum[3];
};

struct Box {
    size_t begin, end;  // range of bins
    double error;       // sum of squared distances to the mean, weighted by count
    int axis;           // axis of the largest spread
};

void measure(const std::vector<Bin>& bins, Box& box)
{
    double n = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    for (size_t i = box.begin; i < box.end; ++i) {
        const Bin& b = bins[i];
        n += b.count;
        for (int c = 0; c < 3; ++c) {
            const double mean = double(b.sum[c]) / b.count;
            s[c] += double(b.sum[c]);
            q[c] += mean * mean * b.count;
        }
    }
    box.error = 0;
    double widest = -1;
    for (int c = 0; c < 3; ++c) {
        const double variance = q[c] - s[c] * s[c] / n;
        box.error += variance;
        if (variance > widest) {
            widest = variance;
            box.axis = c;
        }
    }
    if (box.end - box.begin < 2) box.error = 0;
}

void medianCut(const uint8_t* rgba, int width, int height, size_t stride, IndexedImage& out)
{
    // The histogram is reused by each encoding thread; only the touched bins are cleared afterwards.
    thread_local std::vector<int32_t> slotOf(1 << 18, -1);
    std::vector<Bin> bins;
    bins.reserve(4096);
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = rgba + size_t(y) * stride;
        for (int x = 0; x < width; ++x, p += 4) {
            const uint32_t key = uint32_t(p[0] >> 2) << 12 | uint32_t(p[1] >> 2) << 6 | uint32_t(p[2] >> 2);
            int32_t& slot = slotOf[key];
            if (slot < 0) {
                slot = int32_t(bins.size());
                bins.push_back({key, 0, {0, 0, 0}});
            }
            Bin& b = bins[size_t(slot)];
            ++b.count;
            b.sum[0] += p[0];
            b.sum[1] += p[1];
            b.sum[2] += p[2];
        }
    }

    std::vector<Box> boxes;
    boxes.reserve(256);
    boxes.push_back({0, bins.size(), 0, 0});
    measure(bins, boxes.back());
    while (boxes.size() < 256) {
        auto worst = std::max_element(boxes.begin(), boxes.end(),
                                      [](const Box& a, const Box& b) { return a.error < b.error; });
        if (worst->error <= 0) break;
        Box box = *worst;
        const int axis = box.axis;
        auto first = bins.begin() + ptrdiff_t(box.begin), last = bins.begin() + ptrdiff_t(box.end);
        std::sort(first, last, [axis](const Bin& a, const Bin& b) {
            return double(a.sum[axis]) / a.count < double(b.sum[axis]) / b.count;
        });
        uint64_t total = 0;
        for (auto it = first; it != last; ++it) total += it->count;
        uint64_t running = 0;
        size_t split = box.begin + 1;
        for (size_t i = box.begin; i + 1 < box.end; ++i) {
            running += bins[i].count;
            split = i + 1;
            if (running * 2 >= total) break;
        }
        Box low{box.begin, split, 0, 0}, high{split, box.end, 0, 0};
        measure(bins, low);
        measure(bins, high);
        *worst = low;
        boxes.push_back(high);
    }

    // Start from each box's mean, then let a few rounds of k-means move every bin to its nearest entry
    // and every entry to the mean of its bins; the boxes alone leave visible error at their edges.
    std::vector<std::array<double, 3>> entries;
    for (const Box& box : boxes) {
        double n = 0, s[3] = {0, 0, 0};
        for (size_t i = box.begin; i < box.end; ++i) {
            n += bins[i].count;
            for (int c = 0; c < 3; ++c) s[c] += double(bins[i].sum[c]);
        }
        entries.push_back({s[0] / n, s[1] / n, s[2] / n});
    }
    std::vector<uint8_t> nearest(bins.size());
    auto assign = [&] {
        for (size_t i = 0; i < bins.size(); ++i) {
            const Bin& b = bins[i];
            const double r = double(b.sum[0]) / b.count, g = double(b.sum[1]) / b.count, bl = double(b.sum[2]) / b.count;
            double best = 1e30;
            for (size_t e = 0; e < entries.size(); ++e) {
                const double dr = r - entries[e][0], dg = g - entries[e][1], db = bl - entries[e][2];
                const double d = dr * dr + dg * dg + db * db;
                if (d < best) {
                    best = d;
                    nearest[i] = uint8_t(e);
                }
            }
        }
    };
    for (int round = 0; round < 2; ++round) {
        assign();
        std::vector<std::array<double, 4>> sums(entries.size(), {0, 0, 0, 0});
        for (size_t i = 0; i < bins.size(); ++i) {
            auto& s = sums[nearest[i]];
            for (int c = 0; c < 3; ++c) s[size_t(c)] += double(bins[i].sum[c]);
            s[3] += bins[i].count;
        }
        for (size_t e = 0; e < entries.size(); ++e)
            if (sums[e][3] > 0) entries[e] = {sums[e][0] / sums[e][3], sums[e][1] / sums[e][3], sums[e][2] / sums[e][3]};
    }
    assign();

    std::vector<uint8_t> entryOf(1 << 18);
    for (size_t i = 0; i < bins.size(); ++i) entryOf[bins[i].key] = nearest[i];
    for (const auto& e : entries)
        for (int c = 0; c < 3; ++c) out.palette.push_back(uint8_t(std::lround(e[size_t(c)])));
    for (const Bin& b : bins) slotOf[b.key] = -1;

    uint8_t* dst = out.indices.data();
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = rgba + size_t(y) * stride;
        for (int x = 0; x < width; ++x, p += 4)
            *dst++ = entryOf[uint32_t(p[0] >> 2) << 12 | uint32_t(p[1] >> 2) << 6 | uint32_t(p[2] >> 2)];
    }
}

}  // namespace

int IndexedImage::paletteBits() const
{
    int bits = 0;
    while ((size_t(3) << bits) < palette.size()) ++bits;
    return bits;
}

IndexedImage PaletteQuantizer::quantize(const uint8_t* rgba, int width, int height, size_t stride)
{
    IndexedImage out;
    out.width = width;
    out.height = height;
    out.indices.resize(size_t(width) * height);
    out.palette.reserve(768);
    out.exact = exactPalette(rgba, width, height, stride, out);
    if (!out.exact) {
        out.palette.clear();
        medianCut(rgba, width, height, stride, out);
    }
    padPalette(out.palette);
    return out;
}

}  // namespace pelvane
