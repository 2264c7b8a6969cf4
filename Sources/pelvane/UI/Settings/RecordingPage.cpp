/*
 * Builds the GIF and video recording options as two groups of rows, and decides whether the
 * microphone row is offered. Two local helpers collect each menu and switch as it is created, so
 * one onChange() callback can refresh them all. Most controls write to the settings directly; the
 * microphone switch goes through setMicrophone(), which asks for access and takes the setting back
 * if that is refused. Access is also asked for once at the end of the constructor, and the answer
 * reveals the hidden row. Both answers may come late, so the callbacks hold guarded pointers.
 */
#include "UI/Settings/RecordingPage.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "UI/Settings/SettingsControls.h"

#include <QPointer>

namespace pelvane {

namespace Tile = halvor::Theme::Tile;
using halvor::SettingsGroup;
using halvor::SettingsRow;

namespace {

// Shared by both "When it stops" menus, so GIF and video offer the same choices in the same order.
std::vector<std::pair<RecordingAction, QString>> afterOptions() {
    return {{RecordingAction::copy, "Copy and save"}, {RecordingAction::save, "Save"}, {RecordingAction::trim, "Trim first"}};
}

// Pairs each value with its label and keeps the order given: {10, 15} with frameRateLabel becomes
// 10 "10 fps", 15 "15 fps".
template <typename Label>
std::vector<std::pair<int64_t, QString>> labelled(std::initializer_list<int64_t> values, Label label) {
    std::vector<std::pair<int64_t, QString>> options;
    for (int64_t value : values) options.emplace_back(value, label(value));
    return options;
}

}  // namespace

QString RecordingPage::frameRateLabel(int64_t framesPerSecond) { return QString::number(framesPerSecond) + " fps"; }

// Switches to minutes from 60 up: 30 gives "30 seconds", 60 "1 minute", 120 "2 minutes". The
// division drops any remainder, so values above 60 have to be whole minutes.
QString RecordingPage::secondsLabel(int64_t seconds) {
    if (seconds < 60) return QString::number(seconds) + " seconds";
    return QString::number(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
}

// Only 1 takes the singular: 1 gives "1 minute", 5 gives "5 minutes".
QString RecordingPage::minutesLabel(int64_t minutes) {
    return QString::number(minutes) + (minutes == 1 ? " minute" : " minutes");
}

RecordingPage::RecordingPage(AppSettings& settings, MicrophoneAccess& microphone, QWidget* parent)
    : SettingsPageBody(settings, parent), microphone_(microphone) {
    // These lists live only as long as the constructor; the refresh callback below takes its own
    // copies.
    std::vector<MenuPicker*> menus;
    std::vector<SettingToggle*> switches;
    // Returns the picker it notes down, so the call can wrap a control in the middle of a row
    // expression. A control created without menu() or flag() would miss the refresh.
    auto menu = [&menus](MenuPicker* picker) {
        menus.push_back(picker);
        return picker;
    };
    auto flag = [&switches](SettingToggle* control) {
        switches.push_back(control);
        return control;
    };

    auto* gif = new SettingsGroup("GIF", this);
    // GIF stores frame delays in whole hundredths of a second; 50 fps is a delay of 2.
    gif->addRow(new SettingsRow(
        "speedometer", Tile::red(), "Frame rate",
        QString("Smoother at a higher rate, but the GIF is larger. 50 fps is the most GIFs play at."),
        menu(menuPicker<int64_t>("Frame rate", PELVANE_SETTING_BINDING(settings, int64_t, gifFrameRate, GifFrameRate),
                                 labelled({10, 15, 24, 30, 50}, frameRateLabel)))));
    // Pixels grow with the square of the density: at a density of 2, a 400 by 300 area is recorded
    // as 800 by 600, four times as many.
    gif->addRow(new SettingsRow("square.resize", Tile::purple(), "Full pixel density",
                                QString("Records at the screen's full pixel density: sharper on high-density "
                                        "screens, but about four times larger."),
                                flag(toggle("Full pixel density",
                                            PELVANE_SETTING_BINDING(settings, bool, gifRetina, GifRetina)))));
    gif->addRow(new SettingsRow(
        "cursorarrow", Tile::gray(), "Show the pointer", std::nullopt,
        flag(toggle("Show the pointer", PELVANE_SETTING_BINDING(settings, bool, gifShowsCursor, GifShowsCursor)))));
    gif->addRow(new SettingsRow(
        "cursorarrow.click", Tile::blue(), "Show clicks", QString("A ring at each click, in the GIF."),
        flag(toggle("GIF show clicks", PELVANE_SETTING_BINDING(settings, bool, gifShowsClicks, GifShowsClicks)))));
    gif->addRow(new SettingsRow(
        "timer", Tile::orange(), "Countdown", QString("3 seconds before recording starts."),
        flag(toggle("Countdown", PELVANE_SETTING_BINDING(settings, bool, gifCountdown, GifCountdown)))));
    gif->addRow(new SettingsRow(
        "hourglass", Tile::blue(), "Longest recording", QString("The recording stops by itself after this."),
        menu(menuPicker<int64_t>("Longest recording",
                                 PELVANE_SETTING_BINDING(settings, int64_t, gifMaxSeconds, GifMaxSeconds),
                                 labelled({10, 30, 60, 120}, secondsLabel)))));
    gif->addRow(new SettingsRow(
        "doc.on.doc.fill", Tile::teal(), "When it stops",
        QString("The GIF is always saved in your save folder, so it's in the history."),
        menu(menuPicker<RecordingAction>(
            "When it stops", PELVANE_SETTING_BINDING(settings, RecordingAction, gifAfterRecording, GifAfterRecording),
            afterOptions()))));
    addGroup(gif);

    auto* video = new SettingsGroup("Video", this);
    // Row titles repeat those of the GIF group, but the names given to the controls differ, as in
    // "Frame rate" and "Video frame rate", so that the two sets can be told apart.
    video->addRow(new SettingsRow(
        "speedometer", Tile::red(), "Frame rate", std::nullopt,
        menu(menuPicker<int64_t>("Video frame rate",
                                 PELVANE_SETTING_BINDING(settings, int64_t, videoFrameRate, VideoFrameRate),
                                 labelled({24, 30, 60}, frameRateLabel)))));
    video->addRow(new SettingsRow(
        "square.resize", Tile::purple(), "Full pixel density",
        QString("Records at the screen's full pixel density, sharp on high-density screens. Off: smaller files."),
        flag(toggle("Video full pixel density", PELVANE_SETTING_BINDING(settings, bool, videoRetina, VideoRetina)))));
    // The setting behind this menu is a bool, not a codec: false stands for HEVC and true for
    // H.264.
    video->addRow(new SettingsRow(
        "film", Tile::blue(), "Format",
        QString("HEVC (H.265) makes smaller files. H.264 plays on older devices and in every app, but files are "
                "larger and at most 4K."),
        menu(menuPicker<bool>("Video format", PELVANE_SETTING_BINDING(settings, bool, videoCompatible, VideoCompatible),
                              {{false, "HEVC (H.265)"}, {true, "H.264"}}))));
    // The recorder takes the monitor of the default output as it is: nothing of ours is left out.
    video->addRow(new SettingsRow(
        "speaker.wave.2.fill", Tile::green(), "Record system audio",
        QString("The sound your computer plays, pelvane's own sounds included."),
        flag(toggle("Record system audio",
                    PELVANE_SETTING_BINDING(settings, bool, videoSystemAudio, VideoSystemAudio)))));
    // Reading is direct, but writing goes through setMicrophone(), because switching on also needs
    // access to the device.
    auto* mic = flag(toggle("Record the microphone",
                            Binding<bool>{[&settings] { return settings.videoMicrophone(); },
                                          [this](bool on) { setMicrophone(on); }}));
    microphoneRow_ = new SettingsRow("mic.fill", Tile::orange(), "Record the microphone",
                                     QString("Records the default input device."), mic);
    // addRow() returns the divider that belongs to the row. Both are kept, since hiding the row
    // alone would leave a stray line between its neighbours.
    microphoneDivider_ = video->addRow(microphoneRow_);
    // Hidden before access is asked for at the end of the constructor, so an answer that comes at
    // once is not undone here.
    microphoneRow_->hide();
    microphoneDivider_->hide();
    video->addRow(new SettingsRow(
        "cursorarrow", Tile::gray(), "Show the pointer", std::nullopt,
        flag(toggle("Video show the pointer",
                    PELVANE_SETTING_BINDING(settings, bool, videoShowsCursor, VideoShowsCursor)))));
    video->addRow(new SettingsRow(
        "cursorarrow.click", Tile::blue(), "Show clicks", QString("A ring at each click, in the video."),
        flag(toggle("Video show clicks", PELVANE_SETTING_BINDING(settings, bool, videoShowsClicks, VideoShowsClicks)))));
    video->addRow(new SettingsRow(
        "timer", Tile::orange(), "Countdown", QString("3 seconds before recording starts."),
        flag(toggle("Video countdown", PELVANE_SETTING_BINDING(settings, bool, videoCountdown, VideoCountdown)))));
    video->addRow(new SettingsRow(
        "hourglass", Tile::blue(), "Longest recording", std::nullopt,
        menu(menuPicker<int64_t>("Longest video",
                                 PELVANE_SETTING_BINDING(settings, int64_t, videoMaxMinutes, VideoMaxMinutes),
                                 labelled({1, 5, 10, 30, 60}, minutesLabel)))));
    video->addRow(new SettingsRow(
        "doc.on.doc.fill", Tile::teal(), "When it stops",
        QString("The video is always saved in your save folder, so it's in the history."),
        menu(menuPicker<RecordingAction>(
            "Video when it stops",
            PELVANE_SETTING_BINDING(settings, RecordingAction, videoAfterRecording, VideoAfterRecording),
            afterOptions()))));
    addGroup(video);

    // Registered after the last row, because the lists are copied at this point and a control
    // added later would not be in the copy.
    onChange([menus, switches] {
        for (MenuPicker* picker : menus) picker->refresh();
        for (SettingToggle* control : switches) control->refresh();
    });

    // The row is offered when the microphone could be recorded now; asking waits for the sound server.
    microphone_.request([page = QPointer<RecordingPage>(this)](bool granted) {
        // The page may be gone by the time the answer arrives. Without access nothing happens and
        // the row stays hidden.
        if (!page || !granted) return;
        page->microphoneRow_->show();
        page->microphoneDivider_->show();
    });
}

// Stores the choice first, so the setting reads as on while the answer is pending, and takes it
// back if access is refused. Switching off needs no access and ends early.
void RecordingPage::setMicrophone(bool on) {
    settings_.setVideoMicrophone(on);
    if (!on) return;
    // Refused: back off without a word. The model outlives the page; a late answer still applies.
    microphone_.request([settings = QPointer<AppSettings>(&settings_)](bool granted) {
        // Guards the settings rather than the page, so a refusal still counts after the page has
        // closed. A refusal that arrives after the user has switched off merely stores false
        // again.
        if (!granted && settings) settings->setVideoMicrophone(false);
    });
}

}  // namespace pelvane
