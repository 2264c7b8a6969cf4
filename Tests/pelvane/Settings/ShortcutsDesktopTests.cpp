// Recording shortcuts against the real global grabs on the test desktop, keys pressed with xdotool.
#include "pelvane/Support/ShellFakes.h"

#include "App/MainMenu.h"
#include "Platform/GlobalHotkeys.h"
#include "Services/HotkeyManager.h"
#include "Support/TestEnvironment.h"
#include "UI/Settings/HotkeyPause.h"
#include "UI/Settings/HotkeyRecorder.h"
#include "UI/Settings/ShortcutsPage.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <QVBoxLayout>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Lets the X server deliver what xdotool sent.
void settle(int ms = 300) { QTest::qWait(ms); }

}  // namespace

TEST(ShortcutsDesktop, RecordingTakesTheKeysFromTheGrabsAndTheNewHotkeyWorksAtOnce) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    auto backend = X11GlobalHotkeys::create();
    ASSERT_TRUE(backend);
    CallLog log;
    TempSettings temp;
    FakeCoordinator coordinator(log);
    FakeHistory history(log);
    HotkeyManager manager(coordinator, temp.settings, history, backend.get());
    manager.registerHotkeys();
    const HotkeyPause pause{[&] { manager.pause(); }, [&] { manager.resume(); }};
    MainMenu::install();  // the window's ⌘W, ⌘Q, ⌘H and ⌘M

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* page = new ShortcutsPage(temp.settings, &pause);
    layout->addWidget(page);
    window.setGeometry(100, 40, 720, 1000);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    settle(100);
    const size_t registered = manager.registeredIDs().size();
    ASSERT_EQ(registered, 7u);

    // The area hotkey pressed while its recorder records reaches the recorder; no capture starts.
    HotkeyRecorder* region = page->recorder("Screenshot", "Region");
    QTest::mouseClick(region, Qt::LeftButton, {}, region->rect().center());
    ASSERT_TRUE(region->recording());
    EXPECT_TRUE(manager.paused());
    xdotool({"key", "ctrl+shift+2"});
    settle();
    EXPECT_FALSE(region->recording());
    EXPECT_EQ(temp.settings.hotkeyRegion(), (Hotkey{19, 0x120000}));
    EXPECT_EQ(log.calls, QStringList());
    EXPECT_FALSE(manager.paused());
    EXPECT_EQ(manager.registeredIDs().size(), registered) << "grabbed again once the recording ended";

    // The window's own ⌘W is recorded, not run.
    HotkeyRecorder* copy = page->recorder("Editor", "Copy to clipboard");
    QTest::mouseClick(copy, Qt::LeftButton, {}, copy->rect().center());
    xdotool({"key", "ctrl+w"});
    settle();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(temp.settings.binding(EditorShortcut::copy).get(), (Hotkey{13, 0x100000}));

    QTest::mouseClick(region, Qt::LeftButton, {}, region->rect().center());
    xdotool({"key", "ctrl+shift+4"});
    settle();
    EXPECT_EQ(temp.settings.hotkeyRegion(), (Hotkey{21, 0x120000}));
    EXPECT_EQ(region->text(), "Ctrl+Shift+4");
    EXPECT_EQ(log.calls, QStringList());

    // Away from the window, only the global grab can see the keys: the new one fires, the old one is gone.
    window.hide();
    settle();
    xdotool({"key", "ctrl+shift+2"});
    xdotool({"key", "ctrl+shift+4"});
    settle();
    EXPECT_EQ(log.calls, QStringList{"captureRegion(0,image)"});
    manager.unregister();
}
