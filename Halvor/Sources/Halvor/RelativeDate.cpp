/*
 * Puts the time between two dates into words, by elapsed seconds within the first 24 hours and by
 * local calendar days after that.
 */
#include "Halvor/RelativeDate.h"

namespace halvor {

namespace {

QString amount(qint64 n, const char* unit) {
    return QString("%1 %2%3 ago").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? "" : "s");
}

}  // namespace

QString RelativeDate::ago(const QDateTime& date, const QDateTime& now) {
    const qint64 seconds = date.secsTo(now);
    // A date later than now gives a negative difference and also reads "now".
    if (seconds < 60) return "now";
    if (seconds < 3600) return amount(seconds / 60, "minute");
    if (seconds < 86400) return amount(seconds / 3600, "hour");
    // Midnights are counted, not spans of 24 hours: Monday 23:00 to Wednesday 00:30 is 25.5 hours
    // but "2 days ago".
    const qint64 days = date.toLocalTime().date().daysTo(now.toLocalTime().date());
    if (days <= 1) return "yesterday";
    if (days < 7) return amount(days, "day");
    if (days < 14) return "last week";
    if (days < 30) return amount(days / 7, "week");
    if (days < 60) return "last month";
    if (days < 365) return amount(days / 30, "month");
    if (days < 730) return "last year";
    return amount(days / 365, "year");
}

}  // namespace halvor
