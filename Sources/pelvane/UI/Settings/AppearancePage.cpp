/*
 * Builds the settings page for the look of the editor, the overlay and the toolbar out of groups
 * of rows, with each control bound straight to one setting. Edits go through the binding into
 * AppSettings, and the single handler given to onChange brings swatch rows, sliders and preview
 * back in line with the stored values. The constructor has to make the widgets before it registers
 * that handler, because the handler holds raw pointers to them and reads opacityRow_ and preview_
 * through the page. Two static formatters turn slider values into their labels.
 */
#include "UI/Settings/AppearancePage.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "UI/Settings/ColorSwatchRow.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Settings/TickSlider.h"
#include "UI/Settings/ToolbarPreview.h"

#include <QLabel>
#include <cmath>

namespace pelvane {

namespace Tile = halvor::Theme::Tile;
using halvor::SettingsGroup;
using halvor::SettingsRow;

namespace {

const QString glassHint = QStringLiteral("For a colour background; glass sets its own.");

}  // namespace

// Infinity and NaN give an empty string, so a bad value never shows as "nanpt" or "infpt".
QString AppearancePage::points(double value) {
    return std::isfinite(value) ? QString::number(std::trunc(value), 'f', 0) + "pt" : QString();
}

// Rounding absorbs the error of binary fractions: 0.29 * 100 comes out just below 29, which
// truncation would show as "28%".
QString AppearancePage::percent(double value) {
    return std::isfinite(value) ? QString::number(std::round(value * 100), 'f', 0) + "%" : QString();
}

AppearancePage::AppearancePage(AppSettings& settings, QWidget* parent)
    : SettingsPageBody(settings, parent) {
    // Passing std::nullopt leaves out the leading extra swatch and its divider, so such a row can
    // only store hex colours. The two toolbar rows pass an Extra to offer a word as well.
    const auto swatches = [](Binding<QString> hex, std::optional<ColorSwatchRow::Extra> extra) {
        return new ColorSwatchRow(std::move(hex), extra, ColorSwatchRow::drawingColors);
    };

    auto* editor = new SettingsGroup("Editor", this);
    auto* pen = swatches(PELVANE_SETTING_BINDING(settings, QString, defaultColorHex, DefaultColorHex), std::nullopt);
    editor->addRow(new SettingsRow("pencil.tip", Tile::red(), "Pen colour", QString("Each capture can change it."), pen));
    auto* lineWidth = new TickSlider(PELVANE_SETTING_BINDING(settings, double, strokeWidth, StrokeWidth), 1, 15, 1, 3,
                                     points, 180);
    editor->addRow(new SettingsRow("lineweight", Tile::orange(), "Line width",
                                   QString("Pencil, lines, arrows and shapes. Scrolling in the editor changes it too."),
                                   lineWidth));
    addGroup(editor);

    auto* overlay = new SettingsGroup("Selection overlay", this);
    auto* accent = swatches(PELVANE_SETTING_BINDING(settings, QString, accentColorHex, AccentColorHex), std::nullopt);
    overlay->addRow(new SettingsRow("viewfinder", Tile::blue(), "Accent", std::nullopt, accent));
    auto* overlayColour =
        swatches(PELVANE_SETTING_BINDING(settings, QString, overlayColorHex, OverlayColorHex), std::nullopt);
    overlay->addRow(new SettingsRow("rectangle.dashed", Tile::gray(), "Overlay", std::nullopt, overlayColour));
    auto* overlayOpacity = new TickSlider(PELVANE_SETTING_BINDING(settings, double, overlayOpacity, OverlayOpacity), 0,
                                          0.85, 0.05, 0.45, percent, 180);
    overlay->addRow(
        new SettingsRow("circle.lefthalf.filled", Tile::gray(), "Overlay opacity", std::nullopt, overlayOpacity));
    addGroup(overlay);

    auto* toolbar = new SettingsGroup("Capture toolbar", this);
    auto* background = swatches(PELVANE_SETTING_BINDING(settings, QString, toolbarBgColorHex, ToolbarBgColorHex),
                                ColorSwatchRow::Extra::glass);
    toolbar->addRow(new SettingsRow("paintbrush.fill", Tile::purple(), "Background", std::nullopt, background));
    auto* icons = swatches(PELVANE_SETTING_BINDING(settings, QString, toolbarIconColorHex, ToolbarIconColorHex),
                           ColorSwatchRow::Extra::automatic);
    toolbar->addRow(new SettingsRow("textformat", Tile::blue(), "Icons", std::nullopt, icons));
    auto* toolbarOpacity = new TickSlider(PELVANE_SETTING_BINDING(settings, double, toolbarOpacity, ToolbarOpacity),
                                          0.2, 1.0, 0.05, 0.85, percent, 180);
    // The hint text is fixed here; the change handler only shows or hides its label.
    opacityRow_ = new SettingsRow("circle.lefthalf.filled", Tile::gray(), "Opacity", glassHint, toolbarOpacity);
    toolbar->addRow(opacityRow_);
    auto* corners = new TickSlider(
        PELVANE_SETTING_BINDING(settings, double, toolbarCornerRadius, ToolbarCornerRadius), 0, 24, 1, 10, points, 180);
    toolbar->addRow(new SettingsRow("square.on.square", Tile::gray(), "Corners", std::nullopt, corners));
    preview_ = new ToolbarPreview(settings);
    toolbar->addRow(new SettingsRow("eye.fill", Tile::teal(), "Preview", std::nullopt, preview_));
    addGroup(toolbar);

    // The button keeps a reference to settings, so the settings object must outlive the page.
    auto* reset = resetButton([&settings] { settings.resetAppearance(); });
    reset->setObjectName("resetAppearance");
    addGroup(reset);

    // The control pointers are captured by value because they are locals of the constructor. A new
    // control on this page has to be added to the capture and to one of the two loops, or it keeps
    // showing its old value after a reset.
    onChange([this, &settings, pen, lineWidth, accent, overlayColour, overlayOpacity, background, icons,
              toolbarOpacity, corners] {
        for (ColorSwatchRow* row : {pen, accent, overlayColour, background, icons}) row->refresh();
        for (TickSlider* slider : {lineWidth, overlayOpacity, toolbarOpacity, corners}) slider->refresh();
        // Glass draws its own background: the opacity does not apply, and the slider keeps its value.
        const bool glass = settings.toolbarBgColorHex() == QStringLiteral("glass");
        // Only the control is disabled; the stored opacity is not touched, so it applies again
        // once a colour is chosen.
        toolbarOpacity->setEnabled(!glass);
        opacityRow_->hintLabel()->setVisible(glass);
        preview_->update();
    });
    // Comes last, after the handler is registered and both members are assigned.
    refresh();
}

}  // namespace pelvane
