#pragma once

#include <QList>
#include <QString>
#include <QTextLayout>

namespace pelvane {

// Puts the emoji of a text in the colour emoji font. DejaVu has monochrome glyphs for many emoji (😀, ❤)
// and wins Qt's per-character fallback, so each emoji cluster names the colour font itself, while the
// text's own font keeps everything else (the colour font also maps digits, '#' and '*').
class ColorEmoji {
public:
    // The colour emoji family, or empty when it is not installed.
    static QString family();
    // Formats that give each emoji cluster of `text` the colour font: the base with its variation
    // selector, skin tone, keycap, tags and ZWJ sequence stays whole. A cluster with U+FE0E, or whose base
    // defaults to text presentation without a selector (©, ™, digits), stays text.
    static QList<QTextLayout::FormatRange> formats(const QString& text);
    // Lays `layout`'s text out on one line with those formats and returns the line.
    static QTextLine layOutLine(QTextLayout& layout);
    // Whether a run of `line`'s glyphs is drawn from the colour font.
    static bool isColorRun(const QGlyphRun& run);
};

}  // namespace pelvane
