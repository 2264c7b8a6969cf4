#pragma once

#include "Annotation/TextOptions.h"
#include "Platform/Rect.h"

#include <QString>

namespace pelvane {

// Where a text being typed sits inside bounds that must hold it (an overlay's selection, an image): the top-left
// corner of its box, y up, its lines wrapping at the bounds' right edge. Pure measurement through TextLook.
class TextPlacement {
public:
    // The narrowest a text's lines wrap: a couple of letters at its size.
    static double narrowestWrap(const TextOptions& options);
    // The width of the widest of its words (runs between white space), each set as a line of its own.
    static double widestWord(const QString& string, const TextOptions& options);
    // How wide the lines of a text whose box starts at `x` may run before `rightEdge`.
    static double wrapWidth(double x, double rightEdge, const TextOptions& options);
    // The text's box as near `origin` as `bounds` allow. It moves left until no word breaks that is narrower
    // than the bounds (and its lines have a couple of letters' room), then further while its lines are more
    // than the bounds hold; it moves up until its last line is in. Its left and top edges stay in before all:
    // a text the bounds cannot hold runs past their bottom edge.
    static Point place(const QString& string, const TextOptions& options, Point origin, const Rect& bounds);
};

}  // namespace pelvane
