#pragma once

#include "UI/Settings/SettingsPageBody.h"

namespace halvor {
class SettingsRow;
}

namespace pelvane {

class ToolbarPreview;

// How the capture tools look: the editor's pen, the selection overlay and the capture toolbar, with a
// preview of the toolbar.
class AppearancePage : public SettingsPageBody {
    Q_OBJECT
public:
    explicit AppearancePage(AppSettings& settings, QWidget* parent = nullptr);

    // 3 → "3pt": truncated toward zero.
    static QString points(double value);
    // 0.45 → "45%": rounded half away from zero.
    static QString percent(double value);

    halvor::SettingsRow* opacityRow() const { return opacityRow_; }
    ToolbarPreview* preview() const { return preview_; }

private:
    halvor::SettingsRow* opacityRow_;
    ToolbarPreview* preview_;
};

}  // namespace pelvane
