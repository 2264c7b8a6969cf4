#pragma once

#include <QImage>
#include <optional>
#include <vector>

namespace pelvane {

// Pixellated copies of one image for the live mosaic view, by block size in pixels. Each copy is the
// size of the whole image, so only the few most recently used are kept, and all go when the image
// changes.
class PixellationCache {
public:
    explicit PixellationCache(size_t capacity = 3) : capacity_(capacity == 0 ? 1 : capacity) {}

    // The pixellated copy of `image` at `blockSize` pixels; a failed pixellation is not stored.
    std::optional<QImage> image(const QImage& image, double blockSize);

    size_t count() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        double blockSize;
        QImage image;
    };
    size_t capacity_;
    qint64 sourceKey_ = 0;
    std::vector<Entry> entries_;  // most recently used last
};

}  // namespace pelvane
