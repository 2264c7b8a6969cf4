/*
 * Translates keys between four numberings through one table: the stored virtual key code, the
 * evdev code, the X keycode and the Qt key. Modifier flags are converted apart from it by fixed
 * pairs, in which command stands for Ctrl and control for Super. strokeFromEvent joins the two: it
 * finds the key of a Qt event and adds the flags the table gives that key. Lookups scan constant
 * data in order, and a key without an entry gives nullopt or, for flags, 0.
 */
#include "Platform/KeyTable.h"

#include <QKeyEvent>
#include <array>

namespace pelvane::KeyTable {

namespace {

// Key codes and evdev codes are unique in the table, but a Qt key may appear twice, such as Key_1
// at 18 and again on the keypad at 83.
struct Entry {
    uint16_t vk;
    uint16_t evdev;
    int qtKey;
    uint64_t intrinsic;
};

constexpr uint64_t fn = functionFlag;
constexpr uint64_t pad = numericPadFlag;

// virtual key code, evdev code, Qt key on a US layout, flags the system adds.
constexpr Entry entries[] = {
    {0, 30, Qt::Key_A, 0},  {1, 31, Qt::Key_S, 0},  {2, 32, Qt::Key_D, 0},  {3, 33, Qt::Key_F, 0},
    {4, 35, Qt::Key_H, 0},  {5, 34, Qt::Key_G, 0},  {6, 44, Qt::Key_Z, 0},  {7, 45, Qt::Key_X, 0},
    {8, 46, Qt::Key_C, 0},  {9, 47, Qt::Key_V, 0},  {10, 86, Qt::Key_Less, 0}, {11, 48, Qt::Key_B, 0},
    {12, 16, Qt::Key_Q, 0}, {13, 17, Qt::Key_W, 0}, {14, 18, Qt::Key_E, 0}, {15, 19, Qt::Key_R, 0},
    {16, 21, Qt::Key_Y, 0}, {17, 20, Qt::Key_T, 0}, {18, 2, Qt::Key_1, 0},  {19, 3, Qt::Key_2, 0},
    {20, 4, Qt::Key_3, 0},  {21, 5, Qt::Key_4, 0},  {22, 7, Qt::Key_6, 0},  {23, 6, Qt::Key_5, 0},
    {24, 13, Qt::Key_Equal, 0}, {25, 10, Qt::Key_9, 0}, {26, 8, Qt::Key_7, 0}, {27, 12, Qt::Key_Minus, 0},
    {28, 9, Qt::Key_8, 0},  {29, 11, Qt::Key_0, 0}, {30, 27, Qt::Key_BracketRight, 0}, {31, 24, Qt::Key_O, 0},
    {32, 22, Qt::Key_U, 0}, {33, 26, Qt::Key_BracketLeft, 0}, {34, 23, Qt::Key_I, 0}, {35, 25, Qt::Key_P, 0},
    {36, 28, Qt::Key_Return, 0}, {37, 38, Qt::Key_L, 0}, {38, 36, Qt::Key_J, 0}, {39, 40, Qt::Key_Apostrophe, 0},
    {40, 37, Qt::Key_K, 0}, {41, 39, Qt::Key_Semicolon, 0}, {42, 43, Qt::Key_Backslash, 0},
    {43, 51, Qt::Key_Comma, 0}, {44, 53, Qt::Key_Slash, 0}, {45, 49, Qt::Key_N, 0}, {46, 50, Qt::Key_M, 0},
    {47, 52, Qt::Key_Period, 0}, {48, 15, Qt::Key_Tab, 0}, {49, 57, Qt::Key_Space, 0},
    {50, 41, Qt::Key_QuoteLeft, 0}, {51, 14, Qt::Key_Backspace, 0}, {53, 1, Qt::Key_Escape, 0},
    // Modifier keys, by the same mapping as the flags: command is Ctrl, control is Super.
    {54, 97, Qt::Key_Control, 0}, {55, 29, Qt::Key_Control, 0}, {56, 42, Qt::Key_Shift, 0},
    {57, 58, Qt::Key_CapsLock, 0}, {58, 56, Qt::Key_Alt, 0}, {59, 125, Qt::Key_Meta, 0},
    {60, 54, Qt::Key_Shift, 0}, {61, 100, Qt::Key_AltGr, 0}, {62, 126, Qt::Key_Meta, 0},
    {64, 187, Qt::Key_F17, fn}, {65, 83, Qt::Key_Period, pad}, {67, 55, Qt::Key_Asterisk, pad},
    {69, 78, Qt::Key_Plus, pad}, {71, 69, Qt::Key_Clear, pad}, {75, 98, Qt::Key_Slash, pad},
    {76, 96, Qt::Key_Enter, pad}, {78, 74, Qt::Key_Minus, pad}, {79, 188, Qt::Key_F18, fn},
    {80, 189, Qt::Key_F19, fn}, {81, 117, Qt::Key_Equal, pad}, {82, 82, Qt::Key_0, pad},
    {83, 79, Qt::Key_1, pad}, {84, 80, Qt::Key_2, pad}, {85, 81, Qt::Key_3, pad}, {86, 75, Qt::Key_4, pad},
    {87, 76, Qt::Key_5, pad}, {88, 77, Qt::Key_6, pad}, {89, 71, Qt::Key_7, pad}, {90, 190, Qt::Key_F20, fn},
    {91, 72, Qt::Key_8, pad}, {92, 73, Qt::Key_9, pad},
    {96, 63, Qt::Key_F5, fn}, {97, 64, Qt::Key_F6, fn}, {98, 65, Qt::Key_F7, fn}, {99, 61, Qt::Key_F3, fn},
    {100, 66, Qt::Key_F8, fn}, {101, 67, Qt::Key_F9, fn}, {103, 87, Qt::Key_F11, fn},
    {105, 183, Qt::Key_F13, fn}, {106, 186, Qt::Key_F16, fn}, {107, 184, Qt::Key_F14, fn},
    {109, 68, Qt::Key_F10, fn}, {111, 88, Qt::Key_F12, fn}, {113, 185, Qt::Key_F15, fn},
    {114, 110, Qt::Key_Insert, fn}, {115, 102, Qt::Key_Home, fn}, {116, 104, Qt::Key_PageUp, fn},
    {117, 111, Qt::Key_Delete, fn}, {118, 62, Qt::Key_F4, fn}, {119, 107, Qt::Key_End, fn},
    {120, 60, Qt::Key_F2, fn}, {121, 109, Qt::Key_PageDown, fn}, {122, 59, Qt::Key_F1, fn},
    {123, 105, Qt::Key_Left, fn | pad}, {124, 106, Qt::Key_Right, fn | pad},
    {125, 108, Qt::Key_Down, fn | pad}, {126, 103, Qt::Key_Up, fn | pad},
};

// Null for gaps such as 52; otherwise a pointer into the static table, valid for the whole run.
const Entry* byVirtual(uint16_t vk) {
    for (const Entry& e : entries)
        if (e.vk == vk) return &e;
    return nullptr;
}

}  // namespace

std::optional<uint8_t> xKeycode(uint16_t vk) {
    const Entry* e = byVirtual(vk);
    // X keycodes are evdev codes plus 8 and must fit a byte: A is 30, so 38. The highest evdev
    // code in the table, 190, gives 198.
    if (!e || e->evdev + 8 > 255) return std::nullopt;
    return static_cast<uint8_t>(e->evdev + 8);
}

// The reverse step: 38 minus 8 is 30, which gives key code 0. That is the A key, so callers must
// test the optional itself, not its value.
std::optional<uint16_t> virtualKeyCode(uint8_t xKeycode) {
    if (xKeycode < 8) return std::nullopt;
    for (const Entry& e : entries)
        if (e.evdev == xKeycode - 8) return e.vk;
    return std::nullopt;
}

// The function and keypad flags have no X modifier here and are dropped, so they never become part
// of a grab.
uint16_t xModifiers(uint64_t flags) {
    uint16_t out = 0;
    if (flags & shiftFlag) out |= xShift;
    if (flags & commandFlag) out |= xControl;
    if (flags & optionFlag) out |= xMod1;
    if (flags & controlFlag) out |= xMod4;
    return out;
}

// Undoes xModifiers. Lock bits are ignored, so Caps Lock or NumLock adds no flag.
uint64_t flagsFromX(uint16_t state) {
    uint64_t out = 0;
    if (state & xShift) out |= shiftFlag;
    if (state & xControl) out |= commandFlag;
    if (state & xMod1) out |= optionFlag;
    if (state & xMod4) out |= controlFlag;
    return out;
}

Qt::KeyboardModifiers qtModifiers(uint64_t flags) {
    Qt::KeyboardModifiers out;
    if (flags & shiftFlag) out |= Qt::ShiftModifier;
    if (flags & commandFlag) out |= Qt::ControlModifier;
    if (flags & optionFlag) out |= Qt::AltModifier;
    if (flags & controlFlag) out |= Qt::MetaModifier;
    if (flags & numericPadFlag) out |= Qt::KeypadModifier;
    return out;
}

// KeypadModifier is not turned back into a flag here; strokeFromEvent takes that flag from the
// key's table entry.
uint64_t flagsFromQt(Qt::KeyboardModifiers modifiers) {
    uint64_t out = 0;
    if (modifiers & Qt::ShiftModifier) out |= shiftFlag;
    if (modifiers & Qt::ControlModifier) out |= commandFlag;
    if (modifiers & Qt::AltModifier) out |= optionFlag;
    if (modifiers & Qt::MetaModifier) out |= controlFlag;
    return out;
}

// 0 can mean a key without added flags or an unknown key code.
uint64_t intrinsicFlags(uint16_t vk) {
    const Entry* e = byVirtual(vk);
    return e ? e->intrinsic : 0;
}

std::optional<uint16_t> virtualKeyCodeForQtKey(int qtKey) {
    // Qt's letter keys have the upper-case values: 'a' is 97 and becomes 65, Key_A.
    if (qtKey >= 'a' && qtKey <= 'z') qtKey -= 'a' - 'A';
    // Shifted symbols on a US layout stand on the key of their unshifted form.
    static constexpr std::pair<int, int> shifted[] = {
        {Qt::Key_Exclam, Qt::Key_1}, {Qt::Key_At, Qt::Key_2}, {Qt::Key_NumberSign, Qt::Key_3},
        {Qt::Key_Dollar, Qt::Key_4}, {Qt::Key_Percent, Qt::Key_5}, {Qt::Key_AsciiCircum, Qt::Key_6},
        {Qt::Key_Ampersand, Qt::Key_7}, {Qt::Key_Asterisk, Qt::Key_8}, {Qt::Key_ParenLeft, Qt::Key_9},
        {Qt::Key_ParenRight, Qt::Key_0}, {Qt::Key_Underscore, Qt::Key_Minus}, {Qt::Key_Plus, Qt::Key_Equal},
        {Qt::Key_BraceLeft, Qt::Key_BracketLeft}, {Qt::Key_BraceRight, Qt::Key_BracketRight},
        {Qt::Key_Bar, Qt::Key_Backslash}, {Qt::Key_Colon, Qt::Key_Semicolon}, {Qt::Key_QuoteDbl, Qt::Key_Apostrophe},
        {Qt::Key_Less, Qt::Key_Comma}, {Qt::Key_Greater, Qt::Key_Period}, {Qt::Key_Question, Qt::Key_Slash},
        {Qt::Key_AsciiTilde, Qt::Key_QuoteLeft}, {Qt::Key_Backtab, Qt::Key_Tab},
    };
    // No replacement is itself a symbol to replace, so a key changes at most once: Key_Exclam
    // becomes Key_1, which then finds 18.
    for (const auto& [from, to] : shifted)
        if (qtKey == from) qtKey = to;
    // Skipping keypad entries makes Key_1 give 18 rather than 83. Codes 54, 60 and 62 are
    // right-hand modifiers, left out so that the left ones answer: Key_Control gives 55.
    for (const Entry& e : entries)
        if (e.qtKey == qtKey && !(e.intrinsic & numericPadFlag) && e.vk != 10 && e.vk != 54 && e.vk != 60 &&
            e.vk != 62)
            return e.vk;
    return std::nullopt;
}

// Not an exact inverse of the lookup above: the keypad's 83 gives Key_1, which leads back to 18.
std::optional<int> qtKeyForVirtualKeyCode(uint16_t vk) {
    const Entry* e = byVirtual(vk);
    if (!e) return std::nullopt;
    return e->qtKey;
}

std::optional<KeyStroke> strokeFromEvent(const QKeyEvent& event) {
    std::optional<uint16_t> vk;
    const quint32 scan = event.nativeScanCode();
    // On X11 the scan code is the X keycode and names the key's position whatever the layout, so
    // it is tried first. The range check keeps the cast exact: 294 would otherwise become 38, the
    // A key.
    if (scan >= 8 && scan <= 255) vk = virtualKeyCode(static_cast<uint8_t>(scan));
    if (!vk) {
        if (event.modifiers() & Qt::KeypadModifier) {
            // Prefers the keypad's own entry: Key_1 with KeypadModifier gives 83, not 18.
            for (const Entry& e : entries)
                if (e.qtKey == event.key() && (e.intrinsic & numericPadFlag) && !(e.intrinsic & functionFlag)) {
                    vk = e.vk;
                    break;
                }
        }
        if (!vk) vk = virtualKeyCodeForQtKey(event.key());
    }
    if (!vk) return std::nullopt;
    // Ctrl with F5 gives key code 96 with the command and function flags.
    return KeyStroke{*vk, flagsFromQt(event.modifiers()) | intrinsicFlags(*vk)};
}

}  // namespace pelvane::KeyTable
