/*
 * Names key combinations for display and menus, converts them to and from JSON and supplies the
 * editor's default shortcuts. Display text comes from Qt where KeyTable knows the key and from the
 * local name table otherwise, while menu equivalents start from the local names. Reading JSON
 * checks the key code's range before narrowing it, so 65536 gives no hotkey rather than key 0.
 */
#include "Models/Hotkey.h"

#include "Platform/KeyTable.h"

#include <QJsonDocument>
#include <QKeySequence>
#include <cmath>

namespace pelvane {

namespace {

struct KeyName {
    uint16_t code;
    const char* name;
};

constexpr KeyName keyNames[] = {
    {0, "A"}, {1, "S"}, {2, "D"}, {3, "F"}, {4, "H"}, {5, "G"}, {6, "Z"}, {7, "X"}, {8, "C"}, {9, "V"},
    {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {31, "O"}, {32, "U"},
    {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"},
    {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"}, {25, "9"}, {26, "7"}, {28, "8"}, {29, "0"},
    {24, "="}, {27, "-"}, {30, "]"}, {33, "["}, {39, "'"}, {41, ";"}, {42, "\\"}, {43, ","}, {44, "/"},
    {47, "."}, {50, "`"},
    {36, "\u21A9"}, {48, "\u21E5"}, {49, "Space"}, {51, "\u232B"}, {53, "\u238B"}, {115, "\u2196"},
    {116, "\u21DE"}, {117, "\u2326"}, {119, "\u2198"}, {121, "\u21DF"}, {123, "\u2190"}, {124, "\u2192"},
    {125, "\u2193"}, {126, "\u2191"},
    {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"},
    {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"},
    {106, "F16"}, {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"},
};

// The order matters: menuKeyEquivalent adds the index to 0xF704, so the first entry (F1, code 122)
// gives 0xF704 and the twentieth (F20, code 90) gives 0xF717.
constexpr uint16_t functionKeyCodes[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                         103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

std::optional<uint64_t> nonNegativeInteger(const QJsonValue& value, double max) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // A fraction such as 1.5 differs from its truncation and is refused, not rounded.
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d > max) return std::nullopt;
    // Large integers lose precision as doubles; read them as Qt's integer form.
    const qint64 exact = value.toInteger(-1);
    // A value of 2^63 does not fit the signed form, comes back as -1 and is converted from the
    // double instead.
    return exact >= 0 ? static_cast<uint64_t>(exact) : static_cast<uint64_t>(d);
}

}  // namespace

QString Hotkey::keyName(uint16_t code) {
    // The table's highest code is 126, so larger codes skip the search and get the numbered form,
    // such as key(200).
    if (code < 127) {
        for (const KeyName& k : keyNames)
            if (k.code == code) return QString::fromUtf8(k.name);
    }
    return QStringLiteral("key(%1)").arg(code);
}

QString Hotkey::displayString() const {
    if (isUnset()) return QStringLiteral("\u2014");
    const Qt::KeyboardModifiers modifiers = KeyTable::qtModifiers(modifierFlagsRaw & KeyTable::shortcutMask);
    if (const auto key = KeyTable::qtKeyForVirtualKeyCode(keyCode))
        return QKeySequence(QKeyCombination(modifiers, Qt::Key(*key))).toString(QKeySequence::NativeText);
    // A key Qt has no name for: the modifiers as Qt writes them, then ours.
    const QString withA = QKeySequence(QKeyCombination(modifiers, Qt::Key_A)).toString(QKeySequence::NativeText);
    // A is written as one character, so chopping one leaves just the modifiers: Ctrl+A becomes
    // Ctrl+, and the key's own name follows.
    return withA.chopped(1) + keyName(keyCode);
}

QString Hotkey::modifierName(uint64_t flag) {
    // Key code 0 is A, so the Ctrl flag gives Ctrl+A, and dropping two characters leaves Ctrl. A
    // flag outside the mask gives a bare A, which is too short to hold a modifier and ends as an
    // empty string.
    const QString text = Hotkey{0, flag & KeyTable::shortcutMask}.displayString();
    return text.size() > 2 ? text.chopped(2) : QString();
}

std::optional<QString> Hotkey::menuKeyEquivalent() const {
    // This also turns away the arrows (123 to 126) and the unset code.
    if (keyCode > 122) return std::nullopt;
    const QString name = keyName(keyCode);
    if (name.size() == 1 && name.at(0).isLetter() && name.at(0).unicode() < 128) return name.toLower();
    if (name.size() == 1 && name.at(0).isDigit()) return name;
    if (keyCode == 48) return QStringLiteral("\t");
    if (keyCode == 49) return QStringLiteral(" ");
    if (keyCode == 36) return QStringLiteral("\u21A9");
    for (size_t i = 0; i < std::size(functionKeyCodes); ++i)
        if (functionKeyCodes[i] == keyCode) return QString(QChar(static_cast<char16_t>(0xF704 + i)));
    // Punctuation keys, such as = (24), end here.
    return std::nullopt;
}

QJsonObject Hotkey::toJson() const {
    return QJsonObject{{"keyCode", static_cast<qint64>(keyCode)},
                       {"modifierFlagsRaw", static_cast<qint64>(modifierFlagsRaw)}};
}

std::optional<Hotkey> Hotkey::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto keyCode = nonNegativeInteger(object.value("keyCode"), 65535);
    const auto flags = nonNegativeInteger(object.value("modifierFlagsRaw"), 18446744073709551615.0);
    // A missing member reads as undefined, which is not a number, so it is refused like a
    // malformed one.
    if (!keyCode || !flags) return std::nullopt;
    return Hotkey{static_cast<uint16_t>(*keyCode), *flags};
}

QByteArray Hotkey::toJsonData() const { return QJsonDocument(toJson()).toJson(QJsonDocument::Compact); }

std::optional<Hotkey> Hotkey::fromJsonData(const QByteArray& data) {
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject()) return std::nullopt;
    return fromJson(doc.object());
}

// The codes are those of keyNames: 8 is C, 1 is S, 32 is U, 6 is Z and 17 is T. Undo and redo
// share Z and differ only by Shift; text is a bare key.
Hotkey defaultHotkey(EditorShortcut shortcut) {
    constexpr uint64_t command = KeyTable::commandFlag, shift = KeyTable::shiftFlag;
    switch (shortcut) {
    case EditorShortcut::copy: return {8, command};
    case EditorShortcut::save: return {1, command};
    case EditorShortcut::upload: return {32, command};
    case EditorShortcut::undo: return {6, command};
    case EditorShortcut::redo: return {6, shift | command};
    case EditorShortcut::text: return {17, 0};
    }
    return {};
}

EditorShortcutMap defaultEditorShortcuts() {
    EditorShortcutMap map;
    // Walking allCases gives a newly added shortcut an entry by itself, though it stays unset
    // until defaultHotkey has a case for it.
    for (EditorShortcut s : allCases<EditorShortcut>()) map[s] = defaultHotkey(s);
    return map;
}

}  // namespace pelvane
