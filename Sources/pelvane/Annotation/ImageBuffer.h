#pragma once

#include <QImage>
#include <QSize>

namespace pelvane {

// A new, uninitialised image for a whole screen or more. Its pixels sit on transparent huge pages where
// the kernel offers them: faulting in 30–60 MB a page of 4 KiB at a time costs more than writing it.
// Small images are plain QImages. Null when there is no memory.
QImage largeImage(QSize size, QImage::Format format);

}  // namespace pelvane
