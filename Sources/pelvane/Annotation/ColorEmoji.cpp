#include "Annotation/ColorEmoji.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <optional>
#include <unicode/uchar.h>

namespace pelvane {

namespace {

const QString colorFamily = QStringLiteral("Noto Color Emoji");

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(c), property); }

qsizetype utf16Length(char32_t c) { return QChar::requiresSurrogates(c) ? 2 : 1; }

// The UTF-16 length of the emoji at the start of `cluster`, or 0 when the cluster is text. What follows
// the emoji sequence in the cluster (a combining accent) stays with the text font.
qsizetype emojiLength(QStringView cluster) {
    const QList<uint> points = cluster.toUcs4();
    if (points.isEmpty()) return 0;
    const char32_t base = points.front();
    if (!has(base, UCHAR_EMOJI)) return 0;
    bool emoji = has(base, UCHAR_EMOJI_PRESENTATION);
    qsizetype length = utf16Length(base);
    for (qsizetype i = 1; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (c == 0xFE0E && i == 1) return 0;
        if (!has(c, UCHAR_EMOJI) && !has(c, UCHAR_EMOJI_COMPONENT) && c != 0xFE0E) break;
        // A presentation selector, keycap, skin tone, tag or joiner makes a text-default base an emoji.
        if (c == 0xFE0F || c == 0x20E3 || c == 0x200D || has(c, UCHAR_EMOJI_MODIFIER) || (c >= 0xE0020 && c <= 0xE007F))
            emoji = true;
        length += utf16Length(c);
    }
    return emoji ? length : 0;
}

bool mayHoldEmoji(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0xA9; });
}

}  // namespace

QString ColorEmoji::family() {
    static const QString installed = QFontDatabase::families().contains(colorFamily) ? colorFamily : QString();
    return installed;
}

QList<QTextLayout::FormatRange> ColorEmoji::formats(const QString& text) {
    QList<QTextLayout::FormatRange> ranges;
    if (family().isEmpty() || !mayHoldEmoji(text)) return ranges;

    QTextCharFormat format;
    format.setFontFamilies(QStringList{family()});
    format.setFontWeight(QFont::Normal);
    // Merging would hand U+FE0F to the text font (the colour font has no glyph for it) and split the
    // cluster, so a keycap would come apart; the shaper hides the selector within the colour font.
    format.setFontStyleStrategy(QFont::NoFontMerging);
    QFont probe(family());
    probe.setStyleStrategy(QFont::NoFontMerging);
    std::optional<QFontMetricsF> color;

    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (clusters.toNextBoundary() != -1) {
        const qsizetype end = clusters.position();
        const QStringView cluster = QStringView(text).mid(start, end - start);
        if (const qsizetype length = emojiLength(cluster)) {
            if (!color) color.emplace(probe);
            // An emoji newer than the installed font stays with the fallback that can draw it.
            if (color->inFontUcs4(cluster.toUcs4().front())) {
                if (!ranges.isEmpty() && ranges.back().start + ranges.back().length == start)
                    ranges.back().length += int(length);
                else
                    ranges.append({int(start), int(length), format});
            }
        }
        start = end;
    }
    return ranges;
}

QTextLine ColorEmoji::layOutLine(QTextLayout& layout) {
    layout.setFormats(formats(layout.text()));
    QTextOption option = layout.textOption();
    option.setFlags(option.flags() | QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    return line;
}

bool ColorEmoji::isColorRun(const QGlyphRun& run) {
    return !family().isEmpty() && run.rawFont().familyName() == family();
}

}  // namespace pelvane
