/*
 * Turns a string and its options into a font, a line layout, a box size and painted glyphs. Both
 * measure() and draw() go through layOut(), which works in whole font pixels, and fontScale()
 * carries its result to points. Drawn lines therefore match the measured ones as long as both
 * calls get the same options and wrap width. boxSize() adds the style's margins, and draw() insets
 * the text by the same margins. No state is kept between calls.
 */
#include "Annotation/TextLook.h"

#include "Annotation/ColorEmoji.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QTextLayout>
#include <cmath>
#include <limits>

namespace pelvane {

namespace {

// QFont takes whole pixel sizes above zero only, so 20.4 becomes 20 and 0.3 becomes 1.
int pixelSizeFor(double size) { return std::max(1, static_cast<int>(std::lround(size))); }

QFont atPixelSize(QFont font, double size) {
    font.setPixelSize(pixelSizeFor(size));
    return font;
}

}  // namespace

double TextLook::fontScale(double size) {
    // Written as a negation so that NaN also gets the neutral factor. For a size of 20.4 the
    // result is 20.4 / 20 = 1.02.
    if (!(size > 0)) return 1;
    return size / pixelSizeFor(size);
}

QFont TextLook::resolvedFont(const TextOptions& options) {
    QFont base = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    base.setWeight(QFont::DemiBold);
    base = atPixelSize(base, options.size);
    const TextFont& font = options.font;
    if (font.isFamily()) {
        // QFont substitutes silently; only a family that is really installed replaces the system font.
        if (!QFontDatabase::families().contains(font.familyName())) return base;
        QFont f(font.familyName());
        f.setWeight(QFont::DemiBold);
        return atPixelSize(f, options.size);
    }
    switch (font.design()) {
    case TextFont::Design::system:
    case TextFont::Design::rounded:  // no rounded system design here: the system font stands in
        return base;
    case TextFont::Design::serif: {
        QFont f = base;
        // The copy of base already has the weight and pixel size; the mono case starts from
        // another font and must set both again.
        f.setFamilies({QStringLiteral("serif")});
        f.setStyleHint(QFont::Serif);
        return f;
    }
    case TextFont::Design::mono: {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setWeight(QFont::DemiBold);
        return atPixelSize(f, options.size);
    }
    }
    return base;
}

QFont TextLook::boldSystemFont(double size) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setWeight(QFont::Bold);
    return atPixelSize(f, size);
}

// Plain margins are fixed, the others grow with the text: at size 20 an outline gets 2.4 by 2 and
// a background 7 by 2.8, on each side.
TextLook::Margins TextLook::margins(TextStyle style, double size) {
    switch (style) {
    case TextStyle::plain: return {2, 1};
    case TextStyle::outline: return {0.12 * size, 0.1 * size};
    case TextStyle::background: return {0.35 * size, 0.14 * size};
    }
    return {2, 1};
}

void TextLook::layOut(QTextLayout& layout, const TextOptions& options, Wrap wrapWidth) {
    const QFont font = resolvedFont(options);
    layout.setFont(font);
    layout.setFormats(ColorEmoji::formats(layout.text()));
    QTextOption option;
    // Makes the natural width count spaces at the end of a line, so a space just typed widens an
    // unwrapped box.
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    option.setWrapMode(wrapWidth ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    const QFontMetricsF metrics(font);
    // The wrap width comes in points while the layout is in font pixels: 102 points at size 20.4
    // are 100 pixels. A negative width counts as 0.
    const double lineWidth = wrapWidth ? std::max(*wrapWidth, 0.0) / fontScale(options.size) : 0;
    layout.beginLayout();
    for (int i = 0;; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(wrapWidth ? lineWidth : std::numeric_limits<qreal>::max());
        // Every line's baseline sits at the font's ascent in its line spacing, even where emoji raise the line.
        line.setPosition(QPointF(0, i * metrics.lineSpacing() + metrics.ascent() - line.ascent()));
        // Without a wrap width the first line takes the whole text, so the loop ends after it.
        if (!wrapWidth) break;
    }
    layout.endLayout();
}

Size TextLook::measure(const QString& string, const TextOptions& options, Wrap wrapWidth) {
    QTextLayout layout(string);
    layOut(layout, options, wrapWidth);
    const double k = fontScale(options.size);
    double width = 0;
    for (int i = 0; i < layout.lineCount(); ++i) width = std::max(width, layout.lineAt(i).naturalTextWidth());
    // Spaces at the end of a wrapped line hang past it unseen.
    if (wrapWidth) width = std::min(width, std::max(*wrapWidth, 0.0) / k);
    const double lineSpacing = QFontMetricsF(layout.font()).lineSpacing();
    // The height follows from the line count alone, matching the even spacing set in layOut(), so
    // tall emoji do not change it. A layout without lines still counts as one line high.
    return {width * k, std::max(layout.lineCount(), 1) * lineSpacing * k};
}

Size TextLook::padAndCeil(Size measured, const TextOptions& options) {
    const Margins m = margins(options.style, options.size);
    // Rounding comes after the margins are added: a background text 100.3 wide at size 20 gives
    // 114.3, hence 115.
    return {std::ceil(measured.width + 2 * m.horizontal), std::ceil(measured.height + 2 * m.vertical)};
}

Size TextLook::boxSize(const QString& string, const TextOptions& options, Wrap wrapWidth) {
    return padAndCeil(measure(string, options, wrapWidth), options);
}

// The cap keeps the corners within a low plate: size 20 asks for 5.6, but a height of 8 allows
// only 4.
double TextLook::backgroundRadius(double size, double rectHeight) { return std::min(0.28 * size, rectHeight / 2); }

QColor TextLook::drawableColor(const QColor& color) {
    return color.isValid() ? color : QColor::fromRgbF(1.0, 0.231, 0.188);
}

QColor TextLook::contrast(const QColor& color) {
    if (!color.isValid()) return Qt::white;
    const QColor rgb = color.toRgb();
    // Green weighs most and blue least: pure yellow reaches 0.886 and gets black, pure green stays
    // at 0.587 and gets white.
    const double luma = 0.299 * rgb.redF() + 0.587 * rgb.greenF() + 0.114 * rgb.blueF();
    return luma > 0.7 ? QColor(Qt::black) : QColor(Qt::white);
}

void TextLook::draw(QPainter& painter, const QString& string, const TextOptions& options, const QColor& color,
                    const Rect& rect, Wrap wrapWidth) {
    const QColor textColor = drawableColor(color);
    const Margins m = margins(options.style, options.size);
    const double k = fontScale(options.size);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (options.style == TextStyle::background) {
        const double radius = backgroundRadius(options.size, rect.height());
        QPainterPath plate;
        plate.addRoundedRect(QRectF(rect.minX(), rect.minY(), rect.width(), rect.height()), radius, radius);
        painter.fillPath(plate, textColor);
    }
    // Draw at the whole pixel size and scale to the exact one, top-left of the text at the origin.
    painter.translate(rect.minX() + m.horizontal, rect.minY() + m.vertical);
    // Scaling must follow the translation, since the rectangle and margins are already in points
    // and would otherwise be multiplied by k too.
    painter.scale(k, k);
    // Emoji come from the colour font and keep their own colours: they take no pen and no outline.
    QTextLayout layout(string);
    layOut(layout, options, wrapWidth);
    switch (options.style) {
    case TextStyle::plain:
        painter.setPen(textColor);
        layout.draw(&painter, QPointF());
        break;
    case TextStyle::background:
        painter.setPen(contrast(textColor));
        layout.draw(&painter, QPointF());
        break;
    case TextStyle::outline: {
        // Glyph positions count from the layout's origin, each line's position included.
        const QList<QGlyphRun> runs = layout.glyphRuns();
        // All glyphs gather in one path so that the whole stroke is painted before any fill; glyph
        // by glyph, a stroke would cover the edge of its neighbour's fill.
        QPainterPath glyphs;
        for (const QGlyphRun& run : runs) {
            if (ColorEmoji::isColorRun(run)) continue;
            const QRawFont raw = run.rawFont();
            const QList<quint32> indexes = run.glyphIndexes();
            const QList<QPointF> positions = run.positions();
            for (qsizetype i = 0; i < indexes.size(); ++i)
                glyphs.addPath(raw.pathForGlyph(indexes[i]).translated(positions[i]));
        }
        // A stroke of 22 % of the size centred on the outline; the fill then covers its inner half.
        QPen pen(contrast(textColor), 0.22 * layout.font().pixelSize());
        pen.setJoinStyle(Qt::RoundJoin);
        painter.strokePath(glyphs, pen);
        painter.fillPath(glyphs, textColor);
        for (const QGlyphRun& run : runs)
            if (ColorEmoji::isColorRun(run)) painter.drawGlyphRun(QPointF(), run);
        break;
    }
    }
    painter.restore();
}

}  // namespace pelvane
