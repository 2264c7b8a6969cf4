/*
 * Tests typed settings over a JSON file, together with the autostart entry and the colour format
 * they rely on. UserDefaults holds the raw values of the file; AppSettings reads them through the
 * rules of each type, falls back to defaults, and writes assignments back while emitting signals.
 * The usual order is to seed the file, then build the store, then the settings on top of it, since
 * the store must outlive the settings that refer to it. A second store on the same path stands for
 * a restart or shows what reached the disk.
 */
#include "Models/AppSettings.h"
#include "Models/Color.h"
#include "Platform/LoginItem.h"
#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvane;

namespace {

// Each test gets a temporary directory, so neither the settings file nor the autostart entry of
// the person running the tests is touched.
class AppSettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString storePath() const { return dir.filePath("settings.json"); }
    QString autostart() const { return dir.filePath("autostart/pelvane.desktop"); }

    // The file is closed when f goes out of scope, so the text is on disk before a store opens it.
    // A failing ASSERT leaves just this helper, not the calling test.
    void seed(const QByteArray& json) {
        QFile f(storePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
    // JSON has no type for bytes, so the store keeps them as an object with a single "$data"
    // member in base64. Hotkeys and the editor shortcut map are stored in this form.
    static QByteArray data(const QByteArray& json) { return R"({"$data": ")" + json.toBase64() + R"("})"; }
};

}  // namespace

TEST_F(AppSettingsTest, AFreshStoreGivesEveryDefaultAndWritesNothing) {
    // Seeds nothing but the legacy key, which has to be removed while the settings are set up.
    seed(R"({"settings.cloud.apiKey": "old"})");
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    EXPECT_EQ(s.saveDirectoryPath(), QDir(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation))
                                         .filePath("Screenshots"));
    EXPECT_EQ(s.defaultColorHex(), "#FF3B30");
    EXPECT_EQ(s.saveFormat(), SaveFormat::png);
    EXPECT_EQ(s.strokeWidth(), 3.0);
    EXPECT_EQ(s.toolbarBgColorHex(), "glass");
    EXPECT_EQ(s.editMode(), EditMode::onScreen);
    EXPECT_EQ(s.captureDelaySeconds(), 5);
    EXPECT_EQ(s.gifFrameRate(), 15);
    EXPECT_EQ(s.videoFrameRate(), 60);
    EXPECT_EQ(s.gifAfterRecording(), RecordingAction::copy);
    EXPECT_EQ(s.videoAfterRecording(), RecordingAction::save);
    EXPECT_EQ(s.historyEdge(), HistoryEdge::right);
    EXPECT_EQ(s.historyRetention(), HistoryRetention::week);
    EXPECT_EQ(s.windowPadding(), 48.0);
    EXPECT_TRUE(s.videoRetina());
    EXPECT_FALSE(s.gifRetina());
    EXPECT_FALSE(s.launchAtLogin());
    EXPECT_EQ(s.hotkeyRegion(), (Hotkey{19, 0x120000}));
    EXPECT_TRUE(s.hotkeyGIFWindow().isUnset());
    EXPECT_EQ(s.editorShortcuts(), defaultEditorShortcuts());
    EXPECT_EQ(s.cloudProvider(), CloudProvider::none);
    EXPECT_TRUE(s.cloudAccessKeyID().isEmpty());
    EXPECT_TRUE(store.keys().isEmpty());  // defaults are not written; the legacy key is gone

    // Reads the file afresh, to show that the legacy key is gone from the disk and not just from
    // memory.
    UserDefaults reread(storePath());
    EXPECT_FALSE(reread.contains("settings.cloud.apiKey"));
}

// Each setting here holds a value of a doubtful type or range. One that cannot be read falls back
// by itself and doesn't disturb its neighbours. Flags, booleans, integers and numbers convert by
// different rules, so the same kind of text can count for one setting and not for another.
TEST_F(AppSettingsTest, StoredFormsFallBackToTheirDefaults) {
    seed("{"
         R"("settings.capture.keepMenuOpen": 1,)"              // lenient flag: the number 1 is true
         R"("settings.gif.retina": "yes",)"                    // lenient flag: a text beginning with y is true
         R"("settings.gif.cursor": "false",)"                  // boolean: a text does not convert
         R"("settings.video.cursor": 0,)"                      // boolean: a number converts
         R"("settings.gif.fps": "30",)"                        // integer: a text is not a number
         R"("settings.video.fps": 24.0,)"                      // integer: an integral double converts
         R"("settings.gif.maxSeconds": 2.5,)"                  // integer: a fraction does not
         R"("settings.capture.delaySeconds": -7,)"             // never clamped
         R"("settings.window.padding": "12",)"                 // number: a text is not a number
         R"("settings.overlay.opacity": 7,)"                   // number: an integer converts, unclamped
         R"("settings.capture.editMode": "AfterCapture",)"     // raw: case matters
         R"("settings.history.retention": "year",)"
         R"("settings.history.edge": "bottom",)"
         R"("settings.saveFormat": "heic",)"
         R"("settings.defaultColor": 5,)"                      // text: a number is not a text
         R"("settings.hotkey.region": )" + data(R"({"keyCode":70000,"modifierFlagsRaw":0})") + ","
         R"("settings.hotkey.text": )" + data(R"({"keyCode":4,"modifierFlagsRaw":0})") + ","
         R"("settings.hotkey.window": "not data")"
         "}");
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    EXPECT_TRUE(s.keepMenuOpenDuringCapture());
    EXPECT_TRUE(s.gifRetina());
    // The text "false" does not convert, so the default, true, applies; compare gifRetina, where
    // the text "yes" is accepted.
    EXPECT_TRUE(s.gifShowsCursor());
    EXPECT_FALSE(s.videoShowsCursor());
    EXPECT_EQ(s.gifFrameRate(), 15);
    EXPECT_EQ(s.videoFrameRate(), 24);
    EXPECT_EQ(s.gifMaxSeconds(), 30);
    EXPECT_EQ(s.captureDelaySeconds(), -7);
    EXPECT_EQ(s.windowPadding(), 48.0);
    EXPECT_EQ(s.overlayOpacity(), 7.0);
    EXPECT_EQ(s.editMode(), EditMode::onScreen);
    EXPECT_EQ(s.historyRetention(), HistoryRetention::week);
    EXPECT_EQ(s.historyEdge(), HistoryEdge::right);
    // "heic" is a known format and is read, while "year" and "bottom" name no known value and fall
    // back.
    EXPECT_EQ(s.saveFormat(), SaveFormat::heic);
    EXPECT_EQ(s.defaultColorHex(), "#FF3B30");
    // The key code 70000 makes the whole hotkey unreadable, while the text hotkey below, with the
    // same modifiers and code 4, is read. The window hotkey holds a plain text instead of a
    // "$data" object and falls back too.
    EXPECT_EQ(s.hotkeyRegion(), AppSettings::defaultHotkeyRegion());
    EXPECT_EQ(s.hotkeyText(), (Hotkey{4, 0}));
    EXPECT_EQ(s.hotkeyWindow(), AppSettings::defaultHotkeyWindow());
    // A value that did not read stays in the store until its setting is assigned.
    EXPECT_EQ(store.string("settings.history.retention"), QString("year"));
}

TEST_F(AppSettingsTest, EditorShortcutMap) {
    const QByteArray extra = R"({"copy":{"keyCode":9,"modifierFlagsRaw":0},"paste":{"keyCode":1,"modifierFlagsRaw":0}})";
    const QByteArray bad = R"({"copy":{"keyCode":9,"modifierFlagsRaw":0},"save":{"keyCode":"x","modifierFlagsRaw":0}})";
    {
        seed("{\"settings.hotkey.editor\": " + data(extra) + "}");
        UserDefaults store(storePath());
        AppSettings s(store, autostart());
        // The expected map starts from the defaults because stored entries are laid over them; a
        // shortcut missing from the file keeps its default.
        EditorShortcutMap expected = defaultEditorShortcuts();
        expected[EditorShortcut::copy] = Hotkey{9, 0};
        EXPECT_EQ(s.editorShortcuts(), expected);  // unknown member dropped, missing ones filled
    }
    {
        seed("{\"settings.hotkey.editor\": " + data(bad) + "}");
        UserDefaults store(storePath());
        AppSettings s(store, autostart());
        EXPECT_EQ(s.editorShortcuts(), defaultEditorShortcuts());  // one bad member discards the map

        // Setting one shortcut writes the whole map, so the unreadable stored value is replaced by
        // six complete entries.
        s.binding(EditorShortcut::undo).set(Hotkey{7, 0});
        const QJsonObject written = QJsonDocument::fromJson(*store.data("settings.hotkey.editor")).object();
        EXPECT_EQ(written.size(), 6);
        EXPECT_EQ(Hotkey::fromJson(written["undo"]), (Hotkey{7, 0}));
        EXPECT_EQ(s.binding(EditorShortcut::undo).get(), (Hotkey{7, 0}));
    }
}

TEST_F(AppSettingsTest, WriteThroughAndHotkeySignals) {
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    QSignalSpy hotkeys(&s, &AppSettings::hotkeysChanged);
    // The first argument of this signal tells which setting changed; here just the counts matter.
    QSignalSpy changed(&s, &AppSettings::changed);
    QSignalSpy willChange(&s, &AppSettings::willChange);

    s.setHotkeyRegion(s.hotkeyRegion());  // an equal value still writes and emits
    EXPECT_EQ(hotkeys.count(), 1);
    EXPECT_TRUE(store.contains("settings.hotkey.region"));
    s.setGifFrameRate(s.gifFrameRate());
    // The frame rate equals its default and is written all the same: an assignment stores its
    // value even when nothing differs.
    EXPECT_EQ(store.integer("settings.gif.fps"), 15);
    EXPECT_EQ(hotkeys.count(), 1);

    hotkeys.clear();
    s.resetShortcuts();
    // A reset reports its hotkeys one by one, so a listener that registers hotkeys again on this
    // signal does so 11 times.
    EXPECT_EQ(hotkeys.count(), 11);
    hotkeys.clear();
    s.setEditorShortcuts(defaultEditorShortcuts());
    // The editor's shortcuts are not announced through hotkeysChanged; a listener that needs them
    // has to use changed.
    EXPECT_EQ(hotkeys.count(), 0);
    // Each willChange must be matched by a changed. Comparing the totals covers the assignments
    // and the reset above without counting them by hand.
    EXPECT_EQ(willChange.count(), changed.count());
}

TEST_F(AppSettingsTest, ResetAppearanceTouchesExactlyItsNineKeys) {
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    s.setStrokeWidth(9);
    s.setSaveFormat(SaveFormat::jpeg);
    // Without this the key would already be in "before" and drop out of the difference below, so a
    // reset that failed to write the stroke width would go unnoticed.
    store.remove("settings.editor.strokeWidth");
    const QStringList before = store.keys();
    s.resetAppearance();
    QStringList added = store.keys();
    // What remains are the keys the reset itself wrote. The save format was stored earlier and is
    // subtracted here.
    for (const QString& k : before) added.removeAll(k);
    // Sorted so that the comparison doesn't depend on the order in which keys() lists them.
    added.sort();
    EXPECT_EQ(added, (QStringList{"settings.accentColorHex", "settings.defaultColor", "settings.editor.strokeWidth",
                                  "settings.overlay.color", "settings.overlay.opacity", "settings.toolbar.bgColor",
                                  "settings.toolbar.cornerRadius", "settings.toolbar.iconColor",
                                  "settings.toolbar.opacity"}));
    EXPECT_EQ(s.strokeWidth(), 3.0);
    // The save format is not part of the appearance and must survive the reset.
    EXPECT_EQ(s.saveFormat(), SaveFormat::jpeg);
}

TEST_F(AppSettingsTest, ARestartReadsEveryChangedValueBack) {
    {
        // The block destroys this first pair before the file is read again. There is no flush()
        // here, so the values must be on disk by the time the store is gone.
        UserDefaults store(storePath());
        AppSettings s(store, autostart());
        s.setSaveDirectoryPath("/tmp/shots here");
        s.setStrokeWidth(7.5);
        s.setEditMode(EditMode::afterCapture);
        s.setCaptureDelaySeconds(10);
        s.setGifRetina(true);
        s.setVideoShowsClicks(false);
        s.setHistoryRetention(HistoryRetention::forever);
        s.setHistoryEdge(HistoryEdge::top);
        s.setHotkeyGIFScreen(Hotkey{3, 0x40000});
        s.setCloudBucket("shots");
        // The key code 0xFFFF stands for "no hotkey". It has to come back as unset instead of
        // being taken for a missing entry and filled with the default.
        s.binding(EditorShortcut::text).set(Hotkey{0xFFFF, 0});
    }
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    EXPECT_EQ(s.saveDirectoryPath(), "/tmp/shots here");
    EXPECT_EQ(s.strokeWidth(), 7.5);
    EXPECT_EQ(s.editMode(), EditMode::afterCapture);
    EXPECT_EQ(s.captureDelaySeconds(), 10);
    EXPECT_TRUE(s.gifRetina());
    EXPECT_FALSE(s.videoShowsClicks());
    EXPECT_EQ(s.historyRetention(), HistoryRetention::forever);
    EXPECT_EQ(s.historyEdge(), HistoryEdge::top);
    EXPECT_EQ(s.hotkeyGIFScreen(), (Hotkey{3, 0x40000}));
    EXPECT_EQ(s.cloudBucket(), "shots");
    EXPECT_TRUE(s.editorShortcuts().at(EditorShortcut::text).isUnset());
}

// The save folder is stored twice, as a plain path and as a bookmark. The bookmark counts just
// while it belongs to the current path and its folder exists; otherwise the plain path is used.
TEST_F(AppSettingsTest, SaveFolderBookmark) {
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    const QString chosen = dir.filePath("chosen");
    QDir().mkpath(chosen);
    EXPECT_EQ(s.accessSaveDirectory().path, s.saveDirectoryPath());  // no bookmark

    // This setter stores the path and the bookmark together, whereas setSaveDirectoryPath below
    // changes the path and leaves the bookmark alone.
    s.setSaveDirectory(chosen);
    EXPECT_EQ(s.saveDirectoryPath(), chosen);
    // The bookmark is simply the path in UTF-8.
    EXPECT_EQ(store.data(AppSettings::bookmarkKey), chosen.toUtf8());
    auto access = s.accessSaveDirectory();
    EXPECT_EQ(access.path, chosen);
    access.stop();

    s.setSaveDirectoryPath(dir.filePath("other"));  // bookmark of another folder: the plain path
    EXPECT_EQ(s.accessSaveDirectory().path, dir.filePath("other"));

    // Going back to the first folder makes the old bookmark match again, so the next step tests a
    // folder that has vanished and not a mismatch.
    s.setSaveDirectoryPath(chosen);
    QDir(chosen).removeRecursively();  // a bookmark that no longer resolves is left in place
    EXPECT_EQ(s.accessSaveDirectory().path, chosen);
    EXPECT_TRUE(store.contains(AppSettings::bookmarkKey));
}

TEST_F(AppSettingsTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    s.setLaunchAtLogin(true);
    ASSERT_TRUE(QFile::exists(autostart()));
    EXPECT_TRUE(LoginItem(autostart()).isEnabled());
    // A second settings object on the same store also reports true, although no such key is
    // stored, as the last check of this test shows: the autostart entry itself is the record.
    EXPECT_TRUE(AppSettings(store, autostart()).launchAtLogin());
    s.setLaunchAtLogin(false);
    EXPECT_FALSE(QFile::exists(autostart()));
    EXPECT_FALSE(store.contains("settings.launchAtLogin"));
}

// A path is quoted when it holds a character that needs it, such as a space. A percent sign is
// doubled because a single one starts a field code. Quotes and dollar signs are escaped with a
// backslash, and that backslash is doubled once more for the string value: a"b becomes a\"b and
// then a\\"b.
TEST(LoginItem, ExecValueIsQuotedByTheDesktopEntryRules) {
    struct Case { const char* path; const char* exec; };
    const Case cases[] = {
        {"/usr/bin/pelvane", "/usr/bin/pelvane"},
        {"/opt/my apps/pelvane", R"("/opt/my apps/pelvane")"},
        {"/opt/100%/pelvane", "/opt/100%%/pelvane"},
        {R"(/opt/a"b$c/pelvane)", R"("/opt/a\\"b\\$c/pelvane")"},
    };
    for (const Case& c : cases) EXPECT_EQ(LoginItem::execValue(c.path), c.exec) << c.path;
}

// An entry counts as enabled unless one of two keys switches it off: Hidden=true or
// X-GNOME-Autostart-enabled=false. The first text has neither and is enabled.
TEST(LoginItem, HiddenOrDisabledEntriesAreNotEnabled) {
    QTemporaryDir dir;
    const QString path = dir.filePath("pelvane.desktop");
    for (const auto& [text, enabled] : std::vector<std::pair<QByteArray, bool>>{
             {"[Desktop Entry]\nExec=x\n", true},
             {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
             {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        // Closing writes out the buffered text before LoginItem reads the same path.
        f.close();
        EXPECT_EQ(LoginItem(path).isEnabled(), enabled) << text.constData();
    }
    EXPECT_FALSE(LoginItem(dir.filePath("absent.desktop")).isEnabled());
}

// Surrounding white space, the "#" and the case of the digits don't matter, but there must be
// exactly six hex digits. "+12345" has six characters and would pass a parser that accepts a sign.
// "glass" is a valid toolbar setting but not a colour.
TEST(Color, HexRoundTrip) {
    struct Case { const char* text; std::optional<Rgb> color; };
    const Case cases[] = {
        {"ff3b30", Rgb{1.0, 59 / 255.0, 48 / 255.0}}, {" #FF3B30\n", Rgb{1.0, 59 / 255.0, 48 / 255.0}},
        {"#FFF", std::nullopt}, {"#FF3B30AA", std::nullopt}, {"12345G", std::nullopt}, {"", std::nullopt},
        {"+12345", std::nullopt}, {"glass", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Rgb::fromHex(c.text), c.color) << c.text;
    EXPECT_EQ((Rgb{1, 0, 0}.hexString()), "#FF0000");
    // 0.5 · 255 = 127.5 is rounded up to 128, which is 80 in hex.
    EXPECT_EQ((Rgb{0.5, 0.5, 0.5}.hexString()), "#808080");
    EXPECT_EQ(Rgb::fromHex("#12ABef")->hexString(), "#12ABEF");
}

TEST_F(AppSettingsTest, AnEditMadeOutsideIsShownAndSurvivesTheNextChange) {
    seed(R"({"settings.gif.fps": 15, "settings.history.edge": "right", "settings.capture.shutterSound": true})");
    UserDefaults store(storePath());
    AppSettings s(store, autostart());
    QSignalSpy changed(&s, &AppSettings::changed);
    QSignalSpy hotkeys(&s, &AppSettings::hotkeysChanged);
    // Written by hand while the program runs, replacing the file as editors do.
    QFile edit(storePath() + ".new");
    ASSERT_TRUE(edit.open(QIODevice::WriteOnly));
    edit.write(R"({"settings.gif.fps": 30, "settings.history.edge": "left", "settings.capture.shutterSound": true,
                   "settings.hotkey.region": {"$data": ")" +
               Hotkey{20, 0x120000}.toJsonData().toBase64() + R"("}})");
    edit.close();
    // QFile::rename does not overwrite an existing file, so the old one is removed first. For a
    // moment there is no settings file, and the running settings must get past that gap.
    ASSERT_TRUE(QFile::remove(storePath()) && QFile::rename(storePath() + ".new", storePath()));
    // The wait runs the event loop, through which the changed file is noticed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.gifFrameRate() == 30; }, 10000));
    EXPECT_EQ(s.historyEdge(), HistoryEdge::left);
    EXPECT_EQ(s.hotkeyRegion(), (Hotkey{20, 0x120000}));
    QList<SettingKey> keys;
    for (const auto& signal : changed) keys << signal[0].value<SettingKey>();
    // Three settings differ and are reported once each. The shutter sound is in the new file with
    // its old value, so it causes no signal.
    EXPECT_EQ(keys, (QList<SettingKey>{SettingKey::gifFrameRate, SettingKey::historyEdge, SettingKey::hotkeyRegion}));
    EXPECT_EQ(hotkeys.count(), 1);

    // Changing an unrelated setting rewrites the file. The frame rate and the edge must keep the
    // values edited from outside, not the 15 and "right" the program started with.
    s.setShutterSound(false);
    store.flush();
    UserDefaults reread(storePath());
    EXPECT_EQ(reread.integer("settings.gif.fps"), 30);
    EXPECT_EQ(reread.string("settings.history.edge"), QString("left"));
    EXPECT_EQ(reread.convertedBool("settings.capture.shutterSound"), false);
}

TEST_F(AppSettingsTest, ATextLongerThanItsKindCanBeReadsAsTheDefaultAndStaysUntilAssigned) {
    // 12 MiB of letters, far beyond what a colour, a path or an address can need.
    const QByteArray huge(12 * 1024 * 1024, 'a');
    // The last two rows are long but still accepted: 64 characters for a colour and 4096 for a
    // path, each counted with its leading character.
    const struct {
        const char* key;
        QByteArray value;
        bool reads;
    } cases[] = {
        {"settings.window.color", "#" + huge, false},
        {"settings.saveDirectory", "/" + huge, false},
        {"settings.cloud.endpoint", "https://" + huge, false},
        {"settings.window.color", "#" + QByteArray(63, 'a'), true},
        {"settings.saveDirectory", "/" + QByteArray(4095, 'a'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        seed("{\"" + QByteArray(c.key) + "\": \"" + c.value + "\"}");
        UserDefaults store(storePath());
        AppSettings s(store, autostart());
        // QByteArray on the right makes this a comparison of the text; two plain char pointers
        // would be compared by address.
        const QString read = c.key == QByteArray("settings.window.color") ? s.windowBackgroundHex()
                             : c.key == QByteArray("settings.saveDirectory") ? s.saveDirectoryPath()
                                                                               : s.cloudEndpoint();
        EXPECT_EQ(read == QString::fromLatin1(c.value), c.reads);
        // The assignment makes the store write its file, which gives an oversized value the chance
        // to be lost or cut short.
        s.setShutterSound(false);
        store.flush();
        // The stored text must still have its full length, even where the setting reads as its
        // default. The values are plain ASCII, so characters and bytes count the same.
        EXPECT_EQ(UserDefaults(storePath()).string(c.key)->size(), c.value.size());
    }
}
