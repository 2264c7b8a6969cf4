#include "Annotation/ColorEmoji.h"
#include "Annotation/TextLook.h"

#include <gtest/gtest.h>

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
