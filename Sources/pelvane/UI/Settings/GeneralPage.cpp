/*
 * Builds a settings page of three groups in one constructor. Each control gets a binding that
 * reads and writes the shared settings, is placed in a row, and is refreshed by a callback handed
 * to onChange(), so the page keeps no copy of a value itself. A control added here needs all three
 * steps; without the refresh it would go on showing an old value after a change made elsewhere.
 */
#include "UI/Settings/GeneralPage.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "UI/Settings/SettingsControls.h"

namespace pelvane {

namespace Tile = halvor::Theme::Tile;
using halvor::SettingsGroup;
using halvor::SettingsRow;

GeneralPage::GeneralPage(AppSettings& settings, FolderPopUp::FolderChooser chooser, QWidget* parent)
    : SettingsPageBody(settings, parent) {
    auto* startup = new SettingsGroup("Startup", this);
    // Both lambdas hold the settings by reference, so the settings must outlive this control.
    auto* login = toggle("Open at login", Binding<bool>{[&settings] { return settings.launchAtLogin(); },
                                                       [&settings](bool on) { settings.setLaunchAtLogin(on); }});
    startup->addRow(new SettingsRow("power", Tile::green(), "Open at login", QString("Starts pelvane when you log in."),
                                    login));
    onChange([login] { login->refresh(); });
    addGroup(startup);

    auto* saving = new SettingsGroup("Saving", this);
    // An empty chooser is passed on as it is; FolderPopUp then falls back to its own file dialog.
    auto* folder = new FolderPopUp(settings, std::move(chooser));
    saving->addRow(new SettingsRow("folder.fill", Tile::blue(), "Save to", std::nullopt, folder));
    onChange([folder] { folder->refresh(); });
    auto* format = menuPicker<SaveFormat>("Format", PELVANE_SETTING_BINDING(settings, SaveFormat, saveFormat, SaveFormat),
                                          {{SaveFormat::png, "PNG"}, {SaveFormat::jpeg, "JPEG"}, {SaveFormat::heic, "HEIC"}});
    saving->addRow(new SettingsRow("photo.fill", Tile::purple(), "Format", std::nullopt, format));
    onChange([format] { format->refresh(); });
    addGroup(saving);

    auto* sounds = new SettingsGroup("Sounds", this);
    auto* shutter = toggle("Shutter sound", PELVANE_SETTING_BINDING(settings, bool, shutterSound, ShutterSound));
    sounds->addRow(new SettingsRow("camera.shutter.button.fill", Tile::gray(), "Shutter sound", std::nullopt, shutter));
    auto* notification =
        toggle("Notification sound", PELVANE_SETTING_BINDING(settings, bool, notificationSound, NotificationSound));
    sounds->addRow(new SettingsRow("bell.fill", Tile::red(), "Notification sound",
                                   QString("How notices look, and Do Not Disturb, are in your desktop's notification settings."),
                                   notification));
    // The pointers are captured by value because the constructor's locals are gone when the
    // callback runs.
    onChange([shutter, notification] {
        shutter->refresh();
        notification->refresh();
    });
    addGroup(sounds);
}

}  // namespace pelvane
