/*
 * Splits an index range into at most four contiguous parts, runs the first on the calling thread
 * and returns when all are done.
 */
#include "Platform/Parallel.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace pelvane {

int parallelParts(int count, int threshold) {
    if (count <= 0) return 0;
    return count < threshold ? 1 : std::clamp(int(std::thread::hardware_concurrency()), 1, std::min(4, count));
}

void inParallel(int count, int threshold, const std::function<void(int from, int to)>& work) {
    if (count <= 0) return;
    const int parts = parallelParts(count, threshold);
    std::vector<std::thread> helpers;
    // Neighbours share a bound, so nothing is skipped: 10 items in 4 parts give 0-2, 2-5, 5-7 and
    // 7-10.
    for (int i = 1; i < parts; ++i) helpers.emplace_back(work, count * i / parts, count * (i + 1) / parts);
    work(0, count / parts);
    for (std::thread& t : helpers) t.join();
}

}  // namespace pelvane
