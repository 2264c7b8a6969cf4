/*
 * Serves pixellated copies by block size, calling the renderer only on a miss. The vector's order
 * is the record of use: a hit moves to the back, and a full cache drops its front.
 */
#include "Annotation/PixellationCache.h"

#include "Annotation/AnnotationRenderer.h"

namespace pelvane {

std::optional<QImage> PixellationCache::image(const QImage& source, double blockSize) {
    if (source.cacheKey() != sourceKey_) {
        entries_.clear();
        sourceKey_ = source.cacheKey();
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->blockSize != blockSize) continue;
        // Moved out first, because erase() destroys the entry and invalidates the iterator.
        Entry hit = std::move(*it);
        entries_.erase(it);
        entries_.push_back(std::move(hit));
        return entries_.back().image;
    }
    std::optional<QImage> made = AnnotationRenderer::pixellate(source, blockSize);
    if (!made) return std::nullopt;
    if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
    entries_.push_back({blockSize, *made});
    return made;
}

}  // namespace pelvane
