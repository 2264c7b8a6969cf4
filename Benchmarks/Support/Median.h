#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// The median of `rounds` runs of `run`, in milliseconds; -1 when a run reports failure.
inline double medianMs(int rounds, const std::function<bool()>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) return -1;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
