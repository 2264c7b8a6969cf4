#pragma once

#include "Models/RawEnum.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

namespace pelvane {

// The program's 37 line icons: outlines in a 24 x 24 view box with round caps and joins, coloured at use.
PELVANE_RAW_ENUM(Lucide, mousePointer, pencil, highlighter, line, arrowUpRight, square, circle, type, counter, mosaic,
                 undo, redo, copy, cloudUpload, save, x, chevronDown, smile, minus, plus, scan, scanText, appWindow,
                 messageWarning, history, film, video, stopSquare, monitor, timer, squarePen, folderOpen, settings,
                 refresh, power, play, pause)

// The icon's SVG elements (no root element).
QString lucideFragment(Lucide icon);
// "name-size-stroke", numbers as the shortest text that reads back the same, whole numbers with ".0".
QString lucideCacheKey(Lucide icon, double size, double stroke);
// The full SVG document for the icon at a size in points and a stroke width in view-box units.
QString lucideDocument(Lucide icon, double size, double stroke);

// A black-on-transparent mask of size x size points (rendered for the densest screen), made once per
// (icon, size, stroke) and then returned from the cache: equal arguments give the same image (same cacheKey).
QImage image(Lucide icon, double size, double stroke);
// Decodes an SVG document into a size x size image; an empty (transparent) one when it does not decode.
QImage decodeLucideDocument(const QByteArray& svg, double size);
// The mask in one colour, for drawing (the alpha of the mask is kept).
QImage tinted(const QImage& mask, const QColor& color);

}  // namespace pelvane
