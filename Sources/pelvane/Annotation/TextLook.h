#pragma once

#include "Annotation/TextOptions.h"
#include "Platform/Rect.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <optional>

class QPainter;
class QTextLayout;

namespace pelvane {

// The one place that measures and draws a text annotation, so the live view, the flattened image and
// the selection bounds agree. Sizes are logical pixels on every paint device: fonts are set by pixel
// size, never by a DPI-dependent point size.
class TextLook {
public:
    struct Margins {
        double horizontal = 0;
        double vertical = 0;
    };

    // A text's lines wrap at `wrapWidth` points (between words, inside a word longer than a line); without
    // one it keeps to a single line.
    using Wrap = std::optional<double>;

    // The box a text occupies, margins included, in whole points.
    static Size boxSize(const QString& string, const TextOptions& options, Wrap wrapWidth = std::nullopt);
    // Draws into `rect` (the box, top-left origin) on a y-down painter whose units are points.
    static void draw(QPainter& painter, const QString& string, const TextOptions& options, const QColor& color,
                     const Rect& rect, Wrap wrapWidth = std::nullopt);
    // Black on light colours (luma above 0.7), white otherwise.
    static QColor contrast(const QColor& color);

    static Margins margins(TextStyle style, double size);
    // The measured text grown by the style's margins on both sides and rounded up.
    static Size padAndCeil(Size measured, const TextOptions& options);
    static double backgroundRadius(double size, double rectHeight);
    // The text's own width and height with the resolved font.
    static Size measure(const QString& string, const TextOptions& options, Wrap wrapWidth = std::nullopt);
    // Sets `layout`'s text in lines as draw() does, in the resolved font's pixels (fontScale() carries them to
    // points): each line one line spacing below the last, the first line's top at 0.
    static void layOut(QTextLayout& layout, const TextOptions& options, Wrap wrapWidth);

    // The resolved font at the whole pixel size nearest to `size`; `fontScale` gives the factor that
    // carries it to the exact size.
    static QFont resolvedFont(const TextOptions& options);
    static double fontScale(double size);
    // The bold system font used for numbers, at `size` with the same whole-pixel rule.
    static QFont boldSystemFont(double size);
    // The colour to draw with: `color`, or the system red when it is not a colour.
    static QColor drawableColor(const QColor& color);
};

}  // namespace pelvane
