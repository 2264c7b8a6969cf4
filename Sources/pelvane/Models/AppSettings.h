#pragma once

#include "Models/SettingsEnums.h"
#include "Models/Hotkey.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <QString>
#include <functional>

namespace pelvane {

class UserDefaults;

// Every keyed setting: type, property, capitalised property, store key, stored form, default.
// Forms: Text, Colour and Path (texts of bounded length), LenientFlag, Boolean, Integer, Number, Raw (enum raw
// string), HotkeyData (JSON data).
#define PELVANE_KEYED_SETTINGS(X)                                                                                  \
    X(QString, saveDirectoryPath, SaveDirectoryPath, "settings.saveDirectory", Path, defaultSaveDirectory())      \
    X(QString, defaultColorHex, DefaultColorHex, "settings.defaultColor", Colour, QStringLiteral("#FF3B30"))        \
    X(SaveFormat, saveFormat, SaveFormat, "settings.saveFormat", Raw, SaveFormat::png)                            \
    X(double, strokeWidth, StrokeWidth, "settings.editor.strokeWidth", Number, 3.0)                               \
    X(double, toolbarOpacity, ToolbarOpacity, "settings.toolbar.opacity", Number, 0.85)                           \
    X(double, toolbarCornerRadius, ToolbarCornerRadius, "settings.toolbar.cornerRadius", Number, 10.0)            \
    X(QString, toolbarBgColorHex, ToolbarBgColorHex, "settings.toolbar.bgColor", Colour, QStringLiteral("glass"))   \
    X(QString, toolbarIconColorHex, ToolbarIconColorHex, "settings.toolbar.iconColor", Colour, QStringLiteral("auto")) \
    X(QString, accentColorHex, AccentColorHex, "settings.accentColorHex", Colour, QStringLiteral("#EBEBEB"))        \
    X(QString, overlayColorHex, OverlayColorHex, "settings.overlay.color", Colour, QStringLiteral("#000000"))       \
    X(double, overlayOpacity, OverlayOpacity, "settings.overlay.opacity", Number, 0.45)                           \
    X(EditMode, editMode, EditMode, "settings.capture.editMode", Raw, EditMode::onScreen)                         \
    X(int64_t, captureDelaySeconds, CaptureDelaySeconds, "settings.capture.delaySeconds", Integer, 5)             \
    X(bool, keepMenuOpenDuringCapture, KeepMenuOpenDuringCapture, "settings.capture.keepMenuOpen", LenientFlag, false) \
    X(int64_t, gifFrameRate, GifFrameRate, "settings.gif.fps", Integer, 15)                                       \
    X(bool, gifRetina, GifRetina, "settings.gif.retina", LenientFlag, false)                                      \
    X(bool, gifShowsCursor, GifShowsCursor, "settings.gif.cursor", Boolean, true)                                 \
    X(int64_t, gifMaxSeconds, GifMaxSeconds, "settings.gif.maxSeconds", Integer, 30)                              \
    X(bool, gifCountdown, GifCountdown, "settings.gif.countdown", Boolean, true)                                  \
    X(bool, gifShowsClicks, GifShowsClicks, "settings.gif.clicks", LenientFlag, false)                            \
    X(RecordingAction, gifAfterRecording, GifAfterRecording, "settings.gif.after", Raw, RecordingAction::copy)    \
    X(int64_t, videoFrameRate, VideoFrameRate, "settings.video.fps", Integer, 60)                                 \
    X(bool, videoRetina, VideoRetina, "settings.video.retina", Boolean, true)                                     \
    X(bool, videoCompatible, VideoCompatible, "settings.video.h264", LenientFlag, false)                          \
    X(bool, videoShowsCursor, VideoShowsCursor, "settings.video.cursor", Boolean, true)                           \
    X(bool, videoCountdown, VideoCountdown, "settings.video.countdown", Boolean, true)                            \
    X(int64_t, videoMaxMinutes, VideoMaxMinutes, "settings.video.maxMinutes", Integer, 10)                        \
    X(bool, videoSystemAudio, VideoSystemAudio, "settings.video.systemAudio", LenientFlag, false)                 \
    X(bool, videoMicrophone, VideoMicrophone, "settings.video.microphone", LenientFlag, false)                    \
    X(bool, videoShowsClicks, VideoShowsClicks, "settings.video.clicks", Boolean, true)                           \
    X(RecordingAction, videoAfterRecording, VideoAfterRecording, "settings.video.after", Raw, RecordingAction::save) \
    X(bool, keepHistory, KeepHistory, "settings.history.keep", Boolean, true)                                     \
    X(bool, saveCopies, SaveCopies, "settings.history.saveCopies", Boolean, true)                                 \
    X(HistoryEdge, historyEdge, HistoryEdge, "settings.history.edge", Raw, HistoryEdge::right)                    \
    X(HistoryRetention, historyRetention, HistoryRetention, "settings.history.retention", Raw, HistoryRetention::week) \
    X(bool, hideDesktopIcons, HideDesktopIcons, "settings.capture.hideDesktopIcons", Boolean, true)               \
    X(bool, windowTransparent, WindowTransparent, "settings.window.transparent", LenientFlag, false)              \
    X(double, windowPadding, WindowPadding, "settings.window.padding", Number, 48.0)                              \
    X(QString, windowBackgroundHex, WindowBackgroundHex, "settings.window.color", Colour, QStringLiteral("#FFFFFF")) \
    X(bool, windowShadow, WindowShadow, "settings.window.shadow", Boolean, true)                                  \
    X(bool, notificationSound, NotificationSound, "settings.notification.sound", Boolean, false)                  \
    X(bool, shutterSound, ShutterSound, "settings.capture.shutterSound", Boolean, true)                           \
    X(Hotkey, hotkeyRegion, HotkeyRegion, "settings.hotkey.region", HotkeyData, (Hotkey{19, 0x120000}))           \
    X(Hotkey, hotkeyAllDisplays, HotkeyAllDisplays, "settings.hotkey.allDisplays", HotkeyData, (Hotkey{18, 0x120000})) \
    X(Hotkey, hotkeyText, HotkeyText, "settings.hotkey.text", HotkeyData, (Hotkey{19, 0x1A0000}))                 \
    X(Hotkey, hotkeyWindow, HotkeyWindow, "settings.hotkey.window", HotkeyData, (Hotkey{20, 0x1A0000}))           \
    X(Hotkey, hotkeyVideo, HotkeyVideo, "settings.hotkey.video", HotkeyData, (Hotkey{22, 0x1A0000}))              \
    X(Hotkey, hotkeyGIF, HotkeyGIF, "settings.hotkey.gif", HotkeyData, (Hotkey{23, 0x1A0000}))                    \
    X(Hotkey, hotkeyGIFWindow, HotkeyGIFWindow, "settings.hotkey.gifWindow", HotkeyData, Hotkey::unset())         \
    X(Hotkey, hotkeyGIFScreen, HotkeyGIFScreen, "settings.hotkey.gifScreen", HotkeyData, Hotkey::unset())         \
    X(Hotkey, hotkeyVideoWindow, HotkeyVideoWindow, "settings.hotkey.videoWindow", HotkeyData, Hotkey::unset())   \
    X(Hotkey, hotkeyVideoScreen, HotkeyVideoScreen, "settings.hotkey.videoScreen", HotkeyData, Hotkey::unset())   \
    X(Hotkey, hotkeyHistory, HotkeyHistory, "settings.hotkey.history", HotkeyData, (Hotkey{4, 0x1A0000}))         \
    X(CloudProvider, cloudProvider, CloudProvider, "settings.cloud.provider", Raw, CloudProvider::none)           \
    X(QString, cloudAccountID, CloudAccountID, "settings.cloud.accountID", Text, QString())                       \
    X(QString, cloudEndpoint, CloudEndpoint, "settings.cloud.endpoint", Text, QString())                          \
    X(QString, cloudRegion, CloudRegion, "settings.cloud.region", Text, QString())                                \
    X(QString, cloudBucket, CloudBucket, "settings.cloud.bucket", Text, QString())                                \
    X(QString, cloudKeyPrefix, CloudKeyPrefix, "settings.cloud.keyPrefix", Text, QString())                       \
    X(QString, cloudPublicBaseURL, CloudPublicBaseURL, "settings.cloud.publicBaseURL", Text, QString())

#define PELVANE_SETTING_KEY_CASE(Type, name, Name, key, form, def) name,

// Names every setting for the one change signal.
enum class SettingKey {
    PELVANE_KEYED_SETTINGS(PELVANE_SETTING_KEY_CASE)
    launchAtLogin,
    editorShortcuts,
    cloudAccessKeyID,
    cloudSecretAccessKey,
};

// A two-way binding on one value.
template <typename T>
struct Binding {
    std::function<T()> get;
    std::function<void(const T&)> set;
};

// The one settings model. Every assignment, also of an equal value, emits willChange, stores the value,
// writes it through to the store and emits changed(key). Nothing is clamped or validated: consumers guard.
// A change written into the store's file from outside is taken in as it lands, with the same signals for each
// setting it changed.
class AppSettings : public QObject {
    Q_OBJECT
public:
    static constexpr const char* bookmarkKey = "settings.saveDirectoryBookmark";
    static constexpr const char* legacyApiKey = "settings.cloud.apiKey";

    // The application's instance over the standard store, created on first use.
    static AppSettings& shared();

    // Reads every setting from `store`; `autostartFile` is the login item's desktop entry.
    AppSettings(UserDefaults& store, QString autostartFile, QObject* parent = nullptr);

    UserDefaults& store() const { return store_; }

#define PELVANE_SETTING_ACCESSORS(Type, name, Name, key, form, def) \
    const Type& name() const { return name##_; }                   \
    void set##Name(const Type& value);
#ifndef Q_MOC_RUN  // moc does not expand the table
    PELVANE_KEYED_SETTINGS(PELVANE_SETTING_ACCESSORS)
#endif
#undef PELVANE_SETTING_ACCESSORS

    bool launchAtLogin() const { return launchAtLogin_; }
    void setLaunchAtLogin(bool value);
    const EditorShortcutMap& editorShortcuts() const { return editorShortcuts_; }
    void setEditorShortcuts(const EditorShortcutMap& value);
    const QString& cloudAccessKeyID() const { return cloudAccessKeyID_; }
    void setCloudAccessKeyID(const QString& value);
    const QString& cloudSecretAccessKey() const { return cloudSecretAccessKey_; }
    void setCloudSecretAccessKey(const QString& value);

    bool cloudCredentialsLoaded() const { return cloudCredentialsLoaded_; }
    bool cloudCredentialsDenied() const { return cloudCredentialsDenied_; }
    // Loads the upload keys at most once per process; false only when the legacy secret store refused.
    bool loadCloudCredentials();
    // Where a failed write of the upload keys is told (title, body of a notice); told once until a write
    // succeeds again.
    using ProblemHandler = std::function<void(const QString& title, const QString& body)>;
    void setProblemHandler(ProblemHandler handler) { problemHandler_ = std::move(handler); }

    struct SaveDirectoryAccess {
        QString path;
        std::function<void()> stop;
    };
    // The save folder to use now; call `stop` once when done with it.
    SaveDirectoryAccess accessSaveDirectory();
    // The folder the user chose: keeps its bookmark and its path.
    void setSaveDirectory(const QString& path);

    Binding<Hotkey> binding(EditorShortcut shortcut);
    void resetShortcuts();
    void resetAppearance();

    // The eleven global hotkeys, in the order the reset assigns them.
    std::vector<Hotkey> globalHotkeys() const;

    static QString defaultSaveDirectory();
#define PELVANE_SETTING_DEFAULT(Type, name, Name, key, form, def) \
    static Type default##Name() { return def; }
#ifndef Q_MOC_RUN  // moc does not expand the table
    PELVANE_KEYED_SETTINGS(PELVANE_SETTING_DEFAULT)
#endif
#undef PELVANE_SETTING_DEFAULT

signals:
    void willChange();
    void changed(pelvane::SettingKey key);
    // Once per assignment of any global hotkey, before the value is stored: connect queued.
    void hotkeysChanged();

private:
    void watchStoreFile();
    void takeInOutsideChanges();
    void applyLaunchAtLogin();
    void persistCloudCredentials();

    UserDefaults& store_;
    QString autostartFile_;

#define PELVANE_SETTING_FIELD(Type, name, Name, key, form, def) Type name##_;
#ifndef Q_MOC_RUN  // moc does not expand the table
    PELVANE_KEYED_SETTINGS(PELVANE_SETTING_FIELD)
#endif
#undef PELVANE_SETTING_FIELD

    bool launchAtLogin_ = false;
    EditorShortcutMap editorShortcuts_;
    QString cloudAccessKeyID_;
    QString cloudSecretAccessKey_;
    bool cloudCredentialsLoaded_ = false;
    bool cloudCredentialsDenied_ = false;
    bool cloudCredentialsWriteFailing_ = false;
    ProblemHandler problemHandler_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* outsideChange_ = nullptr;
};

}  // namespace pelvane
