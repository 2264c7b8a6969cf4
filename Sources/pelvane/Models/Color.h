#pragma once

#include <QColor>
#include <QString>
#include <optional>

namespace pelvane {

// An sRGB colour with components 0 to 1, as colour settings store it ("#RRGGBB").
struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;

    // Six hex digits, either case, with an optional leading "#", surrounding whitespace ignored.
    static std::optional<Rgb> fromHex(const QString& text);
    // "#" and two upper-case hex digits per component, each rounded half away from zero.
    QString hexString() const;

    QColor toQColor(double alpha = 1.0) const { return QColor::fromRgbF(red, green, blue, alpha); }
    static Rgb fromQColor(const QColor& color);

    bool operator==(const Rgb&) const = default;
};

}  // namespace pelvane
