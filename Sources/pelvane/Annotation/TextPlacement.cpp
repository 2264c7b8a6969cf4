#include "Annotation/TextPlacement.h"

#include "Annotation/TextLook.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace pelvane {

double TextPlacement::narrowestWrap(const TextOptions& options) { return std::max(32.0, 2 * options.size); }

double TextPlacement::widestWord(const QString& string, const TextOptions& options) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    double widest = 0;
    for (const QString& word : string.split(space, Qt::SkipEmptyParts))
        widest = std::max(widest, TextLook::measure(word, options).width);
    return widest;
}

double TextPlacement::wrapWidth(double x, double rightEdge, const TextOptions& options) {
    const TextLook::Margins m = TextLook::margins(options.style, options.size);
    return std::max(rightEdge - x - 2 * m.horizontal, narrowestWrap(options));
}

Point TextPlacement::place(const QString& string, const TextOptions& options, Point origin, const Rect& bounds) {
    const TextLook::Margins m = TextLook::margins(options.style, options.size);
    const double right = bounds.maxX();
    // A point to spare: a line exactly as wide as a word may still break it.
    const double wholeWords = std::min(std::ceil(widestWord(string, options)) + 1, bounds.width() - 2 * m.horizontal);
    double x = std::min(origin.x, right - 2 * m.horizontal - std::max(narrowestWrap(options), wholeWords));
    x = std::max(x, bounds.minX());
    const auto height = [&](double at) {
        return TextLook::boxSize(string, options, wrapWidth(at, right, options)).height;
    };
    // Lines wrap into no more lines as they widen: the rightmost place where they fit, found to a point.
    if (x > bounds.minX() && height(x) > bounds.height()) {
        double in = bounds.minX(), out = x;
        if (height(in) <= bounds.height())
            while (out - in > 1) {
                const double mid = (in + out) / 2;
                (height(mid) <= bounds.height() ? in : out) = mid;
            }
        x = in;
    }
    // The box grows down from its top; at the bottom edge it moves up, its top staying in.
    double top = std::max(origin.y, bounds.minY() + height(x));
    top = std::min(top, bounds.maxY());
    return {x, top};
}

}  // namespace pelvane
