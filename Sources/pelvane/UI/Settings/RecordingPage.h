#pragma once

#include "Platform/MicrophoneAccess.h"
#include "UI/Settings/SettingsPageBody.h"

#include <cstdint>

namespace halvor {
class RowDivider;
class SettingsRow;
}  // namespace halvor

namespace pelvane {

// Every option of GIF and video recordings.
class RecordingPage : public SettingsPageBody {
    Q_OBJECT
public:
    explicit RecordingPage(AppSettings& settings, MicrophoneAccess& microphone = MicrophoneAccess::shared(),
                           QWidget* parent = nullptr);

    static QString frameRateLabel(int64_t framesPerSecond);
    static QString secondsLabel(int64_t seconds);
    static QString minutesLabel(int64_t minutes);

    // Shown, with the divider above it, once the microphone turns out to be recordable.
    halvor::SettingsRow* microphoneRow() const { return microphoneRow_; }
    halvor::RowDivider* microphoneDivider() const { return microphoneDivider_; }

private:
    void setMicrophone(bool on);

    MicrophoneAccess& microphone_;
    halvor::SettingsRow* microphoneRow_;
    halvor::RowDivider* microphoneDivider_;
};

}  // namespace pelvane
