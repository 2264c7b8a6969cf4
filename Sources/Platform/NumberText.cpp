/*
 * Formats doubles and byte counts as text independent of the user's locale settings for to_chars,
 * and with decimal units for sizes.
 */
#include "Platform/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pelvane {

QString shortestDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
    // 2 is produced as "2" and becomes "2.0", while "1e+20", infinities and NaN stay as they are.
    if (std::isfinite(value) && !text.contains('.') && !text.contains('e')) text += ".0";
    return text;
}

QString byteCountText(int64_t bytes) {
    if (bytes == 0) return QStringLiteral("Zero KB");
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1000 && bytes > -1000) return QStringLiteral("%1 bytes").arg(bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    // Whole kilobytes; one decimal from megabytes on, dropped when it is zero.
    while (std::abs(std::round(unit == 0 ? value : value * 10) / (unit == 0 ? 1 : 10)) >= 1000 && unit < 5) {
        // The loop tests the rounded value, so no size shows as 1000 of a unit that has a larger
        // one: 999,999 bytes would round to 1000 KB and becomes "1 MB" instead.
        value /= 1000;
        ++unit;
    }
    char buffer[64];
    if (unit == 0) {
        std::snprintf(buffer, sizeof buffer, "%.0f %s", std::round(value), units[unit]);
    } else {
        const double rounded = std::round(value * 10) / 10;
        if (rounded == std::trunc(rounded)) std::snprintf(buffer, sizeof buffer, "%.0f %s", rounded, units[unit]);
        else std::snprintf(buffer, sizeof buffer, "%.1f %s", rounded, units[unit]);
    }
    return QString::fromLatin1(buffer);
}

}  // namespace pelvane
