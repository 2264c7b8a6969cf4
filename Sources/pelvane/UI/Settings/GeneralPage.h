/*
 * Declares a settings page that its constructor builds in full; it holds no fields of its own.
 */
#pragma once

#include "UI/Settings/FolderPopUp.h"
#include "UI/Settings/SettingsPageBody.h"

namespace pelvane {

// Startup, saving and sounds.
class GeneralPage : public SettingsPageBody {
    Q_OBJECT
public:
    explicit GeneralPage(AppSettings& settings, FolderPopUp::FolderChooser chooser = {}, QWidget* parent = nullptr);
};

}  // namespace pelvane
