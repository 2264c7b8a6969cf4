/*
 * Shortens report text without splitting a visible character, and writes and strictly reads UTC
 * timestamps.
 */
#include "HalvorReports/TextCut.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace halvor {

QString firstCharacters(const QString& text, int count) {
    // size() counts UTF-16 units, which are never fewer than the clusters, so a text this short
    // needs no search.
    if (text.size() <= count) return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    while (taken < count) {
        if (finder.toNextBoundary() < 0) return text;
        ++taken;
    }
    return text.left(finder.position());
}

QString isoDate(const QDateTime& time) {
    QDateTime utc = time.toUTC();
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc.toString(Qt::ISODate);
}

std::optional<QDateTime> parseIsoDate(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    if (!form.match(text).hasMatch()) return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
    // The pattern lets impossible values through, such as month 13; they fail here.
    if (!parsed.isValid()) return std::nullopt;
    return parsed.toUTC();
}

}  // namespace halvor
