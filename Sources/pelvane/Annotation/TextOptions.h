#pragma once

#include "Models/RawEnum.h"

#include <QString>
#include <array>
#include <cstddef>

namespace pelvane {

PELVANE_RAW_ENUM(TextStyle, plain, outline, background)

// Which font draws a text: one of the four system designs, or an installed family by name.
class TextFont {
public:
    enum class Design { system, rounded, serif, mono };

    TextFont() = default;
    TextFont(Design design) : design_(design) {}
    static TextFont family(QString name) {
        TextFont f;
        f.isFamily_ = true;
        f.name_ = std::move(name);
        return f;
    }
    static const std::array<TextFont, 4>& designs();

    bool isFamily() const { return isFamily_; }
    // Meaningful only when the font is not a family.
    Design design() const { return design_; }
    // Meaningful only for a family.
    const QString& familyName() const { return name_; }

    bool operator==(const TextFont& other) const {
        if (isFamily_ != other.isFamily_) return false;
        return isFamily_ ? name_ == other.name_ : design_ == other.design_;
    }

private:
    Design design_ = Design::system;
    bool isFamily_ = false;
    QString name_;
};

size_t qHash(const TextFont& font, size_t seed = 0);

// The look of one text annotation. Sizes are in points (logical pixels).
struct TextOptions {
    double size = 20;
    TextStyle style = TextStyle::plain;
    TextFont font;

    // The sizes offered in the size menu.
    static const std::array<double, 9>& sizes();

    bool operator==(const TextOptions&) const = default;
};

}  // namespace pelvane

template <>
struct std::hash<pelvane::TextFont> {
    size_t operator()(const pelvane::TextFont& font) const noexcept { return pelvane::qHash(font); }
};
