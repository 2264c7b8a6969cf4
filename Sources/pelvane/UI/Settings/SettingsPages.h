#pragma once

#include "Models/SettingsTab.h"

#include <QWidget>

namespace pelvane {

class AppSettings;
class SettingsRouter;
struct HotkeyPause;

// What a settings page is built from.
struct SettingsPageContext {
    AppSettings& settings;
    SettingsRouter& router;
    // How a shortcut recorder keeps the global hotkeys from taking its keys; may be null.
    const HotkeyPause* hotkeyPause = nullptr;
};

// The one place a page's content is chosen: a new widget for the page, built afresh on every call.
QWidget* makeSettingsPage(SettingsTab tab, const SettingsPageContext& context);

}  // namespace pelvane
