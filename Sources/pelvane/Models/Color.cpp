#include "Models/Color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelvane {

std::optional<Rgb> Rgb::fromHex(const QString& text) {
    QString s = text.trimmed();
    if (s.startsWith('#')) s.remove(0, 1);
    if (s.size() != 6) return std::nullopt;
    bool ok = false;
    const uint value = s.toUInt(&ok, 16);
    // toUInt accepts a sign or "0x"; only plain digits are colours.
    for (QChar c : s)
        if (!c.isDigit() && !(c.toLower() >= 'a' && c.toLower() <= 'f')) ok = false;
    if (!ok) return std::nullopt;
    return Rgb{((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

QString Rgb::hexString() const {
    // Extended-range components are clamped, so the text is always a colour that reads back.
    auto channel = [](double c) {
        if (!std::isfinite(c)) return 0;
        return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0));
    };
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", channel(red), channel(green), channel(blue));
    return QString::fromLatin1(buffer);
}

Rgb Rgb::fromQColor(const QColor& color) {
    const QColor rgb = color.toRgb();
    return Rgb{rgb.redF(), rgb.greenF(), rgb.blueF()};
}

}  // namespace pelvane
