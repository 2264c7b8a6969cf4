#pragma once

#include "Models/SettingsEnums.h"
#include "UI/Settings/SettingsPageBody.h"

namespace halvor {
class RowDivider;
class SettingsRow;
}  // namespace halvor

namespace pelvane {

// How area captures are annotated and delayed, and how window captures are framed.
class ScreenshotsPage : public SettingsPageBody {
    Q_OBJECT
public:
    explicit ScreenshotsPage(AppSettings& settings, QWidget* parent = nullptr);

    static QString editHint(EditMode mode);

    halvor::SettingsRow* colourRow() const { return colourRow_; }
    halvor::RowDivider* colourDivider() const { return colourDivider_; }

private:
    halvor::SettingsRow* colourRow_;
    halvor::RowDivider* colourDivider_;
};

}  // namespace pelvane
