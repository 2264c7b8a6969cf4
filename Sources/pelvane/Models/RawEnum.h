#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <optional>
#include <string_view>

// An enumeration whose raw value is a string equal to the case name, iterable in declaration order.
// Inside namespace pelvane, PELVANE_RAW_ENUM(SaveFormat, png, jpeg, heic) declares `enum class SaveFormat`;
// rawValue(SaveFormat), fromRaw<SaveFormat>(text) (exact, case-sensitive; nothing for any other text) and
// allCases<SaveFormat>() work on it.

namespace pelvane {

template <typename E>
struct RawEnumTraits;

namespace detail {

constexpr size_t countNames(std::string_view list) {
    size_t n = 1;
    for (char c : list)
        if (c == ',') ++n;
    return n;
}

// Splits the stringised case list "a, b, c" into views of the literal.
template <size_t N>
constexpr std::array<std::string_view, N> splitNames(std::string_view list) {
    std::array<std::string_view, N> out{};
    size_t index = 0;
    while (!list.empty() && index < N) {
        const size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        out[index++] = name;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace detail

template <typename E>
QString rawValue(E value) {
    const std::string_view name = RawEnumTraits<E>::names[static_cast<size_t>(value)];
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

template <typename E>
std::optional<E> fromRaw(QStringView text) {
    const auto& names = RawEnumTraits<E>::names;
    for (size_t i = 0; i < names.size(); ++i)
        if (text == QLatin1String(names[i].data(), static_cast<qsizetype>(names[i].size()))) return static_cast<E>(i);
    return std::nullopt;
}

template <typename E>
constexpr auto allCases() {
    std::array<E, RawEnumTraits<E>::names.size()> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
    return out;
}

}  // namespace pelvane

#define PELVANE_RAW_ENUM(Name, ...)                                                                    \
    enum class Name { __VA_ARGS__ };                                                                   \
    template <>                                                                                        \
    struct RawEnumTraits<Name> {                                                                       \
        static constexpr auto names =                                                                  \
            ::pelvane::detail::splitNames<::pelvane::detail::countNames(#__VA_ARGS__)>(#__VA_ARGS__); \
    };
