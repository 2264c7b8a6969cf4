// Real global grabs on the test desktop, pressed with xdotool from another X client.
#include "Models/AppSettings.h"
#include "Platform/GlobalHotkeys.h"
#include "Services/HotkeyManager.h"
#include "pelvane/Support/ShellFakes.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <xcb/xcb.h>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Lets the X server deliver what xdotool sent.
void settle(int ms = 300) { QTest::qWait(ms); }

}  // namespace

TEST(GlobalHotkeysDesktop, PressesReachTheDispatcherOnceAndRebindingTakesEffectAtOnce) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    auto backend = X11GlobalHotkeys::create();
    ASSERT_TRUE(backend);
    CallLog log;
    TempSettings temp;
    FakeCoordinator coordinator(log);
    FakeHistory history(log);
    HotkeyManager manager(coordinator, temp.settings, history, backend.get());
    manager.registerHotkeys();
    settle(100);

    xdotool({"key", "ctrl+shift+2"});
    settle();
    EXPECT_EQ(log.calls, QStringList{"captureRegion(0,image)"});

    // With Caps Lock on the grab still matches.
    log.calls.clear();
    xdotool({"key", "Caps_Lock"});
    xdotool({"key", "ctrl+shift+1"});
    xdotool({"key", "Caps_Lock"});
    settle();
    EXPECT_EQ(log.calls, QStringList{"captureRegion(1,image)"});

    // A held key fires once, however long it auto-repeats.
    log.calls.clear();
    xdotool({"keydown", "ctrl+alt+shift+5"});
    settle(1200);
    xdotool({"keyup", "ctrl+alt+shift+5"});
    settle();
    EXPECT_EQ(log.calls, QStringList{"recordGIF(0,Drag over what to record as a GIF)"});

    // An unset hotkey registers nothing; a rebound one works at once and the old key no longer does.
    log.calls.clear();
    temp.settings.setHotkeyRegion(Hotkey{0, KeyTable::commandFlag | KeyTable::optionFlag});  // ⌥⌘A
    settle(100);
    xdotool({"key", "ctrl+shift+2"});
    xdotool({"key", "ctrl+alt+a"});
    settle();
    EXPECT_EQ(log.calls, QStringList{"captureRegion(0,image)"});
    manager.unregister();
}

TEST(GlobalHotkeysDesktop, AKeyHeldByAnotherClientIsRefused) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    // Another X client takes ⇧⌘2 (Ctrl+Shift+2) first.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    const uint8_t keycode = *KeyTable::xKeycode(19);
    xcb_generic_error_t* error = xcb_request_check(
        other, xcb_grab_key_checked(other, 0, root, KeyTable::xShift | KeyTable::xControl, keycode,
                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(error, nullptr);

    auto ours = X11GlobalHotkeys::create();
    EXPECT_EQ(ours->grab(2, 19, KeyTable::shiftFlag | KeyTable::commandFlag), 10);  // BadAccess
    EXPECT_EQ(ours->grab(3, 18, KeyTable::shiftFlag | KeyTable::commandFlag), 0);   // the others still work
    xcb_disconnect(other);
}
