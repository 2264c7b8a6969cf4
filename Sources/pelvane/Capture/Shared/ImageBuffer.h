#pragma once

#include <QImage>
#include <QSize>
#include <functional>

namespace pelvane {

// A new, uninitialised image for a whole screen or more. Its pixels sit on transparent huge pages where
// the kernel offers them: faulting in 30–60 MB a page of 4 KiB at a time costs more than writing it.
// Small images are plain QImages. Null when there is no memory.
QImage largeImage(QSize size, QImage::Format format);

// Runs `work(from, to)` over 0…count split into contiguous parts, on a few threads (this one included)
// when `count` is at least `threshold`, else at once on this one. Passes over a whole screen's pixels
// run at memory speed only when spread over several cores.
void inParallel(int count, int threshold, const std::function<void(int from, int to)>& work);

}  // namespace pelvane
