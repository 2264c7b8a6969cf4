/*
 * Filters history items by kind, cuts them into day sections and builds their text: section
 * titles, meta lines and the notice body. Dates arrive as history seconds and pass through
 * HistoryDate::toUnix before Qt or ICU sees them, and `now` is a parameter, so no function reads
 * the clock. Labels are fixed English, while dates and relative phrases follow the system locale.
 * The two ICU formatters are kept per thread and replaced when the locale name changes; no other
 * state survives a call.
 */
#include "UI/History/HistoryRailModel.h"

#include "HalvorReports/TextCut.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>

namespace pelvane::HistoryRailModel {

namespace {

QDateTime localDateTime(double date) {
    // Rounds down to the millisecond also before 1970, where a plain cast would round towards
    // zero: -0.5 ms becomes -1, not 0.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(HistoryDate::toUnix(date) * 1000)));
}

QString fromIcu(const icu::UnicodeString& text) {
    // Both sides hold UTF-16, so the units are copied unchanged. The length is passed because an
    // ICU buffer need not end in a zero.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The weekday, day and month without year, arranged as the locale arranges skeleton "EEEEdMMMM". The
// format is made once per thread and locale: making it costs far more than using it.
QString weekdayDayMonth(double date) {
    struct Cached {
        QString locale;
        std::unique_ptr<icu::SimpleDateFormat> format;
    };
    thread_local Cached cached;
    const QString name = QLocale::system().name();
    if (cached.locale != name || !cached.format) {
        // The old format goes before the new one is tried. If ICU fails, the format stays null,
        // this call takes the fallback below and the next call tries again.
        cached = {name, nullptr};
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale(name.toUtf8().constData());
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_SUCCESS(status)) {
            const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("EEEEdMMMM"), status);
            auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
            // ICU calls do nothing once the status holds an error, so this one check covers both
            // the pattern and the format.
            if (U_SUCCESS(status)) cached.format = std::move(format);
        }
    }
    if (cached.format) {
        icu::UnicodeString out;
        cached.format->format(HistoryDate::toUnix(date) * 1000.0, out);
        return fromIcu(out);
    }
    // Without an ICU format the names still come from the locale, but the order is fixed: weekday,
    // day, month.
    return QLocale::system().toString(localDateTime(date).date(), "dddd d MMMM");
}

// Cached like the format above. The pointer belongs to this thread's cache and may dangle after
// the next call that sees another locale, so use it at once and don't store it. Null when ICU
// cannot make a formatter.
icu::RelativeDateTimeFormatter* relativeFormatter() {
    struct Cached {
        QString locale;
        std::unique_ptr<icu::RelativeDateTimeFormatter> formatter;
    };
    thread_local Cached cached;
    const QString name = QLocale::system().name();
    if (cached.locale != name || !cached.formatter) {
        cached = {name, nullptr};
        UErrorCode status = U_ZERO_ERROR;
        auto formatter = std::make_unique<icu::RelativeDateTimeFormatter>(
            icu::Locale(name.toUtf8().constData()), nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
        if (U_SUCCESS(status)) cached.formatter = std::move(formatter);
    }
    return cached.formatter.get();
}

}  // namespace

QString label(HistoryFilter filter) {
    switch (filter) {
    case HistoryFilter::all: return "All";
    case HistoryFilter::screenshots: return "Images";
    case HistoryFilter::gifs: return "GIFs";
    case HistoryFilter::videos: return "Videos";
    case HistoryFilter::text: return "Text";
    }
    return {};
}

// Searches the output of label itself, so the two directions cannot disagree: "Images" gives
// screenshots, "images" gives nothing.
std::optional<HistoryFilter> filterNamed(const QString& name) {
    for (HistoryFilter f : filters)
        if (label(f) == name) return f;
    return std::nullopt;
}

bool admits(HistoryFilter filter, CaptureKind kind) {
    switch (filter) {
    case HistoryFilter::all: return true;
    case HistoryFilter::screenshots: return kind == CaptureKind::image;
    case HistoryFilter::gifs: return kind == CaptureKind::gif;
    case HistoryFilter::videos: return kind == CaptureKind::video;
    case HistoryFilter::text: return kind == CaptureKind::text;
    }
    return false;
}

std::vector<HistoryItem> shown(const std::vector<HistoryItem>& items, HistoryFilter filter) {
    std::vector<HistoryItem> out;
    for (const HistoryItem& item : items)
        if (admits(filter, item.kind)) out.push_back(item);
    return out;
}

QString dayTitle(double date, double now) {
    // Calendar days are compared, not 24-hour spans: an item from 23:59 seen at 00:01 is already
    // "Yesterday". A day after today gets the weekday form.
    const QDate day = localDateTime(date).date();
    const QDate today = localDateTime(now).date();
    if (day == today) return "Today";
    if (day == today.addDays(-1)) return "Yesterday";
    return weekdayDayMonth(date);
}

std::vector<Section> sections(const std::vector<HistoryItem>& shown, double now) {
    std::vector<Section> out;
    for (const HistoryItem& item : shown) {
        const QString title = dayTitle(item.date, now);
        // Only the last section is compared, which keeps the item order in a single pass. A new
        // section gets its first item right below, so none stays empty.
        if (out.empty() || out.back().title != title) out.push_back({title, {}});
        out.back().items.push_back(item);
    }
    return out;
}

std::optional<size_t> moveTarget(const std::vector<HistoryItem>& shown, const std::optional<QString>& selection,
                                 int delta) {
    // Besides having no index to give, an empty list would make the upper bound of the clamp -1,
    // below its lower bound, which std::clamp does not allow.
    if (shown.empty()) return std::nullopt;
    const long long count = static_cast<long long>(shown.size());
    // Without a selection the move starts just outside the list: of 5 items, delta 1 lands on 0,
    // delta 2 on 1 and delta -1 on 4. Signed arithmetic lets the target go below 0 until the
    // clamp.
    long long target = delta > 0 ? delta - 1 : count + delta;
    if (selection)
        for (long long i = 0; i < count; ++i)
            if (shown[size_t(i)].id == *selection) {
                target = i + delta;
                break;
            }
    return size_t(std::clamp(target, 0LL, count - 1));
}

std::optional<SelectHook> parseSelectHook(const QString& value) {
    // Empty pieces vanish, so "" and ":" give no hook and "Videos::3" reads like "Videos:3".
    // Pieces after the second are ignored.
    const QStringList pieces = value.split(':', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return std::nullopt;
    const auto filter = filterNamed(pieces[0]);
    if (!filter) return std::nullopt;
    SelectHook hook{*filter, 0};
    if (pieces.size() >= 2) {
        // A decimal integer with an optional sign, nothing else; anything else counts as 0.
        const QString text = pieces[1];
        const int digitsFrom = (text.startsWith('+') || text.startsWith('-')) ? 1 : 0;
        bool digits = text.size() > digitsFrom;
        for (int i = digitsFrom; i < text.size() && digits; ++i) digits = text[i] >= '0' && text[i] <= '9';
        bool ok = false;
        // The digits are checked by hand because toLongLong also accepts surrounding spaces. A
        // number too large for long long leaves `ok` false, and so does a lone sign, so the index
        // stays 0. "-3" gives -3: the range is not checked here.
        const long long number = digits ? text.mid(digitsFrom).toLongLong(&ok) : 0;
        if (ok) hook.index = text.startsWith('-') ? -number : number;
    }
    return hook;
}

QString relativePhrase(double date, double now) {
    // Negative for the past. The unit is chosen by the magnitude, while the sign stays in the
    // amount and tells ICU whether to say "ago" or "in".
    const double delta = date - now;
    const double magnitude = std::fabs(delta);
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // The largest unit the distance reaches: years from 365 days, months from 30, weeks from 7, then days,
    // hours and minutes.
    static const Step steps[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                                 {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
                                 {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE}};
    double amount = delta;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Step& step : steps)
        if (magnitude >= step.seconds) {
            // Cut towards zero, so a unit counts only when complete: 90 minutes ago is -5400 /
            // 3600 = -1.5, which becomes -1 hour.
            amount = std::trunc(delta / step.seconds);
            unit = step.unit;
            break;
        }
    if (unit == UDAT_REL_UNIT_SECOND) amount = std::trunc(delta);
    icu::RelativeDateTimeFormatter* formatter = relativeFormatter();
    if (!formatter) return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    formatter->format(amount, unit, out, status);
    return U_SUCCESS(status) ? fromIcu(out) : QString();
}

QString shortTime(const QTime& time, const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // The seconds field with the separator before it ("HH:mm:ss" becomes "HH:mm").
    static const QRegularExpression seconds(QStringLiteral("[^Hhmaps']*s+"));
    // "h:mm:ss AP" becomes "h:mm AP": the separator part of the pattern cannot swallow hour or
    // minute letters. A format without seconds is left as it is, and the trim below removes a
    // space left at either end.
    format.remove(seconds);
    return locale.toString(time, format.trimmed());
}

QString metaLine(const HistoryItem& item, bool topStrip, double now) {
    QStringList parts;
    parts << (topStrip ? relativePhrase(item.date, now)
                       : shortTime(localDateTime(item.date).time(), QLocale::system()));
    switch (item.kind) {
    case CaptureKind::video:
        parts << "Video";
        // A zero, negative, infinite or NaN length adds no part to the line.
        if (item.seconds > 0 && std::isfinite(item.seconds)) {
            // The cap keeps the cast within long long. Fractions are dropped and minutes run past
            // 59: 75.9 gives 1:15, 3725 gives 62:05.
            const long long s = static_cast<long long>(std::min(item.seconds, 9.0e15));
            parts << QString::asprintf("%lld:%02lld", s / 60, s % 60);
        }
        break;
    case CaptureKind::text: {
        // Empty lines are not counted: "a\n\nb" has 2. A missing text counts as 0 lines.
        const qsizetype lines = item.text.value_or(QString()).split('\n', Qt::SkipEmptyParts).size();
        parts << (lines == 1 ? QString("Text") : QString("Text · %1 lines").arg(lines));
        break;
    }
    case CaptureKind::image:
    case CaptureKind::gif:
        if (item.pixelWidth >= 1) parts << QString("%1 × %2").arg(item.pixelWidth).arg(item.pixelHeight);
        break;
    }
    return parts.join(" · ");
}

QString copiedBody(const HistoryItem& item) {
    if (item.kind != CaptureKind::text) return "The capture is on the clipboard.";
    // A notice has one line of body: the text's first line that says something, cut between characters
    // (never inside a surrogate pair or before a combining mark), with "…" when anything was left out.
    static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    // "\r\n" yields an extra empty piece, which does no harm since blank pieces are skipped below.
    const QStringList lines = item.text.value_or(QString()).split(lineBreak);
    auto first = std::find_if(lines.begin(), lines.end(), [](const QString& line) { return !line.trimmed().isEmpty(); });
    if (first == lines.end()) return {};
    QString line = first->trimmed();
    // Only later lines with visible text earn the "…"; trailing blank lines do not.
    bool more = std::any_of(std::next(first), lines.end(), [](const QString& l) { return !l.trimmed().isEmpty(); });
    if (halvor::firstCharacters(line, copiedBodyLength) != line) {
        // Cut one character shorter to leave room for the "…": a line of 81 characters keeps 79.
        // The trim avoids a space before it.
        line = halvor::firstCharacters(line, copiedBodyLength - 1).trimmed();
        more = true;
    }
    return more ? line + QStringLiteral("…") : line;
}

}  // namespace pelvane::HistoryRailModel
