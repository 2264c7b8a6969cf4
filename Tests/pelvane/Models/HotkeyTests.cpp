/*
 * Pins how a stored key code and modifier flags turn into display text, a menu key and JSON, and
 * which raw names and default keys the editor's shortcuts have. The tests share no state, and
 * those with a table trace each row, so a failure names its case.
 */
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace pelvane;

// As Qt writes shortcuts on this desktop, from the stored key code and flags.
TEST(Hotkey, DisplayStrings) {
    // The flags add up bit by bit: 0x1A0000 is 0x100000 (Ctrl) + 0x80000 (Alt) + 0x20000 (Shift),
    // and 0x1E0000 adds 0x40000 (Meta). A code without a name shows as key(n), while 0xFFFF shows
    // a dash whatever its flags.
    struct Case { Hotkey hotkey; const char* text; };
    const Case cases[] = {
        {{19, 0x120000}, "Ctrl+Shift+2"},     {{18, 0x120000}, "Ctrl+Shift+1"},
        {{19, 0x1A0000}, "Ctrl+Alt+Shift+2"}, {{20, 0x1A0000}, "Ctrl+Alt+Shift+3"},
        {{4, 0x1A0000}, "Ctrl+Alt+Shift+H"},  {{23, 0x1A0000}, "Ctrl+Alt+Shift+5"},
        {{22, 0x1A0000}, "Ctrl+Alt+Shift+6"},
        {{0, 0x1E0000}, "Meta+Ctrl+Alt+Shift+A"},  // canonical order whatever was pressed
        {{17, 0x10000}, "T"},     {{17, 0x800000}, "T"}, // caps lock or function bit alone
        {{49, 0}, "Space"},       {{200, 0}, "key(200)"}, {{127, 0}, "key(127)"}, {{200, 0x100000}, "Ctrl+key(200)"},
        {{0xFFFF, 0x120000}, "—"}, {{36, 0}, "Return"},  {{27, 0}, "-"},         {{122, 0}, "F1"},
        {{90, 0}, "F20"},         {{53, 0}, "Esc"},      {{24, 0x100000}, "Ctrl+="}, {{6, 0x40000}, "Meta+Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.hotkey.displayString(), QString::fromUtf8(c.text));
    }
    // The command flag is shown as Ctrl and the control flag as Meta, so the constants' names
    // don't match the text.
    EXPECT_EQ(Hotkey::modifierName(KeyTable::commandFlag), "Ctrl");
    EXPECT_EQ(Hotkey::modifierName(KeyTable::optionFlag), "Alt");
    EXPECT_EQ(Hotkey::modifierName(KeyTable::shiftFlag), "Shift");
    EXPECT_EQ(Hotkey::modifierName(KeyTable::controlFlag), "Meta");
}

TEST(Hotkey, MenuKeyEquivalents) {
    // Function keys count up from U+F704 for F1, so F20 is 19 further on, at U+F717. A key can
    // have display text and still no equivalent, as code 27 does.
    struct Case { uint16_t code; std::optional<QString> equivalent; };
    const Case cases[] = {
        {36, QString::fromUtf8("↩")}, {27, std::nullopt}, {122, QString(QChar(0xF704))}, {90, QString(QChar(0xF717))},
        {123, std::nullopt},          {0, QString("a")},  {19, QString("2")},           {48, QString("\t")},
        {49, QString(" ")},           {53, std::nullopt}, {115, std::nullopt},          {0xFFFF, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The outer parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Hotkey{c.code, 0}.menuKeyEquivalent()), c.equivalent);
    }
}

TEST(Hotkey, JsonForm) {
    // The flags are written in decimal: 0x120000 is 1048576 + 131072 = 1179648.
    EXPECT_EQ(QJsonDocument(Hotkey{19, 0x120000}.toJson()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"keyCode":19,"modifierFlagsRaw":1179648})"));
    // Both fields must be whole, non-negative numbers, and extra keys are ignored. The code must
    // fit 16 bits: 65535 is the unset hotkey, and 70000 is refused, not wrapped round to 4464.
    struct Case { const char* json; std::optional<Hotkey> hotkey; };
    const Case cases[] = {
        {R"({"keyCode":19,"modifierFlagsRaw":1179648})", Hotkey{19, 1179648}},
        {R"({"keyCode":19,"modifierFlagsRaw":0,"extra":true})", Hotkey{19, 0}},
        {R"({"keyCode":65535,"modifierFlagsRaw":0})", Hotkey::unset()},
        {R"({"keyCode":70000,"modifierFlagsRaw":0})", std::nullopt},
        {R"({"keyCode":19})", std::nullopt},
        {R"({"keyCode":"19","modifierFlagsRaw":0})", std::nullopt},
        {R"({"keyCode":1.5,"modifierFlagsRaw":0})", std::nullopt},
        {R"({"keyCode":-1,"modifierFlagsRaw":0})", std::nullopt},
        {R"({"keyCode":true,"modifierFlagsRaw":0})", std::nullopt},
        {R"({"keyCode":19,"modifierFlagsRaw":-2})", std::nullopt},
        {R"([19, 0])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(Hotkey::fromJsonData(c.json), c.hotkey);
    }
}

TEST(EditorShortcut, RawValuesAndDefaults) {
    EXPECT_EQ(fromRaw<EditorShortcut>(u"copy"), EditorShortcut::copy);
    // Raw names are matched by case.
    EXPECT_EQ(fromRaw<EditorShortcut>(u"Copy"), std::nullopt);
    EXPECT_EQ(rawValue(EditorShortcut::redo), "redo");
    // Adding or removing a shortcut means changing this count.
    EXPECT_EQ(allCases<EditorShortcut>().size(), 6u);
    EXPECT_EQ(defaultHotkey(EditorShortcut::redo).displayString(), "Ctrl+Shift+Z");
    EXPECT_EQ(defaultHotkey(EditorShortcut::text).displayString(), "T");
    EXPECT_EQ(defaultHotkey(EditorShortcut::upload).displayString(), "Ctrl+U");
}
