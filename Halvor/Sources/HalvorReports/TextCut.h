#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace halvor {

// The first `count` user-perceived characters (grapheme clusters) of the text.
QString firstCharacters(const QString& text, int count);

// ISO-8601 internet date-time in UTC with whole seconds and "Z".
QString isoDate(const QDateTime& time);
// Parses exactly that form (or a numeric offset); a bare date or fractional seconds do not count.
std::optional<QDateTime> parseIsoDate(const QString& text);

}  // namespace halvor
