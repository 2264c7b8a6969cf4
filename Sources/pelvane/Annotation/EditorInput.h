#pragma once

#include <QString>
#include <cstdint>
#include <optional>

class QKeyEvent;
class QWheelEvent;

namespace pelvane {

// A key press as the annotation editor matches it: the positional virtual key code and the stored
// modifier-flag bits (command = Ctrl, option = Alt, control = Super, shift = Shift).
struct KeyInput {
    uint16_t keyCode = 0xFFFF;
    uint64_t flags = 0;
    QString text;
    bool autoRepeat = false;

    // Nothing for a key the key table does not know.
    static std::optional<KeyInput> fromEvent(const QKeyEvent& event);

    bool operator==(const KeyInput&) const = default;
};

// One scroll event: the vertical delta in points for precise (touchpad) scrolling, in notches for a wheel.
struct WheelInput {
    double deltaY = 0;
    bool precise = false;
    bool phaseBegan = false;  // the first event of a touchpad gesture
    bool momentum = false;    // scrolling that goes on after the fingers left the touchpad

    static WheelInput fromEvent(const QWheelEvent& event);

    bool operator==(const WheelInput&) const = default;
};

}  // namespace pelvane
