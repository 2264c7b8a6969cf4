// The Appearance page and its toolbar preview over a real settings file.
#include "SettingsFixture.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "UI/Settings/AppearancePage.h"
#include "UI/Settings/ColorSwatchRow.h"
#include "UI/Settings/TickSlider.h"
#include "UI/Settings/ToolbarPreview.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// The rectangle starts at the origin because mouseClick takes a position local to the widget, not
// to its parent.
void clickCentre(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QRect(QPoint(), w->size()).center()); }

// The page's swatch rows and sliders in page order.
struct Controls {
    std::vector<ColorSwatchRow*> swatches;  // pen, accent, overlay, background, icons
    std::vector<TickSlider*> sliders;        // line width, overlay opacity, toolbar opacity, corners
    // The order comes from how findChildren walks the widget tree, and the tests index into both
    // lists by position. Rows with some other trailing control are passed over.
    explicit Controls(QWidget& page) {
        for (auto* row : page.findChildren<halvor::SettingsRow*>()) {
            if (auto* s = qobject_cast<ColorSwatchRow*>(row->trailing())) swatches.push_back(s);
            if (auto* s = qobject_cast<TickSlider*>(row->trailing())) sliders.push_back(s);
        }
    }
};

QString rowTitle(QWidget* control) {
    // The cast is unchecked, so this is only for a control whose direct parent is a SettingsRow.
    return static_cast<halvor::SettingsRow*>(control->parentWidget())->titleLabel()->text();
}

}  // namespace

TEST(AppearancePage, EachControlWritesExactlyItsKey) {
    TempSettings temp;
    AppearancePage page(temp.settings);
    Controls c(page);
    // These two counts stop the test on failure, because the actions below index up to swatch 4
    // and slider 3.
    ASSERT_EQ(c.swatches.size(), 5u);
    ASSERT_EQ(c.sliders.size(), 4u);
    QStringList titles;
    for (QWidget* w : c.swatches) titles << rowTitle(w);
    for (QWidget* w : c.sliders) titles << rowTitle(w);
    // Titles are gathered from the swatches first and the sliders second, so this is not the order
    // on screen. It pins which row each index stands for, and a row moved on the page shows up
    // here before it confuses the actions.
    EXPECT_EQ(titles, (QStringList{"Pen colour", "Accent", "Overlay", "Background", "Icons", "Line width",
                                   "Overlay opacity", "Opacity", "Corners"}));
    // The clicks need real geometry: the page is given room and shown so that the swatches are
    // laid out before their centres are worked out.
    page.resize(700, 1000);
    page.show();

    struct Action {
        const char* what;
        std::function<void()> act;
        QString key;
    };
    // Slider numbers are positions, not stored values. Position 8 of the line width stores 9,
    // position 17 of the overlay opacity reads 85%, and position 0 of the toolbar opacity is its
    // lowest value, 0.2.
    const std::vector<Action> actions = {
        {"pen", [&] { clickCentre(c.swatches[0]->presetSwatches()[4]); }, "settings.defaultColor"},
        {"line width", [&] { c.sliders[0]->slider()->setValue(8); }, "settings.editor.strokeWidth"},
        {"accent", [&] { clickCentre(c.swatches[1]->presetSwatches()[2]); }, "settings.accentColorHex"},
        {"overlay", [&] { clickCentre(c.swatches[2]->presetSwatches()[6]); }, "settings.overlay.color"},
        {"overlay opacity", [&] { c.sliders[1]->slider()->setValue(17); }, "settings.overlay.opacity"},
        {"background", [&] { clickCentre(c.swatches[3]->presetSwatches()[6]); }, "settings.toolbar.bgColor"},
        {"icons", [&] { clickCentre(c.swatches[4]->presetSwatches()[7]); }, "settings.toolbar.iconColor"},
        {"toolbar opacity", [&] { c.sliders[2]->slider()->setValue(0); }, "settings.toolbar.opacity"},
        {"corners", [&] { c.sliders[3]->slider()->setValue(0); }, "settings.toolbar.cornerRadius"},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.what);
        // The snapshot is taken anew for each action, so a key changed by an earlier one does not
        // count again. An action must also pick a value that differs from the current one, or the
        // list of changed keys would be empty.
        const auto before = temp.stored();
        a.act();
        EXPECT_EQ(changedKeys(before, temp.stored()), QStringList{a.key});
    }
    EXPECT_EQ(temp.settings.defaultColorHex(), "#007AFF");
    EXPECT_EQ(temp.settings.strokeWidth(), 9);
    EXPECT_EQ(temp.settings.overlayColorHex(), "#1F1F1F");
    EXPECT_DOUBLE_EQ(temp.settings.toolbarOpacity(), 0.2);
    EXPECT_EQ(c.sliders[0]->valueLabel()->text(), "9pt");
    EXPECT_EQ(c.sliders[1]->valueLabel()->text(), "85%");
    EXPECT_EQ(c.sliders[2]->valueLabel()->text(), "20%");
    EXPECT_EQ(c.sliders[3]->valueLabel()->text(), "0pt");
    EXPECT_EQ(page.preview()->cornerRadius(), 0);
    // The preview joins two settings: the colour channels come from the background swatch, 0x1F of
    // 255 each, and the alpha from the opacity slider at its lowest position.
    EXPECT_EQ(page.preview()->backgroundColor(), QColor::fromRgbF(0x1F / 255.0, 0x1F / 255.0, 0x1F / 255.0, 0.2));
}

TEST(AppearancePage, GlassDisablesTheOpacityAndShowsWhy) {
    // Nothing is set up here because a fresh settings file already has glass as its background.
    TempSettings temp;
    AppearancePage page(temp.settings);
    page.show();
    Controls c(page);
    TickSlider* opacity = c.sliders[2];
    QLabel* hint = page.opacityRow()->hintLabel();
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->text(), "For a colour background; glass sets its own.");
    EXPECT_FALSE(opacity->isEnabled());
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(page.preview()->backgroundColor(), std::nullopt);

    clickCentre(c.swatches[3]->presetSwatches()[0]);
    EXPECT_TRUE(opacity->isEnabled());
    EXPECT_FALSE(hint->isVisible());
    // The first preset is #FF3B30, and the opacity that had no effect under glass now applies at
    // its untouched default of 0.85.
    EXPECT_EQ(page.preview()->backgroundColor(), QColor::fromRgbF(1, 0x3B / 255.0, 0x30 / 255.0, 0.85));

    clickCentre(c.swatches[3]->extraTile());
    EXPECT_EQ(temp.settings.toolbarBgColorHex(), "glass");
    EXPECT_FALSE(opacity->isEnabled());
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(opacity->valueLabel()->text(), "85%") << "the disabled slider keeps its value";
}

TEST(AppearancePage, LabelFormats) {
    const std::pair<double, QString> points[] = {{3, "3pt"}, {15, "15pt"}, {3.9, "3pt"}, {30, "30pt"}, {0, "0pt"}};
    // Fractions are cut off, not rounded: 3.9 gives 3pt.
    for (const auto& [value, text] : points) EXPECT_EQ(AppearancePage::points(value), text) << value;
    const std::pair<double, QString> percents[] = {
        {0.85, "85%"}, {0.2, "20%"}, {0.05, "5%"}, {0.45, "45%"}, {0.2 + 13 * 0.05, "85%"}, {0.005, "1%"}, {0, "0%"}};
    // Here the value is rounded: 0.005 is half a percent and gives 1%. The sum 0.2 + 13 * 0.05 is
    // computed in floating point and may land slightly off 0.85, which rounding hides and cutting
    // off might turn into 84%.
    for (const auto& [value, text] : percents) EXPECT_EQ(AppearancePage::percent(value), text) << value;
}

TEST(AppearancePage, AWidthTheEditorStoredIsShownAndLeftAlone) {
    TempSettings temp;
    temp.settings.setStrokeWidth(30);  // the editor's scrolling goes up to 30
    // Taken before the page exists, so the comparison further down also catches a write made while
    // the page is built.
    const auto before = temp.stored();
    AppearancePage page(temp.settings);
    page.show();
    TickSlider* width = Controls(page).sliders[0];
    EXPECT_EQ(width->valueLabel()->text(), "30pt");
    // The slider can only rest at its end while the label shows the stored number. Writing the
    // slider's value back would cut the width down.
    EXPECT_EQ(width->slider()->value(), width->slider()->maximum());
    // A change to a different setting gives the page an occasion to write the width back by
    // mistake. Only the opacity key may differ afterwards.
    temp.settings.setOverlayOpacity(0.3);
    EXPECT_EQ(changedKeys(before, temp.stored()), QStringList{"settings.overlay.opacity"});
    EXPECT_EQ(temp.settings.strokeWidth(), 30);
    EXPECT_EQ(width->valueLabel()->text(), "30pt");
}

TEST(AppearancePage, ResetRestoresTheNineDefaultsAndThePreviewFollows) {
    TempSettings temp;
    // All nine values differ from their defaults, so a setting that the reset leaves out fails its
    // own check below.
    temp.settings.setDefaultColorHex("#34C759");
    temp.settings.setAccentColorHex("#FF9500");
    temp.settings.setOverlayColorHex("#FFFFFF");
    temp.settings.setOverlayOpacity(0.1);
    temp.settings.setToolbarBgColorHex("#1F1F1F");
    temp.settings.setToolbarIconColorHex("#FFCC00");
    temp.settings.setToolbarOpacity(0.5);
    temp.settings.setToolbarCornerRadius(0);
    temp.settings.setStrokeWidth(12);
    AppearancePage page(temp.settings);
    page.show();
    EXPECT_EQ(page.preview()->iconColor(), QColor(0xFF, 0xCC, 0x00));
    // The object name belongs to a widget around the button, so the button itself is looked up as
    // its child.
    page.findChild<QWidget*>("resetAppearance")->findChild<QPushButton*>()->click();
    const AppSettings& s = temp.settings;
    EXPECT_EQ(s.defaultColorHex(), "#FF3B30");
    EXPECT_EQ(s.accentColorHex(), "#EBEBEB");
    EXPECT_EQ(s.overlayColorHex(), "#000000");
    EXPECT_EQ(s.overlayOpacity(), 0.45);
    EXPECT_EQ(s.toolbarBgColorHex(), "glass");
    EXPECT_EQ(s.toolbarIconColorHex(), "auto");
    EXPECT_EQ(s.toolbarOpacity(), 0.85);
    EXPECT_EQ(s.toolbarCornerRadius(), 10);
    EXPECT_EQ(s.strokeWidth(), 3);
    Controls c(page);
    QStringList labels;
    for (TickSlider* slider : c.sliders) labels << slider->valueLabel()->text();
    EXPECT_EQ(labels, (QStringList{"3pt", "45%", "85%", "10pt"}));
    // The extra tile of the background row stands for glass, which is not one of the preset
    // colours.
    EXPECT_TRUE(c.swatches[3]->extraTile()->selected());
    EXPECT_EQ(page.preview()->backgroundColor(), std::nullopt);
    EXPECT_EQ(page.preview()->cornerRadius(), 10);
    EXPECT_EQ(page.preview()->penColor(), QColor(0xFF, 0x3B, 0x30));
}

TEST(ToolbarPreview, UnreadableColoursFallBackAndAutoFollowsTheAppearance) {
    TempSettings temp;
    // Each value is bad in its own way: a colour name instead of hex digits, too few digits, an
    // empty string and a negative radius.
    temp.settings.setToolbarBgColorHex("teal");
    temp.settings.setToolbarIconColorHex("#12");
    temp.settings.setDefaultColorHex("");
    temp.settings.setToolbarOpacity(0.6);
    temp.settings.setToolbarCornerRadius(-4);
    ToolbarPreview preview(temp.settings);
    EXPECT_EQ(preview.size(), QSize(200, 52));
    // An unreadable background becomes black, but the opacity setting still applies to it.
    EXPECT_EQ(preview.backgroundColor(), QColor::fromRgbF(0, 0, 0, 0.6));
    EXPECT_EQ(preview.penColor(), QColor(0xFF, 0x3B, 0x30));
    // A negative radius is raised to 0.
    EXPECT_EQ(preview.cornerRadius(), 0);
    {
        SchemeGuard dark(halvor::Appearance::Scheme::dark);
        // The preview was built before this scheme was set, so its icon colour has to follow the
        // change. An unreadable icon colour ends up with the same ink as "auto".
        EXPECT_EQ(preview.iconColor(), halvor::Theme::resolve(halvor::Theme::Token::ink, halvor::Appearance::Scheme::dark));
    }
    temp.settings.setToolbarIconColorHex("auto");
    SchemeGuard light(halvor::Appearance::Scheme::light);
    EXPECT_EQ(preview.iconColor(), halvor::Theme::resolve(halvor::Theme::Token::ink, halvor::Appearance::Scheme::light));
    // The toolbar sits in the middle of the box, inside it.
    const QRectF bar = preview.toolbarRect();
    // The box is 200 by 52, so its middle is at 100 and 26.
    EXPECT_NEAR(bar.center().x(), 100, 0.01);
    EXPECT_NEAR(bar.center().y(), 26, 0.01);
    EXPECT_TRUE(QRectF(0, 0, 200, 52).contains(bar));
}

TEST(AppearancePage, Pictures) {
    for (auto scheme : {halvor::Appearance::Scheme::light, halvor::Appearance::Scheme::dark}) {
        SchemeGuard guard(scheme);
        const QString suffix = scheme == halvor::Appearance::Scheme::dark ? "dark" : "light";
        // Fresh settings for each scheme, so the second round starts with glass again and not with
        // the colours set below.
        TempSettings temp;
        AppearancePage page(temp.settings);
        page.resize(620, 900);
        page.show();
        saveArtifact(&page, "appearance-glass-" + suffix + ".png");
        // A colour background at its opacity, square corners, custom icons.
        temp.settings.setToolbarBgColorHex("#5B6CFF");
        temp.settings.setToolbarOpacity(0.6);
        temp.settings.setToolbarCornerRadius(0);
        temp.settings.setToolbarIconColorHex("#FFFFFF");
        QTest::qWait(20);  // the rows lay out again without the hint
        // The picture is in device pixels while toolbarRect is in widget units, so both
        // coordinates are multiplied by the pixel ratio. The 26 is half of the preview's height.
        const QImage image = saveArtifact(page.preview(), "appearance-preview-colour-" + suffix + ".png");
        // The middle of the toolbar's left inset shows the blue background over the grey backdrop.
        const QColor inset = image.pixelColor(int(page.preview()->toolbarRect().left() + 4) * image.devicePixelRatio(),
                                              26 * image.devicePixelRatio());
        // At opacity 0.6 a neutral grey adds the same amount to both channels, so the gap comes
        // from #5B6CFF alone: 0.6 * (255 - 91) is about 98, well above 40. Without the background
        // the gap would be near zero.
        EXPECT_GT(inset.blue(), inset.red() + 40) << inset.name().toStdString();
        saveArtifact(&page, "appearance-colour-" + suffix + ".png");
    }
}
