/*
 * Checks how global shortcuts are grabbed, retried, released and turned into capture or history
 * calls, with fakes for the key backend, the coordinator and the history. The fixture registers
 * the shortcuts before a test body runs and unregisters them afterwards, so a test starts from the
 * default keys. Presses come in by different routes: a hot-key id given to fire, key events or
 * flags given to the local matcher, and the backend's onPressed callback. Results are read from
 * the backend's map of grabs and from the call log that the coordinator and history fakes share.
 */
#include "Models/AppEvents.h"
#include "Services/HotkeyManager.h"
#include "pelvane/Support/ShellFakes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;
using Slot = HotkeyManager::Slot;

namespace {

class HotkeyManagerTest : public ::testing::Test {
protected:
    CallLog log;
    TempSettings temp;
    AppSettings& settings = temp.settings;
    FakeCoordinator coordinator{log};
    FakeHistory history{log};
    FakeHotkeys backend;
    // Declared last because it is built from the members above; C++ destroys members in reverse
    // order, so they outlive it.
    HotkeyManager manager{coordinator, settings, history, &backend};

    void SetUp() override { manager.registerHotkeys(); }
    void TearDown() override { manager.unregister(); }
};

}  // namespace

TEST_F(HotkeyManagerTest, DefaultsRegisterSevenKeysInOrderWithTheirModifiers) {
    // Slots 0, 1, 3, 7, 4, 5, 6; the four recording variants are unset.
    EXPECT_EQ(manager.registeredIDs(), (std::vector<uint32_t>{2, 3, 5, 9, 6, 7, 8}));
    // The map is keyed by hot-key id, which is the slot number plus 2: slot 0 gives id 2 and slot
    // 4 gives id 6. The pair holds key code and modifier flags.
    EXPECT_EQ(backend.grabs[2], (std::pair<uint16_t, uint64_t>{19, 0x120000}));
    EXPECT_EQ(backend.grabs[6], (std::pair<uint16_t, uint64_t>{4, 0x1A0000}));
}

TEST_F(HotkeyManagerTest, AChangedShortcutReRegistersEverythingAndDropsEscape) {
    emit AppEvents::shared().overlayDidPresent();
    EXPECT_EQ(backend.grabs.count(HotkeyManager::idOf(Slot::escape)), 1u);
    EXPECT_EQ(backend.grabs[4], (std::pair<uint16_t, uint64_t>{53, 0}));

    // One pass of the event loop follows both changes. Id 11 then appears between 9 and 6, so the
    // recording variants register ahead of ids 6, 7 and 8. Escape is gone because re-registering
    // starts from the settings, and Escape is not one of them.
    settings.setHotkeyGIFScreen(Hotkey{1, 0x40000});
    settings.setHotkeyVideoWindow(Hotkey{0xFFFF, 0x120000});  // unset with flags: not registered
    QCoreApplication::processEvents();
    EXPECT_EQ(manager.registeredIDs(), (std::vector<uint32_t>{2, 3, 5, 9, 11, 6, 7, 8}));
    EXPECT_EQ(backend.grabs.count(4), 0u);

    emit AppEvents::shared().overlayDidPresent();
    emit AppEvents::shared().overlayDidDismiss();
    EXPECT_EQ(backend.grabs.count(4), 0u);
}

TEST_F(HotkeyManagerTest, ARefusedKeyLeavesTheOthersWorking) {
    backend.refuse = {18};
    // Storing the same value again is enough to cause a new registration; without one, the earlier
    // grab of key 18 would stay and id 3 would still be listed.
    settings.setHotkeyRegion(settings.hotkeyRegion());
    QCoreApplication::processEvents();
    EXPECT_EQ(manager.registeredIDs(), (std::vector<uint32_t>{2, 5, 9, 6, 7, 8}));
}

namespace {

QStringList messages;
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text) { messages << text; }

}  // namespace

// A copy of ours that is quitting still holds the keys for a moment; a key held for good is given up.
TEST_F(HotkeyManagerTest, KeysHeldElsewhereAreTriedAgainForAWhile) {
    messages.clear();
    // The handler is global to the process. The checks up to its restoration are EXPECTs, because
    // a failing ASSERT would return early and leave it installed.
    const auto previous = qInstallMessageHandler(keepMessage);
    backend.refuse = {19, 18};  // region and text on 2, all displays on 1
    settings.setHotkeyRegion(settings.hotkeyRegion());
    QCoreApplication::processEvents();
    EXPECT_EQ(manager.registeredIDs(), (std::vector<uint32_t>{9, 6, 7, 8}));
    // Longer than an older copy's quick quit: still tried.
    QTest::qWait(3500);
    backend.refuse = {18};
    // Waits up to 300 × 20 ms = 6 s. Four grabs were left, and the freed key 19 serves ids 2 and
    // 5, so six is the full count while key 18 stays refused.
    for (int i = 0; i < 300 && backend.grabs.size() < 6; ++i) QTest::qWait(20);
    EXPECT_EQ(backend.grabs.count(2), 1u) << "the released key was not taken";
    EXPECT_EQ(backend.grabs.count(5), 1u) << "the released key was not taken";
    EXPECT_TRUE(messages.filter("could not grab").isEmpty());

    for (int i = 0; i < 1000 && messages.filter("hot key 3:").isEmpty(); ++i) QTest::qWait(20);
    EXPECT_EQ(messages.filter("could not grab the keys of hot key 3: X error 10").size(), 1) << messages.join('\n').toStdString();
    const int attempts = backend.attempts[18];
    EXPECT_GT(attempts, 2);
    // From here a further attempt would succeed, so an unchanged attempt count and the absence of
    // id 3 both show that the retries have ended.
    backend.refuse.clear();
    QTest::qWait(300);
    EXPECT_EQ(backend.attempts[18], attempts) << "retries went on after the key was given up";
    EXPECT_EQ(backend.grabs.count(3), 0u);
    qInstallMessageHandler(previous);
}

TEST_F(HotkeyManagerTest, FireRunsTheSlotsAction) {
    QSignalSpy willFire(&AppEvents::shared(), &AppEvents::hotkeyWillFire);
    QSignalSpy escape(&AppEvents::shared(), &AppEvents::overlayEscape);
    // The number in a logged call is the target: for captureRegion 0 is a region and 1 all
    // displays; for recordings 0 is a region, 1 a window and 2 a screen. History appears twice
    // because the same key toggles it, so those two rows must stay in this order.
    const struct { Slot slot; const char* call; } cases[] = {
        {Slot::region, "captureRegion(0,image)"},
        {Slot::allDisplays, "captureRegion(1,image)"},
        {Slot::text, "captureRegion(0,text)"},
        {Slot::window, "captureWindow"},
        {Slot::gif, "recordGIF(0,Drag over what to record as a GIF)"},
        {Slot::video, "recordVideo(0,Drag over what to record as a video)"},
        {Slot::gifWindow, "recordGIF(1,Drag over what to record as a GIF)"},
        {Slot::gifScreen, "recordGIF(2,Drag over what to record as a GIF)"},
        {Slot::videoWindow, "recordVideo(1,Drag over what to record as a video)"},
        {Slot::videoScreen, "recordVideo(2,Drag over what to record as a video)"},
        {Slot::history, "history.show"},
        {Slot::history, "history.hide"},
    };
    for (const auto& c : cases) {
        log.calls.clear();
        manager.fire(HotkeyManager::idOf(c.slot));
        EXPECT_EQ(log.calls, QStringList{c.call});
    }
    EXPECT_EQ(willFire.count(), 12);

    log.calls.clear();
    manager.fire(HotkeyManager::idOf(Slot::escape));
    // Ids 1 and 14 belong to no slot, so they must neither call a target nor announce a hot key.
    manager.fire(1);
    manager.fire(14);
    EXPECT_TRUE(log.calls.isEmpty());
    EXPECT_EQ(escape.count(), 1);
    EXPECT_EQ(willFire.count(), 12);  // Escape posts only the overlay's notification
}

TEST_F(HotkeyManagerTest, LocalMonitorMatchesOnlyTheAreaShortcuts) {
    using namespace KeyTable;
    // Caps Lock is ignored in the comparison, but the other modifiers must match exactly: an added
    // Option or a missing Shift below makes the match fail.
    EXPECT_TRUE(manager.matchAndFire({19, shiftFlag | commandFlag | capsLockFlag}));
    EXPECT_TRUE(manager.matchAndFire({18, shiftFlag | commandFlag}));
    EXPECT_FALSE(manager.matchAndFire({19, optionFlag | shiftFlag | commandFlag}));  // the text shortcut
    EXPECT_FALSE(manager.matchAndFire({19, commandFlag}));
    EXPECT_EQ(log.calls, (QStringList{"captureRegion(0,image)", "captureRegion(1,image)"}));
}

TEST_F(HotkeyManagerTest, OpenMenusCloseBeforeAnActionExceptTheStatusMenu) {
    QMenu status, other;
    status.addAction("a");
    other.addAction("b");
    manager.statusMenu = &status;
    status.popup(QPoint(10, 10));
    other.popup(QPoint(50, 50));
    // Without this, a menu that never opened would pass the later check that it has closed.
    ASSERT_TRUE(status.isVisible() && other.isVisible());
    manager.fire(HotkeyManager::idOf(Slot::window));
    EXPECT_TRUE(status.isVisible());
    EXPECT_FALSE(other.isVisible());

    // Keys typed into an open menu of ours reach the same dispatcher.
    log.calls.clear();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_3, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    QCoreApplication::sendEvent(&status, &press);
    QCoreApplication::processEvents();
    EXPECT_EQ(log.calls, QStringList{"captureWindow"});
    status.hide();
}

TEST_F(HotkeyManagerTest, UnregisterRemovesEveryGrab) {
    // TearDown calls unregister again after this, so a second call with nothing registered has to
    // be harmless.
    manager.unregister();
    EXPECT_TRUE(backend.grabs.empty());
    EXPECT_TRUE(manager.registeredIDs().empty());
}

TEST_F(HotkeyManagerTest, PausedNothingIsGrabbedOrMatchedAndTheLastResumeRegistersTheNewKeys) {
    // Pauses nest: two calls need two resumes, and the keys come back at the second one.
    manager.pause();
    manager.pause();  // a second recorder before the first let go
    EXPECT_TRUE(backend.grabs.empty());
    EXPECT_TRUE(manager.registeredIDs().empty());

    // A key recorded meanwhile is not grabbed yet, nor is the overlay's Escape.
    settings.setHotkeyRegion(Hotkey{21, 0x120000});
    QCoreApplication::processEvents();
    emit AppEvents::shared().overlayDidPresent();
    EXPECT_TRUE(backend.grabs.empty());
    // The local monitor lets the combination through to the focused widget.
    QWidget focused;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_4, Qt::ControlModifier | Qt::ShiftModifier);
    QCoreApplication::sendEvent(&focused, &press);
    // A press the server delivered just before the pause is dropped.
    backend.onPressed(HotkeyManager::idOf(Slot::window));
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.calls.isEmpty());

    manager.resume();
    EXPECT_TRUE(backend.grabs.empty());
    manager.resume();
    EXPECT_EQ(manager.registeredIDs(), (std::vector<uint32_t>{2, 3, 5, 9, 6, 7, 8}));
    EXPECT_EQ(backend.grabs[2], (std::pair<uint16_t, uint64_t>{21, 0x120000}));
    manager.resume();  // unbalanced: nothing happens
    EXPECT_FALSE(manager.paused());
    // The same event that was ignored during the pause now fires, which proves that the pause held
    // it back and not a mismatch: Ctrl+Shift+4 is key 21 with flags 0x120000.
    QCoreApplication::sendEvent(&focused, &press);
    EXPECT_EQ(log.calls, QStringList{"captureRegion(0,image)"});
    emit AppEvents::shared().overlayDidDismiss();
}
