#pragma once

#include <Qt>
#include <cstdint>
#include <optional>

class QKeyEvent;

namespace pelvane {

// Stored shortcuts use the system's positional virtual key codes (19 is the key that carries 2 on a US
// keyboard) and its modifier-flag bits. This table maps them to and from X keycodes (evdev code + 8), so
// hotkeys stay on the same physical key whatever the keyboard layout.
namespace KeyTable {

// Modifier-flag bits as stored.
inline constexpr uint64_t capsLockFlag = 0x10000;
inline constexpr uint64_t shiftFlag = 0x20000;
inline constexpr uint64_t controlFlag = 0x40000;
inline constexpr uint64_t optionFlag = 0x80000;
inline constexpr uint64_t commandFlag = 0x100000;
inline constexpr uint64_t numericPadFlag = 0x200000;
inline constexpr uint64_t helpFlag = 0x400000;
inline constexpr uint64_t functionFlag = 0x800000;
inline constexpr uint64_t deviceIndependentMask = 0xFFFF0000;
// The four flags a shortcut is matched on.
inline constexpr uint64_t shortcutMask = shiftFlag | controlFlag | optionFlag | commandFlag;

// X modifier masks (as in the core protocol's key state).
inline constexpr uint16_t xShift = 1 << 0;
inline constexpr uint16_t xLock = 1 << 1;
inline constexpr uint16_t xControl = 1 << 2;
inline constexpr uint16_t xMod1 = 1 << 3;  // Alt
inline constexpr uint16_t xMod2 = 1 << 4;  // NumLock
inline constexpr uint16_t xMod4 = 1 << 6;  // Super

std::optional<uint8_t> xKeycode(uint16_t virtualKeyCode);
std::optional<uint16_t> virtualKeyCode(uint8_t xKeycode);

// command = Ctrl, option = Alt, control = Super, shift = Shift. Caps Lock and NumLock never map to a flag.
uint16_t xModifiers(uint64_t flags);
uint64_t flagsFromX(uint16_t xState);
Qt::KeyboardModifiers qtModifiers(uint64_t flags);
uint64_t flagsFromQt(Qt::KeyboardModifiers modifiers);

// The flags the system adds by itself for a key: function for F-keys, arrows and navigation keys,
// numeric pad for keypad keys and arrows.
uint64_t intrinsicFlags(uint16_t virtualKeyCode);

// A key press as stored shortcuts describe it.
struct KeyStroke {
    uint16_t keyCode = 0xFFFF;
    uint64_t flags = 0;
    bool operator==(const KeyStroke&) const = default;
};

// From a Qt key event: by its X keycode when it has one, else by its Qt key on a US layout.
std::optional<KeyStroke> strokeFromEvent(const QKeyEvent& event);
std::optional<uint16_t> virtualKeyCodeForQtKey(int qtKey);
// The Qt key that the virtual key code carries on a US layout (for synthesised events).
std::optional<int> qtKeyForVirtualKeyCode(uint16_t virtualKeyCode);

}  // namespace KeyTable

}  // namespace pelvane
