#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

struct xcb_connection_t;

namespace pelvane {

// System-wide hot keys, identified by a number of the caller's choosing.
class GlobalHotkeys {
public:
    virtual ~GlobalHotkeys() = default;
    // Registers the key (virtual key code and modifier flags as stored). Answers 0, or the failure status
    // (X's BadAccess, 10, when another client holds the key).
    virtual int grab(uint32_t id, uint16_t virtualKeyCode, uint64_t flags) = 0;
    virtual void ungrab(uint32_t id) = 0;
    // Called on the GUI thread once per key press; a held key does not repeat.
    std::function<void(uint32_t id)> onPressed;
};

// XGrabKey on the root window for every Caps Lock / NumLock variant, with detectable auto-repeat so a held
// key fires once. Needs the xcb platform.
class X11GlobalHotkeys : public GlobalHotkeys, public QAbstractNativeEventFilter {
public:
    static std::unique_ptr<X11GlobalHotkeys> create();  // nullptr off X11
    ~X11GlobalHotkeys() override;

    int grab(uint32_t id, uint16_t virtualKeyCode, uint64_t flags) override;
    void ungrab(uint32_t id) override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    X11GlobalHotkeys(xcb_connection_t* connection, uint32_t root);
    int grabVariants(uint8_t keycode, uint16_t modifiers);
    void ungrabVariants(uint8_t keycode, uint16_t modifiers);

    struct Grab {
        uint8_t keycode;
        uint16_t modifiers;
    };
    xcb_connection_t* connection_;
    uint32_t root_;
    std::map<uint32_t, Grab> grabs_;
    std::set<uint8_t> held_;
};

}  // namespace pelvane
