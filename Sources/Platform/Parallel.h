#pragma once

#include <functional>

namespace pelvane {

// Runs `work(from, to)` over 0…count split into contiguous parts, on a few threads (this one included)
// when `count` is at least `threshold`, else at once on this one. Passes over a whole screen's pixels
// run at memory speed only when spread over several cores.
void inParallel(int count, int threshold, const std::function<void(int from, int to)>& work);
// How many parts inParallel splits `count` into.
int parallelParts(int count, int threshold);

}  // namespace pelvane
