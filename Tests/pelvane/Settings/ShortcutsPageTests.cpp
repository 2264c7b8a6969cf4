// The hotkey recorder and the Shortcuts page, driven by key events that carry real X keycodes.
#include "SettingsFixture.h"

#include "Halvor/IconTile.h"
#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "Platform/KeyTable.h"
#include "UI/Settings/HotkeyPause.h"
#include "UI/Settings/HotkeyRecorder.h"
#include "UI/Settings/ShortcutsPage.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace pelvane;
using namespace pelvane::test;
using namespace pelvane::KeyTable;

namespace {

// X keycodes (evdev + 8).
constexpr quint32 xA = 38, xT = 28, xK = 45, x2 = 11, x4 = 13, xTab = 23, xBackspace = 22, xDelete = 119,
                  xEscape = 9, xLeft = 113, xHome = 110, xKeypad1 = 87, xF5 = 71, xCapsLock = 66, xNumLock = 77;

// The X keycode and the X modifier state travel as the event's native fields, with the native
// virtual key left at 0. sendEvent delivers synchronously and straight to the target, so a test
// can check the outcome on its next line, and the window's own shortcuts are not tried first as
// they are with QTest::keyClick.
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers, quint32 scanCode, quint32 xState = 0) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, scanCode, 0, xState);
    QApplication::sendEvent(target, &event);
}

// mouseClick takes a position relative to the widget, hence a rectangle that starts at the origin
// instead of the widget's geometry in its parent.
void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QRect(QPoint(), w->size()).center()); }

// A window holding recorders, active so that clicks give focus.
struct Host {
    QWidget window;
    // Declared after window because it is built on it; members are destroyed in reverse order, so
    // the layout goes before the widget it manages.
    QVBoxLayout layout{&window};
    // Something Tab could move the focus to.
    QLineEdit* field = new QLineEdit(&window);
    int beeps = 0;

    // The window is the recorder's parent and owns it, so the returned pointer holds as long as
    // the host does. The sound is replaced by a counter that the host's recorders share.
    HotkeyRecorder* add(bool allowsBareKey, const HotkeyPause* pause = nullptr) {
        auto* recorder = new HotkeyRecorder(allowsBareKey, pause, &window);
        recorder->setFixedSize(150, 26);
        recorder->beep = [this] { ++beeps; };
        layout.addWidget(recorder);
        return recorder;
    }
    // Comes after add() in the tests: a click can only give a recorder the keyboard focus once the
    // window is shown, laid out and active.
    void show() {
        window.show();
        window.activateWindow();
        (void)QTest::qWaitForWindowActive(&window);
    }
};

// Does for a whole page what Host::show() does for single recorders. The size is set before
// showing, so the rows already have their final places when a test clicks them.
void showActive(QWidget& page) {
    page.resize(700, 1400);
    page.show();
    page.activateWindow();
    (void)QTest::qWaitForWindowActive(&page);
}

}  // namespace

// While recording, Escape is not recorded as a key: it hands the unset hotkey to onCapture once
// and gives up the focus.
TEST(HotkeyRecorder, EscapeClearsAndEndsTheRecording) {
    Host host;
    HotkeyRecorder* recorder = host.add(false);
    // 19 is the key 2, and 0x120000 is the shift flag 0x20000 plus the command flag 0x100000. The
    // command flag is shown as Ctrl, which gives Ctrl+Shift+2.
    recorder->setHotkey(Hotkey{19, 0x120000});
    std::vector<Hotkey> captured;
    recorder->onCapture = [&](const Hotkey& h) { captured.push_back(h); };
    host.show();
    EXPECT_EQ(recorder->text(), "Ctrl+Shift+2");

    click(recorder);
    ASSERT_TRUE(recorder->recording());
    EXPECT_EQ(recorder->text(), "Press shortcut…");
    press(recorder, Qt::Key_Escape, {}, xEscape);
    EXPECT_FALSE(recorder->recording());
    EXPECT_FALSE(recorder->hasFocus());
    ASSERT_EQ(captured.size(), 1u);
    // 65535 without flags is the unset hotkey. Key code 0 could not mean unset, because it is the
    // A key: Shift+A is stored as {0, shiftFlag}.
    EXPECT_EQ(captured[0], (Hotkey{65535, 0}));
    EXPECT_EQ(recorder->text(), "Click to record");
}

// A global hotkey needs a modifier, and Shift alone is enough, unless the key is a function key
// such as F5. An editor row also takes a bare key. What is refused leaves the recorder recording,
// so the user can try again at once.
TEST(HotkeyRecorder, WhatEachKeyRecords) {
    struct Case {
        const char* what;
        // Goes to Host::add() as allowsBareKey.
        bool editorRow;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 scanCode;
        // The modifier bits as X reports them: 1 for Shift, 4 for Control, 8 for Alt. Lock keys
        // have bits here too, which the Qt modifiers do not show.
        quint32 xState;
        std::optional<Hotkey> stored;  // nothing: beeps and keeps recording
        QString shown;
    };
    // Lock bits must not reach the stored value: Ctrl+K with Caps Lock and NumLock on is stored as
    // {40, commandFlag} alone. Shift+Tab comes from Qt as Key_Backtab, yet it is stored with the
    // same code 48 as Tab. Arrows and forward Delete carry functionFlag, and arrows numericPadFlag
    // as well; these flags do not count as modifiers, so the bare keys are still refused for a
    // global hotkey, and they do not appear in the text.
    const Case cases[] = {
        {"A alone, global", false, Qt::Key_A, {}, xA, 0, std::nullopt, "Press shortcut…"},
        {"Shift+A, global", false, Qt::Key_A, Qt::ShiftModifier, xA, 1, Hotkey{0, shiftFlag}, "Shift+A"},
        {"T alone, editor", true, Qt::Key_T, {}, xT, 0, Hotkey{17, 0}, "T"},
        {"Ctrl+K with Caps Lock and NumLock", false, Qt::Key_K, Qt::ControlModifier, xK,
         xControl | xLock | xMod2, Hotkey{40, commandFlag}, "Ctrl+K"},
        {"Tab, editor", true, Qt::Key_Tab, {}, xTab, 0, Hotkey{48, 0}, "Tab"},
        {"Shift+Tab, global", false, Qt::Key_Backtab, Qt::ShiftModifier, xTab, 1, Hotkey{48, shiftFlag},
         "Shift+Tab"},
        {"Delete, editor", true, Qt::Key_Backspace, {}, xBackspace, 0, Hotkey{51, 0}, "Backspace"},
        {"forward Delete alone, global", false, Qt::Key_Delete, {}, xDelete, 0, std::nullopt, "Press shortcut…"},
        {"Ctrl+forward Delete, global", false, Qt::Key_Delete, Qt::ControlModifier, xDelete, 4,
         Hotkey{117, commandFlag | functionFlag}, "Ctrl+Del"},
        {"← alone, global", false, Qt::Key_Left, {}, xLeft, 0, std::nullopt, "Press shortcut…"},
        {"Home alone, global", false, Qt::Key_Home, {}, xHome, 0, std::nullopt, "Press shortcut…"},
        {"keypad 1 alone, global", false, Qt::Key_1, Qt::KeypadModifier, xKeypad1, 0, std::nullopt,
         "Press shortcut…"},
        {"Alt+Left , global", false, Qt::Key_Left, Qt::AltModifier, xLeft, 8,
         Hotkey{123, optionFlag | functionFlag | numericPadFlag}, "Alt+Left"},
        {"F5 alone, global", false, Qt::Key_F5, {}, xF5, 0, Hotkey{96, functionFlag}, "F5"},
        {"Left alone, editor", true, Qt::Key_Left, {}, xLeft, 0, Hotkey{123, functionFlag | numericPadFlag}, "Left"},
    };
    // Each case gets its own host, so the beep count and the captured list start empty and no
    // recording carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        HotkeyRecorder* recorder = host.add(c.editorRow);
        std::vector<Hotkey> captured;
        recorder->onCapture = [&](const Hotkey& h) { captured.push_back(h); };
        QString refusal;
        QObject::connect(recorder, &HotkeyRecorder::refused, [&](const QString& r) { refusal = r; });
        host.show();
        click(recorder);
        ASSERT_TRUE(recorder->recording());
        // Modifier and lock keys pressed first only start the combination.
        press(recorder, Qt::Key_CapsLock, {}, xCapsLock);
        press(recorder, Qt::Key_NumLock, {}, xNumLock);
        press(recorder, Qt::Key_Shift, Qt::ShiftModifier, 50);
        EXPECT_TRUE(recorder->recording());
        press(recorder, c.key, c.modifiers, c.scanCode, c.xState);
        EXPECT_EQ(recorder->text(), c.shown);
        if (c.stored) {
            ASSERT_EQ(captured.size(), 1u);
            EXPECT_EQ(captured[0], *c.stored);
            EXPECT_FALSE(recorder->recording());
            // Counted over the whole case, so this also shows that the lock and modifier keys
            // pressed first made no sound.
            EXPECT_EQ(host.beeps, 0);
        } else {
            EXPECT_TRUE(captured.empty());
            EXPECT_TRUE(recorder->recording());
            // Exactly one beep, which belongs to the refused key and not to the modifiers before
            // it.
            EXPECT_EQ(host.beeps, 1);
            // The refused signal carries the explanation for the user, which has to name the keys
            // that work without a modifier.
            EXPECT_TRUE(refusal.contains("F1–F20")) << refusal.toStdString();
        }
    }
}

// Uses QTest::keyClick and not press(), because keyClick offers the key to the window's shortcuts
// before it reaches the widget. Only on that path can the action and the recorder compete for
// Ctrl+W.
TEST(HotkeyRecorder, TheWindowsOwnShortcutsAreRecordedNotRun) {
    Host host;
    int closes = 0;
    auto* close = new QAction("Close", &host.window);
    close->setShortcut(Qt::CTRL | Qt::Key_W);
    // A window shortcut fires whichever child has the focus, so a focused recorder does not hold
    // it back just by having the focus.
    close->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(close, &QAction::triggered, [&] { ++closes; });
    host.window.addAction(close);
    HotkeyRecorder* recorder = host.add(false);
    Hotkey stored;
    recorder->onCapture = [&](const Hotkey& h) { stored = h; };
    host.show();

    QTest::keyClick(recorder, Qt::Key_W, Qt::ControlModifier);  // not recording: the action runs
    EXPECT_EQ(closes, 1);
    click(recorder);
    QTest::keyClick(recorder, Qt::Key_W, Qt::ControlModifier);
    // Still the one close from before the recording: this time the key went to the recorder.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(stored, (Hotkey{13, commandFlag}));
}

// Each pause has to be matched by one resume, however the recording ends: by a captured key, by
// another recorder starting or by the recorder's deletion. A missing resume would leave the global
// hotkeys dead.
TEST(HotkeyRecorder, TheGlobalHotkeysPauseExactlyWhileItRecords) {
    int pauses = 0, resumes = 0;
    // Declared before the host, so that it outlives the recorders: they keep a pointer to it and
    // call it even while they are being destroyed.
    const HotkeyPause pause{[&] { ++pauses; }, [&] { ++resumes; }};
    Host host;
    HotkeyRecorder* first = host.add(false, &pause);
    HotkeyRecorder* second = host.add(true, &pause);
    host.show();

    click(first);
    EXPECT_EQ(std::pair(pauses, resumes), std::pair(1, 0));
    press(first, Qt::Key_A, {}, xA);  // refused: still recording, still paused
    EXPECT_EQ(std::pair(pauses, resumes), std::pair(1, 0));
    // The X state 5 is Shift (1) plus Control (4), matching the Qt modifiers.
    press(first, Qt::Key_4, Qt::ControlModifier | Qt::ShiftModifier, x4, 5);
    EXPECT_EQ(std::pair(pauses, resumes), std::pair(1, 1));

    // A second recorder ends the first without a change.
    first->setHotkey(Hotkey{19, 0x120000});
    click(first);
    click(second);
    EXPECT_FALSE(first->recording());
    EXPECT_TRUE(second->recording());
    EXPECT_EQ(first->text(), "Ctrl+Shift+2");
    // Only the difference is checked, since the hand-over from one recorder to the next may itself
    // resume and pause again. What counts is that one pause is still open for the second recorder.
    EXPECT_EQ(pauses - resumes, 1);
    // Gone while recording: the hotkeys come back.
    delete second;
    EXPECT_EQ(pauses, resumes);
}

// Covers the way in both directions: the settings fill the rows, a recording changes exactly one
// stored key, and a later change in the settings updates the row's text.
TEST(ShortcutsPage, RowsFollowTheTableAndEachRecorderWritesItsOwnKey) {
    TempSettings temp;
    ShortcutsPage page(temp.settings);
    QStringList rows;
    for (const auto& e : page.entries())
        rows << QString("%1/%2/%3/%4").arg(e.group, e.title, e.global ? "global" : "editor", e.recorder->text());
    // The order matters, as other tests pick rows by index. There are 17 rows, 11 global and 6 for
    // the editor. Four of the global ones are unset by default, which leaves seven hotkeys to
    // grab.
    EXPECT_EQ(rows, (QStringList{
        "Screenshot/Region/global/Ctrl+Shift+2", "Screenshot/Window/global/Ctrl+Alt+Shift+3",
        "Screenshot/All displays/global/Ctrl+Shift+1", "Screenshot/Text/global/Ctrl+Alt+Shift+2",
        "GIF/Record region/global/Ctrl+Alt+Shift+5", "GIF/Record window/global/Click to record",
        "GIF/Record screen/global/Click to record", "Video/Record region/global/Ctrl+Alt+Shift+6",
        "Video/Record window/global/Click to record", "Video/Record screen/global/Click to record",
        "History/Capture history/global/Ctrl+Alt+Shift+H", "Editor/Copy to clipboard/editor/Ctrl+C",
        "Editor/Save to disk/editor/Ctrl+S", "Editor/Upload/editor/Ctrl+U", "Editor/Undo/editor/Ctrl+Z", "Editor/Redo/editor/Ctrl+Shift+Z", "Editor/Text tool/editor/T"}));
    for (const auto& e : page.entries()) EXPECT_EQ(e.recorder->size(), QSize(150, 26));
    showActive(page);

    struct Write {
        HotkeyRecorder* recorder;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 scanCode;
        // The only key in the store that may change when this row records.
        QString storageKey;
    };
    const Write writes[] = {
        {page.recorder("GIF", "Record window"), Qt::Key_4, Qt::ControlModifier | Qt::AltModifier, x4,
         "settings.hotkey.gifWindow"},
        {page.recorder("Screenshot", "Region"), Qt::Key_2, Qt::ControlModifier | Qt::AltModifier, x2,
         "settings.hotkey.region"},
        {page.recorder("Editor", "Text tool"), Qt::Key_A, {}, xA, "settings.hotkey.editor"},
    };
    // The writes build on one another, as page and settings stay the same throughout. A
    // combination added here must not belong to another row by then, or the page refuses it and
    // nothing is stored.
    for (const Write& w : writes) {
        SCOPED_TRACE(w.storageKey.toStdString());
        const auto before = temp.stored();
        click(w.recorder);
        // No X state is passed, so the flags expected below have to come from the Qt modifiers.
        press(w.recorder, w.key, w.modifiers, w.scanCode);
        EXPECT_EQ(changedKeys(before, temp.stored()), QStringList{w.storageKey});
    }
    EXPECT_EQ(temp.settings.hotkeyGIFWindow(), (Hotkey{21, optionFlag | commandFlag}));
    // Key code 0 without flags is the bare A key, a valid editor shortcut and not an unset one.
    EXPECT_EQ(temp.settings.binding(EditorShortcut::text).get(), (Hotkey{0, 0}));
    // A change made elsewhere reaches the recorder.
    temp.settings.setHotkeyHistory(Hotkey::unset());
    EXPECT_EQ(page.recorder("History", "Capture history")->text(), "Click to record");
}

// The editor's rows show a plain keyboard: the keys are Ctrl, Alt and plain keys here, not ⌘.
TEST(ShortcutsPage, EditorRowsShowAKeyboard) {
    TempSettings temp;
    ShortcutsPage page(temp.settings);
    // The reference picture is drawn by the same IconTile class with the icon and colour the rows
    // should have, so no image file has to be kept up to date.
    const QImage keyboard = halvor::IconTile("keyboard.fill", halvor::Theme::Tile::gray(), 28, 13).grab().toImage();
    int rows = 0;
    for (const auto& e : page.entries()) {
        if (e.group != "Editor") continue;
        SCOPED_TRACE(e.title.toStdString());
        ++rows;
        // The recorder has to be a direct child of its SettingsRow for this lookup; findChild then
        // searches the row at any depth.
        auto* tile = qobject_cast<halvor::SettingsRow*>(e.recorder->parentWidget())->findChild<halvor::IconTile*>();
        ASSERT_TRUE(tile);
        const QImage shown = tile->grab().toImage();
        EXPECT_EQ(shown.size(), keyboard.size());
        // QImage's comparison takes the pixel format into account, so the formats are made equal
        // first and only the picture decides.
        EXPECT_EQ(shown.convertToFormat(keyboard.format()), keyboard);
    }
    // Without this count the test would pass if no row belonged to the group and the loop checked
    // nothing.
    EXPECT_EQ(rows, 6);
}

// Global and editor shortcuts share one pool: a conflict is found within each kind and between
// them, in both directions. A refusal beeps, names the row that holds the combination, stores
// nothing and keeps recording.
TEST(ShortcutsPage, ACombinationAnotherActionHasIsRefused) {
    TempSettings temp;
    ShortcutsPage page(temp.settings);
    int beeps = 0;
    for (const auto& e : page.entries()) e.recorder->beep = [&] { ++beeps; };
    showActive(page);

    struct Case {
        const char* group;
        const char* title;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 scanCode;
        QString message;
    };
    const Case cases[] = {
        // Another global hotkey.
        {"Screenshot", "Text", Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier, x2,
         "Ctrl+Shift+2 is already the shortcut for “Region” (Screenshot)."},
        // A global grab would take an editor shortcut from the editor itself.
        {"Video", "Record screen", Qt::Key_C, Qt::ControlModifier, 54,
         "Ctrl+C is already the shortcut for “Copy to clipboard” (Editor)."},
        {"Editor", "Undo", Qt::Key_2, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, x2,
         "Ctrl+Alt+Shift+2 is already the shortcut for “Text” (Screenshot)."},
        {"Editor", "Upload", Qt::Key_T, {}, xT, "T is already the shortcut for “Text tool” (Editor)."},
    };
    // A refused recorder is left recording at the end of each pass; the click on the next case's
    // recorder ends it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        HotkeyRecorder* recorder = page.recorder(c.group, c.title);
        const auto before = temp.stored();
        const int beepsBefore = beeps;
        click(recorder);
        press(recorder, c.key, c.modifiers, c.scanCode);
        EXPECT_TRUE(recorder->recording());
        EXPECT_EQ(beeps, beepsBefore + 1);
        EXPECT_TRUE(changedKeys(before, temp.stored()).isEmpty());
        // recorder() returns only the recorder, so the entry with its message label is looked up
        // by that pointer.
        const auto& entry = *std::find_if(page.entries().begin(), page.entries().end(),
                                          [recorder](const auto& e) { return e.recorder == recorder; });
        EXPECT_TRUE(entry.message->isVisible());
        // Only the start is compared, which leaves the page free to add advice after the sentence.
        EXPECT_TRUE(entry.message->text().startsWith(c.message)) << entry.message->text().toStdString();
        // The loop variable is a reference into the array, so comparing addresses picks out the
        // second case, and one picture is saved.
        if (&c == &cases[1]) saveArtifact(&page, "shortcuts-refused.png");
    }
    // The row's own combination again is no conflict; starting another recording clears the message.
    HotkeyRecorder* region = page.recorder("Screenshot", "Region");
    // The Upload recorder from the last case is still recording here, with its message showing.
    click(region);
    for (const auto& e : page.entries()) EXPECT_FALSE(e.message->isVisible());
    // Region still has its default Ctrl+Shift+2, because the refused attempts changed nothing.
    press(region, Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier, x2);
    EXPECT_FALSE(region->recording());
    EXPECT_EQ(temp.settings.hotkeyRegion(), (Hotkey{19, 0x120000}));
    // Unset rows never conflict with each other.
    click(page.recorder("GIF", "Record screen"));
    press(page.recorder("GIF", "Record screen"), Qt::Key_Escape, {}, xEscape);
    // Three other rows hold the same unset value at this point: GIF's Record window and Video's
    // Record window and Record screen.
    EXPECT_TRUE(temp.settings.hotkeyGIFScreen().isUnset());
}

// The reset has to reach the settings, the global rows and the editor rows alike, so one or more
// of each are changed first.
TEST(ShortcutsPage, ResetShowsEveryDefault) {
    TempSettings temp;
    temp.settings.setHotkeyRegion(Hotkey{0, commandFlag});
    // This one is unset by default, so the reset has to clear it and not just swap one combination
    // for another.
    temp.settings.setHotkeyVideoScreen(Hotkey{1, commandFlag});
    // The stored control flag is shown as Meta, while the stored command flag is shown as Ctrl:
    // {6, controlFlag} reads Meta+Z.
    temp.settings.binding(EditorShortcut::undo).set(Hotkey{6, controlFlag});
    // Built after the changes, so the first texts show that the page reads the current settings
    // and not the defaults.
    ShortcutsPage page(temp.settings);
    EXPECT_EQ(page.recorder("Screenshot", "Region")->text(), "Ctrl+A");
    EXPECT_EQ(page.recorder("Editor", "Undo")->text(), "Meta+Z");
    // The button is found through its named container; click() runs the reset before it returns,
    // so the texts can be read right away.
    page.findChild<QWidget*>("resetShortcuts")->findChild<QPushButton*>()->click();
    QStringList shown;
    for (const auto& e : page.entries()) shown << e.recorder->text();
    EXPECT_EQ(shown, (QStringList{"Ctrl+Shift+2", "Ctrl+Alt+Shift+3", "Ctrl+Shift+1", "Ctrl+Alt+Shift+2",
                                  "Ctrl+Alt+Shift+5", "Click to record", "Click to record", "Ctrl+Alt+Shift+6",
                                  "Click to record", "Click to record", "Ctrl+Alt+Shift+H", "Ctrl+C", "Ctrl+S", "Ctrl+U",
                                  "Ctrl+Z", "Ctrl+Shift+Z", "T"}));
    EXPECT_EQ(temp.settings.hotkeyRegion(), (Hotkey{19, 0x120000}));
    // Compares the whole set of editor shortcuts, not just the Undo that was changed.
    EXPECT_EQ(temp.settings.editorShortcuts(), defaultEditorShortcuts());
}

// A failed write does not undo the edit: the new hotkey stays in effect in memory and the row
// tells the user that it was not saved.
TEST(ShortcutsPage, AnEditThatCouldNotBeSavedSaysSo) {
    TempSettings temp;
    ShortcutsPage page(temp.settings);
    showActive(page);
    // The file's place is taken by a folder: every write fails from now on.
    ASSERT_TRUE(QFile::remove(temp.store.filePath()) || !QFile::exists(temp.store.filePath()));
    ASSERT_TRUE(QDir().mkpath(temp.store.filePath()));
    HotkeyRecorder* text = page.recorder("Screenshot", "Text");
    click(text);
    press(text, Qt::Key_5, Qt::ControlModifier | Qt::ShiftModifier, 14);
    // Index 3 is the fourth Screenshot row, Text; the next line stops the test if the table's
    // order has changed.
    const auto& entry = page.entries()[3];
    ASSERT_EQ(entry.recorder, text);
    EXPECT_TRUE(entry.message->isVisible());
    EXPECT_TRUE(entry.message->text().startsWith("The shortcut couldn't be saved")) << entry.message->text().toStdString();
    EXPECT_EQ(temp.settings.hotkeyText(), (Hotkey{23, 0x120000})) << "it still works until quit";
    // Also a second failed edit in a row is told (the store's own notice comes once).
    click(page.recorder("Editor", "Undo"));
    // Starting to record in one row clears the message of another.
    EXPECT_FALSE(entry.message->isVisible());
    press(page.recorder("Editor", "Undo"), Qt::Key_Y, Qt::ControlModifier, 29);
    // Undo is at index 14: the 11 global rows take 0 to 10, then come Copy to clipboard, Save to
    // disk and Upload at 11 to 13.
    EXPECT_TRUE(page.entries()[14].message->isVisible());
    QDir(temp.store.filePath()).removeRecursively();
}

// Saves a picture of the page in each colour scheme for a person to look at. The test itself only
// checks that a picture was made.
TEST(ShortcutsPage, Pictures) {
    for (auto scheme : {halvor::Appearance::Scheme::light, halvor::Appearance::Scheme::dark}) {
        // Comes before the page, so that the page is both built and destroyed while the guard is
        // in place.
        SchemeGuard guard(scheme);
        TempSettings temp;
        ShortcutsPage page(temp.settings);
        showActive(page);
        // Leaves one row recording, so the picture shows that state next to the idle rows.
        click(page.recorder("Screenshot", "Window"));
        const QString suffix = scheme == halvor::Appearance::Scheme::dark ? "dark" : "light";
        const QImage image = saveArtifact(&page, "shortcuts-recording-" + suffix + ".png");
        EXPECT_FALSE(image.isNull());
    }
}
