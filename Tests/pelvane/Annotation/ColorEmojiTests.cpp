#include "Annotation/ColorEmoji.h"
#include "Editor/ColorEmojiField.h"
#include "Annotation/TextLook.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLineEdit>

#include <utility>
#include <vector>

using namespace pelvane;

namespace {

using Ranges = std::vector<std::pair<int, int>>;  // start, length in UTF-16 units

Ranges rangesOf(const QString& text) {
    Ranges ranges;
    for (const QTextLayout::FormatRange& r : ColorEmoji::formats(text)) ranges.emplace_back(r.start, r.length);
    return ranges;
}

// Pixels that are no blend of the blue text and the white field.
int foreignPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            count += std::abs(qRed(p) - qGreen(p)) > 40 || qBlue(p) < 180;
        }
    return count;
}

// The column after the rightmost inked one.
int inkEnd(const QImage& image) {
    int end = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255)) end = std::max(end, x + 1);
    return end;
}

}  // namespace

TEST(ColorEmoji, EachEmojiClusterGoesToTheColourFontWholeAndTextStaysText) {
    ASSERT_FALSE(ColorEmoji::family().isEmpty()) << "the colour emoji font is not installed";
    struct Case {
        const char* name;
        QString text;
        Ranges emoji;
    };
    const std::vector<Case> cases = {
        {"emoji between letters, the heart with its selector", QString::fromUtf8("a😀❤️🚀b"), {{1, 6}}},
        {"each run on its own", QString::fromUtf8("x😀 😀"), {{1, 2}, {4, 2}}},
        {"skin tone", QString::fromUtf8("👍🏽"), {{0, 4}}},
        {"ZWJ sequence with a skin tone", QString::fromUtf8("👩🏽‍💻"), {{0, 7}}},
        {"two flags", QString::fromUtf8("🇳🇴🇸🇪"), {{0, 8}}},
        {"tag sequence", QString::fromUtf8("🏴󠁧󠁢󠁳󠁣󠁴󠁿"), {{0, 14}}},
        {"keycap", QString::fromUtf8("1️⃣"), {{0, 3}}},
        {"a combining accent after an emoji stays text", QString::fromUtf8("😀\u0301"), {{0, 2}}},
        {"text presentation selector", QString::fromUtf8("❤︎"), {}},
        {"text-default symbols without a selector", QString::fromUtf8("❤ © ™ 12 #*"), {}},
        {"plain text", QStringLiteral("Hig 42"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(rangesOf(c.text), c.emoji) << c.name;
}

// One emoji, however many code points, is one colour glyph wide, and the box grows by exactly that.
TEST(ColorEmoji, AnEmojiClusterMeasuresAsOneGlyph) {
    const TextOptions options{24, TextStyle::plain, {}};
    const double one = TextLook::measure(QString::fromUtf8("😀"), options).width;
    const double letters = TextLook::measure(QStringLiteral("ab"), options).width;
    for (const char* e : {"❤️", "🚀", "👍🏽", "👩🏽‍💻", "🇳🇴", "1️⃣"}) {
        const QString emoji = QString::fromUtf8(e);
        EXPECT_NEAR(TextLook::measure(emoji, options).width, one, 0.01) << e;
        EXPECT_NEAR(TextLook::measure("a" + emoji + "b", options).width, letters + one, 0.01) << e;
    }
}

// The field's formats change how it draws, never what it holds: text, cursor, selection and undo stay, and
// an input method's text being composed stays on screen.
TEST(ColorEmoji, TheFieldDrawsColourAndKeepsItsTextCursorSelectionAndUndo) {
    QLineEdit field;
    new ColorEmojiField(&field);
    field.setFrame(false);
    field.resize(240, 32);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    field.setFont(font);
    QPalette palette = field.palette();
    palette.setColor(QPalette::Text, Qt::blue);
    palette.setColor(QPalette::Base, Qt::white);
    field.setPalette(palette);
    field.setText("x");
    field.insert(QString::fromUtf8("😀"));
    field.setSelection(0, 1);
    EXPECT_GT(foreignPixels(field.grab().toImage()), 30) << "the emoji is drawn in the text colour";
    EXPECT_EQ(field.text(), QString::fromUtf8("x😀"));
    EXPECT_EQ(field.selectedText(), "x");
    EXPECT_EQ(field.cursorPosition(), 1);
    field.undo();
    EXPECT_EQ(field.text(), "x");

    field.deselect();
    field.end(false);
    const int plain = inkEnd(field.grab().toImage());
    QInputMethodEvent compose(QStringLiteral("ww"), {});
    QCoreApplication::sendEvent(&field, &compose);
    EXPECT_GT(inkEnd(field.grab().toImage()), plain + 10) << "the text being composed is gone";
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("😀"));
    QCoreApplication::sendEvent(&field, &commit);
    EXPECT_EQ(field.text(), QString::fromUtf8("x😀"));
    EXPECT_GT(foreignPixels(field.grab().toImage()), 30) << "after composing, the emoji lost its colour";
}
