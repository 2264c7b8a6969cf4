// The rail's derived values, the hook's parsing, the card's line of facts, the spring and the placement.
#include "UI/History/HistoryPanelGeometry.h"
#include "UI/History/HistoryRailModel.h"
#include "UI/History/Spring.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <cmath>

using namespace pelvane;
using namespace pelvane::HistoryRailModel;

namespace {

// Noon today, local time, in history seconds: a "now" that keeps hours-ago items on the same day.
double noonToday() {
    const QDateTime noon(QDate::currentDate(), QTime(12, 0));
    // Item dates and "now" must be on the same scale, so the Unix seconds are converted here;
    // MetaLineByKind converts back with toUnix to get the clock time.
    return HistoryDate::fromUnix(noon.toSecsSinceEpoch());
}

// The id equals the path, so the tests name an item as "/save/" plus its file name. Pixel size and
// seconds keep their defaults until a test sets them.
HistoryItem file(const QString& name, CaptureKind kind, double date) {
    HistoryItem item;
    item.id = "/save/" + name;
    item.path = item.id;
    item.kind = kind;
    item.date = date;
    return item;
}

HistoryItem text(const QString& body, double date = 0) {
    HistoryItem item = HistoryItem::makeText(body, date);
    return item;
}

}  // namespace

// Grouping goes by runs of neighbours, not by collecting a day's items from the whole list. The
// items are out of date order on purpose: e.png, from yesterday at 11:59, comes after the one from
// three days back and opens a fourth section.
TEST(RailModel, SectionsByDayKeepOrderAndSplitEqualTitlesApart) {
    const double now = noonToday();
    // Going back 86400 seconds from noon still lands on the previous date when the clocks change
    // in between: at 11:00 or 13:00 instead of 12:00.
    const double day = 86400;
    const std::vector<HistoryItem> items = {
        file("a.png", CaptureKind::image, now - 60), file("b.png", CaptureKind::image, now - 3600),
        file("c.png", CaptureKind::image, now - day), file("d.png", CaptureKind::image, now - 3 * day),
        file("e.png", CaptureKind::image, now - day - 60)};
    const auto sections = HistoryRailModel::sections(items, now);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].title, "Today");
    EXPECT_EQ(sections[0].items.size(), 2u);
    EXPECT_EQ(sections[1].title, "Yesterday");
    // Three days back: weekday, day of month and month name, no year.
    const QDate threeBack = QDate::currentDate().addDays(-3);
    // The names come from the system locale, so the test passes in whatever language the machine
    // uses. The order of the parts is left open.
    EXPECT_TRUE(sections[2].title.contains(QString::number(threeBack.day()))) << sections[2].title.toStdString();
    EXPECT_TRUE(sections[2].title.contains(QLocale::system().dayName(threeBack.dayOfWeek())))
        << sections[2].title.toStdString();
    EXPECT_TRUE(sections[2].title.contains(QLocale::system().monthName(threeBack.month())));
    EXPECT_FALSE(sections[2].title.contains(QString::number(threeBack.year())));
    // "Yesterday" again after another day: a section of its own.
    EXPECT_EQ(sections[3].title, "Yesterday");
    EXPECT_EQ(sections[3].items[0].id, "/save/e.png");
}

// The list holds one item of each kind, so a filter that lets through a wrong kind or loses its
// own shows up as a count other than 1.
TEST(RailModel, FiltersAdmitTheirKinds) {
    const std::vector<HistoryItem> items = {file("a.png", CaptureKind::image, 3), text("t", 2),
                                            file("g.gif", CaptureKind::gif, 1), file("v.mp4", CaptureKind::video, 0)};
    EXPECT_EQ(shown(items, HistoryFilter::all).size(), 4u);
    // The first element is written as std::pair to give the braced list its element type; the
    // others can then be plain braces.
    for (const auto& [filter, kind] : {std::pair{HistoryFilter::screenshots, CaptureKind::image},
                                       {HistoryFilter::gifs, CaptureKind::gif},
                                       {HistoryFilter::videos, CaptureKind::video},
                                       {HistoryFilter::text, CaptureKind::text}}) {
        const auto kept = shown(items, filter);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].kind, kind);
    }
    EXPECT_TRUE(shown({text("x")}, HistoryFilter::videos).empty());
}

// With a known selection the index moves by delta and is held between 0 and the last index:
// "/save/c" is 2, plus 1 is 3, held to 2. With no selection, or an id that is no longer in the
// list, a forward step starts at the first item and a backward step at the last.
TEST(RailModel, MovingTheSelectionClampsAndStartsFromTheEnds) {
    const std::vector<HistoryItem> items = {file("a", CaptureKind::image, 0), file("b", CaptureKind::image, 0),
                                            file("c", CaptureKind::image, 0)};
    const struct {
        std::optional<QString> selection;
        int delta;
        size_t target;
    } cases[] = {
        {std::nullopt, 1, 0}, {std::nullopt, -1, 2},       {QString("/save/a"), 1, 1}, {QString("/save/c"), 1, 2},
        {QString("/save/a"), -1, 0}, {QString("/save/gone"), 1, 0}, {QString("/save/gone"), -1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection.value_or("none").toStdString() + " " + std::to_string(c.delta));
        EXPECT_EQ(moveTarget(items, c.selection, c.delta), c.target);
    }
    // An empty list has no index to clamp to, so the result is no target rather than 0.
    EXPECT_EQ(moveTarget({}, std::nullopt, 1), std::nullopt);
}

// The value is a filter name, then optionally a colon and an index. The name must match exactly,
// case included, or there is no hook at all. A missing, malformed or overflowing index becomes 0,
// while 99 and -1 pass through unclamped. Empty parts between colons are skipped, so "All::2"
// gives 2, and parts after the index are ignored, so "All:2:7" gives 2 as well.
TEST(RailModel, SelectHookParsing) {
    const struct {
        QString value;
        std::optional<SelectHook> hook;
    } cases[] = {
        {"GIFs:1", SelectHook{HistoryFilter::gifs, 1}},
        {"Text", SelectHook{HistoryFilter::text, 0}},
        {"Images:99", SelectHook{HistoryFilter::screenshots, 99}},
        {"Videos:+1", SelectHook{HistoryFilter::videos, 1}},
        {"All:-1", SelectHook{HistoryFilter::all, -1}},
        {"All::2", SelectHook{HistoryFilter::all, 2}},
        {"All:x", SelectHook{HistoryFilter::all, 0}},
        {"All:1x", SelectHook{HistoryFilter::all, 0}},
        {"All:+", SelectHook{HistoryFilter::all, 0}},
        {"All:99999999999999999999", SelectHook{HistoryFilter::all, 0}},
        {"All:2:7", SelectHook{HistoryFilter::all, 2}},
        {"bogus:1", std::nullopt},
        {"gifs:1", std::nullopt},
        {"", std::nullopt},
        {":::", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        EXPECT_EQ(parseSelectHook(c.value), c.hook);
    }
}

TEST(RailModel, MetaLineByKind) {
    const double now = noonToday();
    // The expected time is made with shortTime and the system locale, so the cases below compare
    // just the part after it.
    const QString time = shortTime(QDateTime::fromSecsSinceEpoch(qint64(HistoryDate::toUnix(now))).time(),
                                   QLocale::system());
    HistoryItem image = file("a.png", CaptureKind::image, now);
    image.pixelWidth = 1920;
    image.pixelHeight = 1080;
    HistoryItem blank = image;
    // One zero dimension is enough to leave the size out, even though the height is still 1080.
    blank.pixelWidth = 0;
    HistoryItem video = file("v.mp4", CaptureKind::video, now);
    // Seconds are cut, not rounded: 65.9 gives 1:05 and 59.99 gives 0:59. Minutes don't roll over
    // into hours, so 3600 gives 60:00. A length that is zero, negative, NaN or infinite is left
    // out. Text counts its non-empty lines, so "a\n\nb" has 2; a single line shows no count, but
    // an empty text shows 0 lines.
    const struct {
        HistoryItem item;
        QString tail;
    } cases[] = {
        {image, " · 1920 × 1080"},
        {blank, ""},
        {[&] { auto v = video; v.seconds = 65.9; return v; }(), " · Video · 1:05"},
        {[&] { auto v = video; v.seconds = 3600; return v; }(), " · Video · 60:00"},
        {[&] { auto v = video; v.seconds = 59.99; return v; }(), " · Video · 0:59"},
        {[&] { auto v = video; v.seconds = 0; return v; }(), " · Video"},
        {[&] { auto v = video; v.seconds = -3; return v; }(), " · Video"},
        {[&] { auto v = video; v.seconds = std::nan(""); return v; }(), " · Video"},
        {[&] { auto v = video; v.seconds = INFINITY; return v; }(), " · Video"},
        {text("one line", now), " · Text"},
        {text("", now), " · Text · 0 lines"},
        {text("a\n\nb", now), " · Text · 2 lines"},
        {text(QString("line\n").repeated(20), now), " · Text · 20 lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail.toStdString());
        EXPECT_EQ(metaLine(c.item, false, now), time + c.tail);
    }
    // Passing true puts the relative phrase where the clock time was; the rest of the line is
    // built as before.
    HistoryItem old = text("a\nb\nc", now - 2 * 3600);
    EXPECT_EQ(metaLine(old, true, now), relativePhrase(old.date, now) + " · Text · 3 lines");
}

TEST(RailModel, ShortTimeHasNoSeconds) {
    // The 37 seconds are dropped and don't round the minute up to 14:06.
    const QTime time(14, 5, 37);
    const struct {
        QLocale locale;
        QString text;
    } cases[] = {
        {QLocale::c(), "14:05"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "2:05 PM"},
        {QLocale(QLocale::German, QLocale::Germany), "14:05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        EXPECT_EQ(shortTime(time, c.locale), c.text);
    }
}

TEST(RailModel, RelativePhrasesPickTheUnit) {
    // The C locale's English phrases.
    const double now = 1000000;
    EXPECT_EQ(relativePhrase(now - 5 * 60, now), "5 minutes ago");
    // 7210 seconds is two hours and ten seconds; the remainder is dropped instead of adding a
    // second unit.
    EXPECT_EQ(relativePhrase(now - 2 * 3600 - 10, now), "2 hours ago");
    // Exactly one day back reads as a word of its own, not as "1 day ago".
    EXPECT_EQ(relativePhrase(now - 86400, now), "yesterday");
    EXPECT_EQ(relativePhrase(now - 3 * 86400, now), "3 days ago");
}

TEST(RailModel, CopiedNoticeBody) {
    EXPECT_EQ(copiedBody(text("hello there")), "hello there");
    // An image or a video has no text to quote, so both share one fixed sentence.
    EXPECT_EQ(copiedBody(file("a.png", CaptureKind::image, 0)), "The capture is on the clipboard.");
    EXPECT_EQ(copiedBody(file("v.mp4", CaptureKind::video, 0)), "The capture is on the clipboard.");
}

// A notice has one line of body: the first line that says something, at most 80 characters, "…" when cut.
TEST(RailModel, CopiedNoticeBodyIsOneLine) {
    // The limit counts characters as a reader sees them, not UTF-16 units. A cut line keeps 79 of
    // them and the "…" is the 80th, which is why the samples place their emoji after 78 or 79
    // letters.
    const QString x78(78, 'x'), x79(79, 'x'), x80(80, 'x');
    const QString thumbsUp = QString::fromUtf8("\U0001F44D\U0001F3FD");                 // emoji + skin tone: 4 units
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // joined: 8 units
    const QString flag = QString::fromUtf8("\U0001F1EC\U0001F1E7");
    const QString accented = QString::fromUtf8("e\u0301");
    struct Case {
        const char* name;
        QString text, body;
    };
    // With 78 letters before it, the thumbs-up is character 79 and stays whole; with 79 it would
    // be the 80th, and as more follows it gives way to "…". Spaces left at the cut are trimmed, so
    // 78 letters and a space end as 78 letters plus "…". Later lines add "…" just when one of them
    // says something. A first line of exactly 80 characters with more text below keeps all 80 and
    // gets the "…" after them.
    const Case cases[] = {
        {"short", "hello there", "hello there"},
        {"exactly the limit", x80, x80},
        {"one over", x80 + "y", x79 + "…"},
        {"long line", QString(500, 'a'), QString(79, 'a') + "…"},
        {"multi-line", "Meeting notes\nShip it on Friday", "Meeting notes…"},
        {"blank first lines, CRLF, padding", "\r\n \t\r\n  first  \r\nsecond", "first…"},
        {"trailing blank lines", "only\n\n  \n", "only"},
        {"Unicode line separator", "one\u2028two", "one…"},
        {"blank", " \n\t\n", ""},
        {"spaces before the cut", x78 + "  " + x80, x78 + "…"},
        {"skin-toned emoji at the cut", x78 + thumbsUp + "more", x78 + thumbsUp + "…"},
        {"emoji past the cut", x79 + thumbsUp + "more", x79 + "…"},
        {"joined family at the cut", x78 + family + "more", x78 + family + "…"},
        {"flag as the last character", x79 + flag, x79 + flag},
        {"flag past the cut", x79 + flag + "z", x79 + "…"},
        {"flag ending the line", x79 + flag + "\nnext", x79 + flag + "…"},
        {"combining mark at the cut", x78 + accented + "zzz", x78 + accented + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString body = copiedBody(text(c.text));
        EXPECT_EQ(body, c.body);
        EXPECT_FALSE(body.contains('\n') || body.contains('\r'));
        // A cut through the middle of a surrogate pair would leave invalid UTF-16, which comparing
        // lengths would not reveal.
        EXPECT_TRUE(QStringView(body).isValidUtf16());
    }
}

TEST(Spring, SettlesAtRestAndConvertsResponse) {
    // The fields are mass, stiffness and damping. The value runs from 0 at the start to 1 at rest,
    // so it can serve as the progress of an animation.
    const Spring panel{1, 320, 32};
    EXPECT_EQ(panel.value(0), 0);
    const double settle = panel.settlingDuration();
    EXPECT_GT(settle, 0.2);
    EXPECT_LT(settle, 1.0);
    EXPECT_NEAR(panel.value(settle), 1, 0.001);
    EXPECT_NEAR(panel.value(10), 1, 1e-9);
    // Underdamped (ζ ≈ 0.89): a slight overshoot on the way.
    double peak = 0;
    // For this spring the overshoot is exp(-2π), about 0.0019, reached near 0.39 s. The peak is
    // therefore about 1.002, between the two bounds, and steps of 1 ms are fine enough to catch
    // it.
    for (double t = 0; t < settle; t += 0.001) peak = std::max(peak, panel.value(t));
    EXPECT_GT(peak, 1.0);
    EXPECT_LT(peak, 1.01);

    // Response is the undamped period in seconds and the second argument the damping ratio. For a
    // mass of 1, 0.22 and 0.85 give a stiffness of about 815.7 and a damping of about 48.55.
    const Spring chip = Spring::fromResponse(0.22, 0.85);
    EXPECT_NEAR(chip.stiffness, std::pow(2 * M_PI / 0.22, 2), 1e-9);
    EXPECT_NEAR(chip.damping, 4 * M_PI * 0.85 / 0.22, 1e-9);
    EXPECT_NEAR(chip.value(chip.settlingDuration()), 1, 0.001);
    // Overdamped and critical springs also end at rest without overshoot.
    for (const Spring s : {Spring{1, 100, 20}, Spring{1, 100, 60}}) {
        // Critical damping here is 2·√(1·100) = 20, so the first spring is exactly critical and
        // the second, at 60, has a ratio of 3.
        EXPECT_NEAR(s.value(s.settlingDuration()), 1, 0.002);
        // The 1e-12 leaves room for rounding close to 1; a real overshoot would be far larger.
        for (double t = 0; t < 2; t += 0.01) EXPECT_LE(s.value(t), 1.0 + 1e-12);
    }
}

TEST(PanelGeometry, DocksToEachEdge) {
    // The visible area spans y from 25 to 900, and in these rectangles y grows upwards.
    const Rect visible(0, 25, 1440, 875);
    const auto right = HistoryPanelGeometry::make(visible, HistoryEdge::right);
    // The glass keeps 12 from the edges: x is 1440 - 12 - 340 = 1088 and the height 875 - 24 =
    // 851.
    EXPECT_EQ(right.glass, Rect(1088, 37, 340, 851));
    // The frame is the glass plus the insets, 24 on the side facing the screen and 12 elsewhere:
    // 24 + 340 + 12 = 376 wide. The offscreen shift equals that width, so the whole frame leaves
    // the screen.
    EXPECT_EQ(right.frame, Rect(1064, 25, 376, 875));
    EXPECT_EQ(right.insets, QMargins(24, 12, 12, 12));
    EXPECT_EQ(right.offscreen, QPoint(376, 0));

    const auto top = HistoryPanelGeometry::make(visible, HistoryEdge::top);
    // The upper edge of the glass is at 648 + 240 = 888, which is 12 below 900. The wide inset is
    // now the bottom one, so the frame starts at 648 - 24 = 624.
    EXPECT_EQ(top.glass, Rect(12, 648, 1416, 240));
    EXPECT_EQ(top.frame, Rect(0, 624, 1440, 276));
    EXPECT_EQ(top.insets, QMargins(12, 12, 12, 24));
    // Up, off the top of the screen: y grows downwards in Qt.
    EXPECT_EQ(top.offscreen, QPoint(0, -276));

    // A second screen that starts at x = 1440 shows that positions follow the origin of the
    // visible area, while the offscreen shift stays relative to the frame.
    const auto left = HistoryPanelGeometry::make(Rect(1440, 0, 1920, 1080), HistoryEdge::left);
    EXPECT_EQ(left.glass, Rect(1452, 12, 340, 1056));
    EXPECT_EQ(left.frame, Rect(1440, 0, 376, 1080));
    EXPECT_EQ(left.offscreen, QPoint(-376, 0));
}
