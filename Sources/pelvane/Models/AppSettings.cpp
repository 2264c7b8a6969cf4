/*
 * Loads the settings from the store into fields at construction; getters then answer from the
 * fields, and setters update field and store together. The keyed table is expanded three times,
 * for the first read, for outside changes and for the setters, so key, stored form and default of
 * a setting come from one row. The small form structs turn stored values into typed ones and
 * mostly fall back to the row's default when a value is missing or unreadable. A file watcher and
 * a short timer bring outside edits back through the same forms. Login start, editor shortcuts and
 * the upload keys lie outside the table and have their own code.
 */
#include "Models/AppSettings.h"

#include "HalvorUpdates/FeedUpdateEngine.h"
#include "Platform/AppPaths.h"
#include "Platform/Log.h"
#include "Platform/LoginItem.h"
#include "Platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace pelvane {

namespace {

constexpr const char* editorShortcutsKey = "settings.hotkey.editor";

// How each stored form reads and writes.
// A text longer than its kind can be (a colour is a few characters, a path a few thousand) does not read:
// every view of it would otherwise pay for its length.
template <qsizetype maxLength>
struct BoundedText {
    // The limit counts UTF-16 units and includes its end: a Colour of 64 units reads, one of 65
    // gives the default. The stored text itself is left alone.
    static QString read(const UserDefaults& s, const QString& key, const QString& def) {
        const auto text = s.string(key);
        return text && text->size() <= maxLength ? *text : def;
    }
    static void write(UserDefaults& s, const QString& key, const QString& v) { s.setString(key, v); }
};
using Text = BoundedText<16 * 1024>;
using Colour = BoundedText<64>;
using Path = BoundedText<4096>;
// The row's default is ignored here, and each row using this form has the default false. A setting
// that should start as true needs Boolean instead.
struct LenientFlag {
    static bool read(const UserDefaults& s, const QString& key, bool) { return s.boolLenient(key); }
    static void write(UserDefaults& s, const QString& key, bool v) { s.setBool(key, v); }
};
struct Boolean {
    static bool read(const UserDefaults& s, const QString& key, bool def) { return s.convertedBool(key).value_or(def); }
    static void write(UserDefaults& s, const QString& key, bool v) { s.setBool(key, v); }
};
struct Integer {
    static int64_t read(const UserDefaults& s, const QString& key, int64_t def) { return s.integer(key).value_or(def); }
    static void write(UserDefaults& s, const QString& key, int64_t v) { s.setInteger(key, v); }
};
struct Number {
    static double read(const UserDefaults& s, const QString& key, double def) { return s.number(key).value_or(def); }
    static void write(UserDefaults& s, const QString& key, double v) { s.setDouble(key, v); }
};
// Falls back to the default twice over: when there is no text, and when the text names no case of
// the enum. The enum type is deduced from the default.
struct Raw {
    template <typename E>
    static E read(const UserDefaults& s, const QString& key, E def) {
        const auto text = s.string(key);
        if (!text) return def;
        return fromRaw<E>(*text).value_or(def);
    }
    template <typename E>
    static void write(UserDefaults& s, const QString& key, E v) { s.setString(key, rawValue(v)); }
};
struct HotkeyData {
    static Hotkey read(const UserDefaults& s, const QString& key, const Hotkey& def) {
        const auto data = s.data(key);
        if (!data) return def;
        return Hotkey::fromJsonData(*data).value_or(def);
    }
    static void write(UserDefaults& s, const QString& key, const Hotkey& v) { s.setData(key, v.toJsonData()); }
};

// Lets the macros below decide at compile time whether a setting also emits hotkeysChanged. A
// global hotkey stored under another form would not send that signal.
template <typename Form>
constexpr bool isHotkeyForm = std::is_same_v<Form, HotkeyData>;

// Takes the stored shortcuts whole or not at all, then fills the gaps, so the result has an entry
// for each editor shortcut. With two good entries and one that is no hotkey, all three are dropped
// and the defaults apply.
EditorShortcutMap readEditorShortcuts(const UserDefaults& store) {
    EditorShortcutMap map;
    if (const auto data = store.data(editorShortcutsKey)) {
        const QJsonDocument doc = QJsonDocument::fromJson(*data);
        if (doc.isObject()) {
            const QJsonObject object = doc.object();
            bool allHotkeys = true;
            EditorShortcutMap read;
            for (auto it = object.begin(); it != object.end(); ++it) {
                const auto hotkey = Hotkey::fromJson(it.value());
                if (!hotkey) {
                    allHotkeys = false;
                    break;
                }
                // A name that matches no shortcut is skipped, but only after its value has parsed:
                // an unknown name with an unreadable value still rejects the whole object.
                if (const auto shortcut = fromRaw<EditorShortcut>(it.key())) read[*shortcut] = *hotkey;
            }
            if (allHotkeys) map = read;
        }
    }
    for (EditorShortcut s : allCases<EditorShortcut>())
        if (!map.count(s)) map[s] = defaultHotkey(s);
    return map;
}

const Log& launchLog() {
    static const Log instance = appLog("LaunchAtLogin");
    return instance;
}

}  // namespace

// Without a pictures folder the temporary folder itself is used, with no Screenshots folder below
// it. Nothing is created here.
QString AppSettings::defaultSaveDirectory() {
    const QString pictures = AppPaths::picturesFolder();
    if (pictures.isEmpty()) return QDir::tempPath();
    return QDir(pictures).filePath("Screenshots");
}

// Not deleted at exit, so code running late in shutdown can still read settings. The object
// belongs to the thread of the first call, and that thread's event loop has to run for the watcher
// and the timer to work.
AppSettings& AppSettings::shared() {
    static AppSettings* instance = new AppSettings(UserDefaults::standard(), AppPaths::autostartFile());
    return *instance;
}

AppSettings::AppSettings(UserDefaults& store, QString autostartFile, QObject* parent)
    : QObject(parent), store_(store), autostartFile_(std::move(autostartFile)) {
// Fills the fields directly and not through the setters, so loading sends no signals and writes
// nothing back. The row for saveFormat becomes saveFormat_ = Raw::read(store_,
// "settings.saveFormat", defaultSaveFormat()).
#define PELVANE_SETTING_READ(Type, name, Name, key, form, def) name##_ = form::read(store_, QStringLiteral(key), default##Name());
    PELVANE_KEYED_SETTINGS(PELVANE_SETTING_READ)
#undef PELVANE_SETTING_READ
    editorShortcuts_ = readEditorShortcuts(store_);
    // Taken from the login item itself; there is no stored key that could disagree with it.
    launchAtLogin_ = LoginItem(autostartFile_).isEnabled();
    store_.remove(legacyApiKey);
    watchStoreFile();
}

void AppSettings::watchStoreFile() {
    // The folder is watched too: a file replaced by renaming (as editors and this store do) ends a watch on it.
    watcher_ = new QFileSystemWatcher(this);
    outsideChange_ = new QTimer(this);
    outsideChange_->setSingleShot(true);
    outsideChange_->setInterval(50);  // an editor's write often lands in several steps
    // Safe to repeat, as it adds only what is not yet watched. A file that does not exist can't be
    // watched, so until it appears the watch on its folder has to report it.
    const auto rewatch = [this] {
        const QString file = store_.filePath();
        const QString folder = QFileInfo(file).absolutePath();
        if (!watcher_->directories().contains(folder)) watcher_->addPath(folder);
        if (!watcher_->files().contains(file) && QFileInfo::exists(file)) watcher_->addPath(file);
    };
    rewatch();
    // Watches again before reading, so that a write landing during or after the read is still
    // reported.
    connect(outsideChange_, &QTimer::timeout, this, [this, rewatch] {
        rewatch();
        takeInOutsideChanges();
    });
    // Starting a running timer sets it back to its full interval, so a burst gives one read:
    // events at 0, 20 and 40 ms lead to a single read at about 90 ms.
    connect(watcher_, &QFileSystemWatcher::fileChanged, outsideChange_, qOverload<>(&QTimer::start));
    connect(watcher_, &QFileSystemWatcher::directoryChanged, outsideChange_, qOverload<>(&QTimer::start));
}

// Ends without a signal when the store reports no changed keys. A reported key whose value reads
// equal to the field is passed over as well.
void AppSettings::takeInOutsideChanges() {
    const QStringList keys = store_.refresh();
    if (keys.isEmpty()) return;
// Sets the field directly, since the setter would write the value back into the file just read.
// The value goes through the same form as at start: with gifFrameRate_ at 24 and its key gone from
// the file, Integer gives 15 and the change is announced.
#define PELVANE_SETTING_TAKE_IN(Type, name, Name, key, form, def)                            \
    if (keys.contains(QStringLiteral(key))) {                                                 \
        Type value = form::read(store_, QStringLiteral(key), default##Name());               \
        if (!(value == name##_)) {                                                            \
            emit willChange();                                                                \
            if constexpr (isHotkeyForm<form>) emit hotkeysChanged();                          \
            name##_ = std::move(value);                                                       \
            emit changed(SettingKey::name);                                                   \
        }                                                                                     \
    }
    // Settings are taken in one by one in table order. When several changed together, a slot on
    // changed() sees the earlier ones new and the later ones still old.
    PELVANE_KEYED_SETTINGS(PELVANE_SETTING_TAKE_IN)
#undef PELVANE_SETTING_TAKE_IN
    if (keys.contains(editorShortcutsKey)) {
        // Maps compare by content, so a file that only reorders or reformats the object raises no
        // signal.
        EditorShortcutMap map = readEditorShortcuts(store_);
        if (map != editorShortcuts_) {
            emit willChange();
            editorShortcuts_ = std::move(map);
            emit changed(SettingKey::editorShortcuts);
        }
    }
}

// The field is set and the store written before changed() goes out, so its slots find both new;
// slots on willChange still read the old value. The row for videoFrameRate becomes
// setVideoFrameRate, which writes through Integer and emits changed(SettingKey::videoFrameRate).
#define PELVANE_SETTING_SETTER(Type, name, Name, key, form, def) \
    void AppSettings::set##Name(const Type& value) {             \
        emit willChange();                                        \
        if constexpr (isHotkeyForm<form>) emit hotkeysChanged();  \
        name##_ = value;                                          \
        form::write(store_, QStringLiteral(key), value);          \
        emit changed(SettingKey::name);                           \
    }
PELVANE_KEYED_SETTINGS(PELVANE_SETTING_SETTER)
#undef PELVANE_SETTING_SETTER

void AppSettings::setLaunchAtLogin(bool value) {
    emit willChange();
    launchAtLogin_ = value;
    // Reads launchAtLogin_, so the field has to be set first.
    applyLaunchAtLogin();
    emit changed(SettingKey::launchAtLogin);
}

// Compares the wanted state with the login item's present one and acts only on a difference, so an
// entry that is already enabled is not registered again. A failure goes to the log and is not
// reported to the caller.
void AppSettings::applyLaunchAtLogin() {
    LoginItem item(autostartFile_);
    const bool enabled = item.isEnabled();
    if (launchAtLogin_ == enabled) return;
    QString error;
    // An installed copy starts through `current`, so login keeps opening the newest version.
    const bool ok = launchAtLogin_ ? item.registerItem(halvor::FeedUpdateEngine::launcherFor(QCoreApplication::applicationFilePath()), &error)
                                   : item.unregisterItem(&error);
    if (!ok) launchLog().error("launchAtLogin toggle failed: %s", qPrintable(error));
}

// Stores the map as one JSON object keyed by raw shortcut names. Entries absent from the given map
// are not stored, and the next read fills them with defaults. hotkeysChanged stays silent, since
// it concerns the global hotkeys only.
void AppSettings::setEditorShortcuts(const EditorShortcutMap& value) {
    emit willChange();
    editorShortcuts_ = value;
    QJsonObject object;
    for (const auto& [shortcut, hotkey] : editorShortcuts_) object.insert(rawValue(shortcut), hotkey.toJson());
    store_.setData(editorShortcutsKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
    emit changed(SettingKey::editorShortcuts);
}

void AppSettings::setCloudAccessKeyID(const QString& value) {
    emit willChange();
    cloudAccessKeyID_ = value;
    // Takes no argument and works from the object's fields, so the new value must be in place
    // before this call.
    persistCloudCredentials();
    emit changed(SettingKey::cloudAccessKeyID);
}

void AppSettings::setCloudSecretAccessKey(const QString& value) {
    emit willChange();
    cloudSecretAccessKey_ = value;
    persistCloudCredentials();
    emit changed(SettingKey::cloudSecretAccessKey);
}

// Gives an absolute path, or an empty one when the setting is empty, which the caller has to
// handle. A stored "shots/today" becomes shots/today below the home folder. The stop function does
// nothing on any path, but it is always set and can be called.
AppSettings::SaveDirectoryAccess AppSettings::accessSaveDirectory() {
    const auto noop = [] {};
    // A relative path (only a hand-edited settings file holds one) is taken from the home folder, never
    // from wherever pelvane was started, so every saved file has one absolute place.
    const QString path = saveDirectoryPath_.isEmpty() || QDir::isAbsolutePath(saveDirectoryPath_)
                             ? saveDirectoryPath_
                             : QDir::cleanPath(QDir::home().filePath(saveDirectoryPath_));
    const auto bookmark = store_.data(bookmarkKey);
    if (!bookmark) return {path, noop};
    // A bookmark is the folder's path; it resolves while that folder exists and is never stale.
    const QString resolved = QString::fromUtf8(*bookmark);
    if (resolved.isEmpty() || !QFileInfo(resolved).isDir()) return {path, noop};
    // An exact text comparison. When the path setting was changed on its own, by hand in the file
    // for instance, the older bookmark no longer matches and the setting wins.
    if (resolved != saveDirectoryPath_) return {path, noop};
    return {resolved, noop};
}

// The bookmark is stored before the path, because setting the path emits changed(): a slot that
// calls accessSaveDirectory() then finds the two in agreement. An empty path drops the bookmark.
void AppSettings::setSaveDirectory(const QString& path) {
    if (path.isEmpty()) store_.remove(bookmarkKey);
    else store_.setData(bookmarkKey, path.toUtf8());
    setSaveDirectoryPath(path);
}

// Both functions hold a plain pointer to this object, so the binding must not outlive it.
Binding<Hotkey> AppSettings::binding(EditorShortcut shortcut) {
    return Binding<Hotkey>{
        [this, shortcut] {
            // A map given to setEditorShortcuts may lack this shortcut, hence the fallback to its
            // default.
            const auto it = editorShortcuts_.find(shortcut);
            return it != editorShortcuts_.end() ? it->second : defaultHotkey(shortcut);
        },
        [this, shortcut](const Hotkey& hotkey) {
            // Changes a copy and passes the whole map on, so one edited shortcut stores all
            // entries and sends one pair of signals.
            EditorShortcutMap map = editorShortcuts_;
            map[shortcut] = hotkey;
            setEditorShortcuts(map);
        }};
}

// Each setter stores and signals by itself: twelve willChange and eleven hotkeysChanged. A
// directly connected slot sees a half-reset set, while a queued one on this thread runs after the
// last assignment. A new global hotkey has to be added here and in globalHotkeys().
void AppSettings::resetShortcuts() {
    setHotkeyRegion(defaultHotkeyRegion());
    setHotkeyAllDisplays(defaultHotkeyAllDisplays());
    setHotkeyText(defaultHotkeyText());
    setHotkeyWindow(defaultHotkeyWindow());
    setHotkeyHistory(defaultHotkeyHistory());
    setHotkeyGIF(defaultHotkeyGIF());
    setHotkeyVideo(defaultHotkeyVideo());
    setHotkeyGIFWindow(defaultHotkeyGIFWindow());
    setHotkeyGIFScreen(defaultHotkeyGIFScreen());
    setHotkeyVideoWindow(defaultHotkeyVideoWindow());
    setHotkeyVideoScreen(defaultHotkeyVideoScreen());
    setEditorShortcuts(defaultEditorShortcuts());
}

// Writes the defaults as explicit values and does not remove the keys, so a later change to a
// default in the table won't reach a store that was reset.
void AppSettings::resetAppearance() {
    setDefaultColorHex(defaultDefaultColorHex());
    setAccentColorHex(defaultAccentColorHex());
    setOverlayColorHex(defaultOverlayColorHex());
    setOverlayOpacity(defaultOverlayOpacity());
    setToolbarBgColorHex(defaultToolbarBgColorHex());
    setToolbarIconColorHex(defaultToolbarIconColorHex());
    setToolbarOpacity(defaultToolbarOpacity());
    setToolbarCornerRadius(defaultToolbarCornerRadius());
    setStrokeWidth(defaultStrokeWidth());
}

// Hotkeys left at Hotkey::unset() are included, so each position keeps its meaning: index 5 is the
// GIF hotkey whether or not it is set.
std::vector<Hotkey> AppSettings::globalHotkeys() const {
    return {hotkeyRegion_,   hotkeyAllDisplays_, hotkeyText_,      hotkeyWindow_,      hotkeyHistory_,    hotkeyGIF_,
            hotkeyVideo_,    hotkeyGIFWindow_,   hotkeyGIFScreen_, hotkeyVideoWindow_, hotkeyVideoScreen_};
}

}  // namespace pelvane
