/*
 * Checks the table that ties virtual key codes to X keycodes, and the conversions between this
 * program's modifier flags, X's modifier bits and Qt's. The last test runs whole Qt key events
 * through strokeFromEvent, where key lookup and flags come together.
 */
#include "Platform/KeyTable.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

using namespace pelvane;
using namespace pelvane::KeyTable;

TEST(KeyTable, VirtualCodesMapToXKeycodesAndBack) {
    struct Case { uint16_t vk; uint8_t x; };
    // 19 is the "2" key (evdev 3), 0 is A (evdev 30), 36 Return, 53 Escape, 122 F1, 126 Up, 76 keypad Enter.
    for (const Case c : {Case{19, 11}, Case{0, 38}, Case{36, 36}, Case{53, 9}, Case{122, 67}, Case{126, 111},
                         Case{76, 104}, Case{49, 65}}) {
        SCOPED_TRACE(c.vk);
        // An X keycode is the evdev code plus 8, so the "2" key is 3 + 8 = 11 and A is 30 + 8 =
        // 38.
        EXPECT_EQ(xKeycode(c.vk), c.x);
        EXPECT_EQ(virtualKeyCode(c.x), c.vk);
    }
    // A code far outside the table and an unassigned one inside it both give nullopt.
    EXPECT_EQ(xKeycode(0xFFFF), std::nullopt);
    EXPECT_EQ(xKeycode(52), std::nullopt);
}

TEST(KeyTable, EveryEntryRoundTrips) {
    for (uint16_t vk = 0; vk < 128; ++vk) {
        // Codes without an X key are skipped; for the others, two codes sharing one X keycode
        // would fail here.
        if (auto x = xKeycode(vk)) {
            EXPECT_EQ(virtualKeyCode(*x), vk) << vk;
        }
    }
}

TEST(KeyTable, ModifierMappingCommandIsCtrl) {
    EXPECT_EQ(xModifiers(shiftFlag | commandFlag), xShift | xControl);
    EXPECT_EQ(xModifiers(optionFlag | controlFlag), xMod1 | xMod4);
    EXPECT_EQ(flagsFromX(xShift | xControl | xLock | xMod2), shiftFlag | commandFlag);  // locks never map
    EXPECT_EQ(qtModifiers(commandFlag | controlFlag), Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(flagsFromQt(Qt::AltModifier | Qt::ShiftModifier), optionFlag | shiftFlag);
    EXPECT_EQ(xModifiers(capsLockFlag | functionFlag), 0);
}

TEST(KeyTable, EventsBecomeStrokesWithIntrinsicFlags) {
    struct Case { int key; Qt::KeyboardModifiers mods; quint32 scan; uint16_t vk; uint64_t flags; };
    const Case cases[] = {
        {Qt::Key_At, Qt::ShiftModifier | Qt::ControlModifier, 0, 19, shiftFlag | commandFlag},
        {Qt::Key_2, Qt::ControlModifier, 11, 19, commandFlag},
        {Qt::Key_F1, Qt::NoModifier, 0, 122, functionFlag},
        {Qt::Key_Left, Qt::NoModifier, 113, 123, functionFlag | numericPadFlag},
        {Qt::Key_Enter, Qt::KeypadModifier, 0, 76, numericPadFlag},
        {Qt::Key_T, Qt::NoModifier, 0, 17, 0},
        // The scan code wins over the layout's key: a French keyboard's "é" on the "2" key.
        {Qt::Key_Eacute, Qt::NoModifier, 11, 19, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A scan code of 0 leaves only the Qt key to go by, so Key_At still finds code 19. F1 and
        // Left get their flags although no modifier is held.
        QKeyEvent event(QEvent::KeyPress, c.key, c.mods, c.scan, 0, 0);
        const auto stroke = strokeFromEvent(event);
        ASSERT_TRUE(stroke);
        EXPECT_EQ(stroke->keyCode, c.vk);
        EXPECT_EQ(stroke->flags, c.flags);
    }
}
