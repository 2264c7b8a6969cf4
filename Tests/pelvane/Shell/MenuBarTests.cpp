/*
 * Checks the tray menu's contents, shortcut texts and actions, and how the tray item changes while
 * a recording runs. Tests find actions by title through the small helpers, trigger them, and read
 * the effect from the shared call log or the temporary settings. State changes are announced
 * through the AppEvents singleton, so a test first sets up the coordinator or settings and then
 * emits the signal. Some actions run later than their trigger, and those checks need the event
 * loop to turn.
 */
#include "Capture/Recording/RecordingSession.h"
#include "Models/AppEvents.h"
#include "Platform/KeyTable.h"
#include "pelvane/Support/ShellFakes.h"
#include "Support/WaitUntil.h"
#include "UI/MenuBarController.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

struct Row {
    QString title;
    QString shortcut;
    bool submenu;
};

// Flattens one menu level for comparison by index. A separator becomes a dash, so its position is
// checked along with the titles.
std::vector<Row> rows(QMenu* menu) {
    std::vector<Row> out;
    for (QAction* a : menu->actions())
        out.push_back({a->isSeparator() ? "—" : MenuBarController::title(a), MenuBarController::shortcutText(a),
                       a->menu() != nullptr});
    return out;
}

// Returns null both for an unknown title and for an item without a submenu; callers use the result
// unchecked, so the title must match exactly.
QMenu* submenu(QMenu* menu, const QString& title) {
    for (QAction* a : menu->actions())
        if (MenuBarController::title(a) == title) return a->menu();
    return nullptr;
}

QAction* item(QMenu* menu, const QString& title) {
    for (QAction* a : menu->actions())
        if (MenuBarController::title(a) == title) return a;
    return nullptr;
}

class MenuBarTest : public ::testing::Test {
protected:
    CallLog log;
    TempSettings temp;
    FakeCoordinator coordinator{log};
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>(log);
    QStringList icons;
    // The icon callback writes to the icons list, so that list has to be declared before the
    // controller and outlive it.
    MenuBarController controller{coordinator, temp.settings, fakeNeighbours(log, history),
                                 [this](const QString& name, double size, double stroke) {
                                     icons << QString("%1@%2/%3").arg(name).arg(size).arg(stroke);
                                     return QIcon();
                                 }};
};

}  // namespace

TEST_F(MenuBarTest, ItemsTitlesAndShortcutTexts) {
    const auto top = rows(controller.menu());
    const std::vector<std::pair<QString, QString>> expected = {
        {"Screenshot", ""}, {"Capture Text", "Ctrl+Alt+Shift+2"}, {"GIF", ""}, {"Video", ""}, {"—", ""},
        {"Capture History", "Ctrl+Alt+Shift+H"}, {"Edit Captures", ""}, {"Open Screenshots Folder", ""}, {"—", ""},
        {"Settings…", "Ctrl+,"}, {"Check for Updates…", ""}, {"Report a Problem…", ""}, {"—", ""},
        {"Quit pelvane", "Ctrl+Q"},
    };
    ASSERT_EQ(top.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(top[i].title, expected[i].first) << i;
        EXPECT_EQ(top[i].shortcut, expected[i].second) << i;
    }
    const auto shots = rows(submenu(controller.menu(), "Screenshot"));
    // Stops here on a wrong count, because the lines below index into the vector without a bounds
    // check.
    ASSERT_EQ(shots.size(), 5u);
    EXPECT_EQ(shots[0].title, "Capture Region");
    EXPECT_EQ(shots[0].shortcut, "Ctrl+Shift+2");
    EXPECT_EQ(shots[1].title, "Capture Window");
    EXPECT_EQ(shots[1].shortcut, "Ctrl+Alt+Shift+3");
    EXPECT_EQ(shots[2].title, "Capture All Displays");
    EXPECT_EQ(shots[2].shortcut, "Ctrl+Shift+1");
    EXPECT_EQ(shots[4].title, "Capture After Delay");
    for (const char* kind : {"GIF", "Video"}) {
        const auto recording = rows(submenu(controller.menu(), kind));
        ASSERT_EQ(recording.size(), 3u);
        EXPECT_EQ(recording[0].title, "Record Region");
        EXPECT_EQ(recording[0].shortcut, QString(kind) == "GIF" ? "Ctrl+Alt+Shift+5" : "Ctrl+Alt+Shift+6");
        EXPECT_EQ(recording[1].shortcut, "");  // unset by default
        EXPECT_EQ(recording[2].title, "Record Screen");
        EXPECT_EQ(recording[2].shortcut, "");
    }
    EXPECT_TRUE(icons.contains("scan@15/1.75"));
    EXPECT_TRUE(icons.contains("power@15/1.75"));
    EXPECT_TRUE(icons.contains("messageWarning@15/1.75"));
}

TEST_F(MenuBarTest, ShortcutTextsFollowTheSettings) {
    // The control flag is shown as Meta, while the command flag is what appears as Ctrl in the
    // default texts, so key 3 with control reads "Meta+F".
    temp.settings.setHotkeyGIFWindow(Hotkey{3, KeyTable::controlFlag});
    temp.settings.setHotkeyRegion(Hotkey{27, KeyTable::commandFlag});  // "-" has no menu character
    QCoreApplication::processEvents();
    EXPECT_EQ(MenuBarController::shortcutText(item(submenu(controller.menu(), "GIF"), "Record Window")), "Meta+F");
    EXPECT_EQ(MenuBarController::shortcutText(item(submenu(controller.menu(), "Screenshot"), "Capture Region")), "");
}

TEST_F(MenuBarTest, DelayAndEditSubmenus) {
    // The menu is never opened here, so the signal is emitted by hand to let the controller bring
    // the entries and check marks up to date.
    emit controller.delayMenu()->aboutToShow();
    const auto delays = controller.delayMenu()->actions();
    ASSERT_EQ(delays.size(), 3);
    EXPECT_EQ(delays[0]->text(), "3 Seconds");
    EXPECT_FALSE(delays[0]->isChecked());
    EXPECT_TRUE(delays[1]->isChecked());
    EXPECT_FALSE(delays[2]->isChecked());
    // Picking a delay does two things: it stores the value, 10 for the third entry, and starts a
    // delayed capture. The setting is checked at once, the capture after a short wait.
    delays[2]->trigger();
    EXPECT_EQ(temp.settings.captureDelaySeconds(), 10);
    QTest::qWait(100);
    EXPECT_EQ(log.calls, QStringList{"captureRegionDelayed"});

    emit controller.editMenu()->aboutToShow();
    const auto modes = controller.editMenu()->actions();
    ASSERT_EQ(modes.size(), 2);
    EXPECT_EQ(modes[0]->text(), "On Screen");
    EXPECT_TRUE(modes[0]->isChecked());
    EXPECT_EQ(modes[1]->text(), "In Editor Window");
    modes[1]->trigger();
    EXPECT_EQ(temp.settings.editMode(), EditMode::afterCapture);
}

TEST_F(MenuBarTest, ActionsReachTheirTargets) {
    // The two captures are triggered first yet expected last in the log, since the other actions
    // do not wait. Six triggers give seven calls: the update check also opens the settings on
    // their updates page.
    item(submenu(controller.menu(), "Screenshot"), "Capture All Displays")->trigger();
    item(submenu(controller.menu(), "Video"), "Record Screen")->trigger();
    item(controller.menu(), "Capture History")->trigger();
    item(controller.menu(), "Check for Updates…")->trigger();
    item(controller.menu(), "Report a Problem…")->trigger();
    item(controller.menu(), "Settings…")->trigger();
    // Captures wait for the menu to close.
    EXPECT_TRUE(waitUntil([&] { return log.calls.size() >= 7; }, 30000)) << log.calls.join(", ").toStdString();
    EXPECT_EQ(log.calls, (QStringList{"history.show", "showSettings(updates)", "checkForUpdates", "showReportWindow",
                                      "showSettings(-)", "captureRegion(1,image)",
                                      "recordVideo(2,Drag over what to record as a video)"}));
}

namespace {

QStringList messages;
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text) { messages << text; }

}  // namespace

TEST(MenuBar, ReleasedBeforeQuitItSaysTheIconWillVanish) {
    messages.clear();
    const auto previous = qInstallMessageHandler(keepMessage);
    {
        CallLog log;
        TempSettings temp;
        FakeCoordinator coordinator(log);
        MenuBarController controller(coordinator, temp.settings, fakeNeighbours(log, std::make_shared<FakeHistory>(log)),
                                     [](const QString&, double, double) { return QIcon(); });
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(messages.filter("MenuBarController destroyed before the quit — the tray icon will vanish").size(), 1) << messages.join('\n').toStdString();
}

TEST_F(MenuBarTest, OpenFolderCreatesAMissingFolder) {
    const QString folder = temp.dir.filePath("not/yet/there");
    temp.settings.setSaveDirectoryPath(folder);
    QString opened;
    // Replaces the step that would start a real file manager and keeps the path it was given. The
    // folder is several levels deep, so missing parents must be created too.
    controller.openFolderInFileManager = [&](const QString& path) { opened = path; };
    controller.openFolder();
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(opened, folder);
}

namespace {
// Discards frames and counts cancellations, so a test can tell a cancelled recording from a
// finished one. finish returns a future that is already complete, so nothing can block on it.
struct NullSink : RecordingSink {
    int cancels = 0;
    void append(const RecordedFrame&) override {}
    QFuture<QString> finish(double) override { return QtFuture::makeReadyFuture(QString()); }
    void cancel() override { ++cancels; }
};
}  // namespace

TEST_F(MenuBarTest, RecordingTurnsTheItemIntoAStopButton) {
    auto sink = std::make_shared<NullSink>();
    int ends = 0;
    RecordingSession session(Rect(0, 0, 100, 100), nullptr, RecordingSession::Config{}, sink,
                             [&](const RecordingSession::End& end) {
                                 EXPECT_EQ(end.kind, RecordingSession::End::Kind::cancelled);
                                 ++ends;
                             });
    // The session has to be in place before the signal, because the controller looks at the
    // coordinator's current state when it is told of a change.
    coordinator.session = &session;
    emit AppEvents::shared().recordingChanged();
    EXPECT_TRUE(controller.isRecordingState());
    // With no context menu attached, a click on the item serves to stop the recording instead of
    // opening the menu.
    EXPECT_EQ(controller.statusItem().contextMenu(), nullptr);
    EXPECT_EQ(controller.statusItem().toolTip(), "Stop recording");
    emit controller.statusItem().activated(QSystemTrayIcon::Trigger);
    // A session stopped before capture began ends cancelled.
    EXPECT_TRUE(session.isEnding());
    // Keeps running events until the end callback has been counted, as it may come after the click
    // has returned.
    QTRY_COMPARE(ends, 1);
    EXPECT_EQ(sink->cancels, 1);

    // Clears the pointer to the local session before announcing the change; the coordinator
    // belongs to the fixture and outlives that session.
    coordinator.session = nullptr;
    emit AppEvents::shared().recordingChanged();
    EXPECT_EQ(controller.statusItem().contextMenu(), controller.menu());
    EXPECT_EQ(controller.statusItem().toolTip(), "pelvane");
}

TEST_F(MenuBarTest, AHotkeyClosesTheMenuUnlessKeptOpen) {
    controller.menu()->popup(QPoint(20, 20));
    // The setting is read when the hot key fires, so changing it while the menu is open takes
    // effect at the next signal.
    temp.settings.setKeepMenuOpenDuringCapture(true);
    emit AppEvents::shared().hotkeyWillFire();
    EXPECT_TRUE(controller.menu()->isVisible());
    temp.settings.setKeepMenuOpenDuringCapture(false);
    emit AppEvents::shared().hotkeyWillFire();
    EXPECT_FALSE(controller.menu()->isVisible());
}
