#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QStringList>

namespace pelvane::test {

// The ink of a text in an image: the pixels near `colour`, black on white.
QImage inkOf(const QImage& image, const QColor& colour, int tolerance = 60);
// The bounds of the black pixels of such a mask.
QRect inkBounds(const QImage& mask);
// The words the program's own recognition reads from such a mask: letters and digits, lower case. It reads the
// ink alone, in a white margin: a short column of lines by the mask's edge loses its first lines otherwise.
QStringList recognisedWords(const QImage& mask);

}  // namespace pelvane::test
