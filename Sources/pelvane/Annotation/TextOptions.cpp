/*
 * Holds the fixed lists of font designs and text sizes, and hashes a font by the same fields that
 * equality compares.
 */
#include "Annotation/TextOptions.h"

#include <QHashFunctions>

namespace pelvane {

const std::array<TextFont, 4>& TextFont::designs() {
    static const std::array<TextFont, 4> list = {TextFont(Design::system), TextFont(Design::rounded),
                                                 TextFont(Design::serif), TextFont(Design::mono)};
    return list;
}

size_t qHash(const TextFont& font, size_t seed) {
    // Families take 4, just past the last design, mono at 3. The design of a family is left out,
    // since equal fonts must hash alike.
    const int position = font.isFamily() ? 4 : static_cast<int>(font.design());
    seed = ::qHash(position, seed);
    if (font.isFamily()) seed = ::qHash(font.familyName(), seed);
    return seed;
}

const std::array<double, 9>& TextOptions::sizes() {
    static const std::array<double, 9> list = {12, 14, 16, 20, 24, 32, 40, 48, 64};
    return list;
}

}  // namespace pelvane
