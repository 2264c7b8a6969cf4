/*
 * Builds the settings rows for area captures and window captures, each control wired to one
 * setting through a get/set binding. A choice made in a control writes through its binding; when
 * the settings report a change, the update registered at the end of the constructor makes every
 * control read its setting again. The same update handles what depends on another setting: the
 * hint of the edit row and whether the colour row shows. The bindings hold a pointer to the
 * settings object, so it must outlive the page.
 */
#include "UI/Settings/ScreenshotsPage.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"
#include "UI/Settings/ColorSwatchRow.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Settings/TickSlider.h"
#include "UI/Settings/WindowBackgroundPicker.h"

#include <cmath>

namespace pelvane {

namespace Tile = halvor::Theme::Tile;
using halvor::SettingsGroup;
using halvor::SettingsRow;

// Shared by the constructor and the update, so the hint follows the same rule at start and after a
// change. A value outside the enumerators falls past the switch to an empty string.
QString ScreenshotsPage::editHint(EditMode mode) {
    switch (mode) {
    case EditMode::onScreen: return "Draw on the frozen screen, then copy or save.";
    case EditMode::afterCapture: return "Select an area; it opens in an editor window to draw on.";
    }
    return {};
}

ScreenshotsPage::ScreenshotsPage(AppSettings& settings, QWidget* parent)
    : SettingsPageBody(settings, parent) {
    auto* capture = new SettingsGroup("Capture", this);
    auto* edit = menuPicker<EditMode>("Edit", PELVANE_SETTING_BINDING(settings, EditMode, editMode, EditMode),
                                      {{EditMode::onScreen, "On screen"}, {EditMode::afterCapture, "In editor window"}});
    auto* editRow = new SettingsRow("pencil.and.outline", Tile::blue(), "Edit", editHint(settings.editMode()), edit);
    capture->addRow(editRow);
    std::vector<std::pair<int64_t, QString>> delays;
    // A stored delay that is none of these, say 7, matches no entry in menuPicker's lookup; the
    // lookup returns -1 and the menu shows no selection while the setting keeps its 7.
    for (int64_t seconds : {3, 5, 10}) delays.emplace_back(seconds, QString::number(seconds) + " seconds");
    auto* delay = menuPicker<int64_t>(
        "Delayed capture", PELVANE_SETTING_BINDING(settings, int64_t, captureDelaySeconds, CaptureDelaySeconds), delays);
    capture->addRow(new SettingsRow("timer", Tile::orange(), "Delayed capture",
                                    QString("How long “Capture After Delay” waits before the overlay opens. Choosing a "
                                            "delay in the menu changes it too."),
                                    delay));
    auto* keepMenu = toggle("Keep menu open during capture",
                            PELVANE_SETTING_BINDING(settings, bool, keepMenuOpenDuringCapture, KeepMenuOpenDuringCapture));
    capture->addRow(new SettingsRow("menubar.rectangle", Tile::gray(), "Keep menu open during capture",
                                    QString("So you can screenshot pelvane's own menu."), keepMenu));
    auto* hideIcons =
        toggle("Hide desktop icons", PELVANE_SETTING_BINDING(settings, bool, hideDesktopIcons, HideDesktopIcons));
    capture->addRow(new SettingsRow(
        "eye.slash", Tile::teal(), "Hide desktop icons",
        QString("Leaves the icons on your desktop out of captures. Your desktop itself doesn't change."), hideIcons));
    addGroup(capture);

    auto* window = new SettingsGroup("Window screenshots", this);
    auto* background = new WindowBackgroundPicker(
        PELVANE_SETTING_BINDING(settings, bool, windowTransparent, WindowTransparent),
        [&settings] { return settings.windowBackgroundHex(); });
    window->addRow(new SettingsRow("photo.on.rectangle", Tile::orange(), "Background",
                                   QString("Hold %1 when you click for the other one.").arg(Hotkey::modifierName(KeyTable::shiftFlag)), background));
    auto* colours = new ColorSwatchRow(
        PELVANE_SETTING_BINDING(settings, QString, windowBackgroundHex, WindowBackgroundHex), std::nullopt,
        ColorSwatchRow::windowBackgrounds);
    colourRow_ = new SettingsRow("paintpalette.fill", Tile::purple(), "Colour",
                                 QString("Around the window. Any colour from the picker at the end."), colours);
    // The divider is kept along with the row because both have to be hidden together, or a line
    // would be left behind.
    colourDivider_ = window->addRow(colourRow_);
    // The label drops the fraction instead of rounding, so 47.9 reads "47 pt", and a value that is
    // not finite gives an empty label.
    auto* padding = new TickSlider(
        PELVANE_SETTING_BINDING(settings, double, windowPadding, WindowPadding), 0, 128, 8, 48,
        [](double value) { return std::isfinite(value) ? QString::number(std::trunc(value), 'f', 0) + " pt" : QString(); },
        180);
    window->addRow(new SettingsRow("square.dashed", Tile::blue(), "Padding", QString("Space around the window."), padding));
    auto* shadow = toggle("Window shadow", PELVANE_SETTING_BINDING(settings, bool, windowShadow, WindowShadow));
    window->addRow(new SettingsRow("square.on.square", Tile::gray(), "Window shadow",
                                   QString("A soft shadow under the window, in the padding."), shadow));
    addGroup(window);

    // The update keeps plain pointers to the controls, so none of them may be deleted while the
    // page lives.
    onChange([this, &settings, edit, editRow, delay, keepMenu, hideIcons, background, colours, padding, shadow] {
        edit->refresh();
        editRow->setHint(editHint(settings.editMode()));
        delay->refresh();
        keepMenu->refresh();
        hideIcons->refresh();
        background->refresh();
        colours->refresh();
        // With a transparent background the colour row and its divider disappear; the stored
        // colour is left alone and shows again once transparency is off.
        const bool showColour = !settings.windowTransparent();
        colourRow_->setVisible(showColour);
        if (colourDivider_) colourDivider_->setVisible(showColour);
        padding->refresh();
        shadow->refresh();
    });
    // Run once by hand, as the update otherwise waits for a change: without it a page opened with
    // a transparent background would still show the colour row.
    refresh();
}

}  // namespace pelvane
