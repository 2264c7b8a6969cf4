#pragma once

#include <QDateTime>
#include <QString>

namespace halvor {

// A past date in words relative to now: "now", "5 minutes ago", "yesterday", "last week", "3 months ago".
namespace RelativeDate {
QString ago(const QDateTime& date, const QDateTime& now);
}

}  // namespace halvor
