// Row controls, colour swatches and wells, and the stepped slider.
#include "SettingsFixture.h"

#include "Widgets/ColorPanel.h"
#include "UI/Settings/ColorSwatchRow.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Settings/TickSlider.h"

#include <gtest/gtest.h>

#include <QColorDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// A value in memory with a count of writes.
template <typename T>
struct Box {
    T value{};
    int writes = 0;
    // Both functions point back at this Box, so it has to outlive the control and stay where it
    // is. A write counts even when the value is the same as before, which lets the tests tell a
    // needless write from none.
    Binding<T> binding() {
        return {[this] { return value; }, [this](const T& v) {
                    value = v;
                    ++writes;
                }};
    }
};

// The point is worked out from the current size, so the widget needs its final size before the
// click.
void clickCentre(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QRect(QPoint(), w->size()).center()); }

}  // namespace

TEST(MenuPicker, ShowsTheValueWritesOnlyAChoice) {
    Box<int64_t> delay{5};
    std::unique_ptr<MenuPicker> picker(
        menuPicker<int64_t>("Delayed capture", delay.binding(), {{3, "3 seconds"}, {5, "5 seconds"}, {10, "10 seconds"}}));
    EXPECT_EQ(picker->accessibleName(), "Delayed capture");
    EXPECT_EQ(picker->currentIndex(), 1);
    EXPECT_EQ(picker->itemText(2), "10 seconds");

    // A value outside the list: no selection, and showing it writes nothing.
    delay.value = 7;
    // The control is told to look again, as nothing announces a change made directly in the Box. 7
    // is not an option, so the index goes to -1 without touching the stored value.
    picker->refresh();
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(delay.writes, 0);

    // QComboBox sends activated for a user's choice but not for setCurrentIndex, so a pick is
    // played as both. The count of one write shows that the two together store the value once.
    picker->setCurrentIndex(2);
    emit picker->activated(2);
    EXPECT_EQ(delay.value, 10);
    EXPECT_EQ(delay.writes, 1);
}

TEST(SettingToggle, ClickWritesShowingDoesNot) {
    Box<bool> on{false};
    SettingToggle toggle("Shutter sound", on.binding());
    // The toggle is never shown, so no layout gives it a size; the click needs one to find the
    // centre.
    toggle.resize(toggle.sizeHint());
    EXPECT_EQ(toggle.accessibleName(), "Shutter sound");
    clickCentre(&toggle);
    EXPECT_TRUE(on.value);
    EXPECT_EQ(on.writes, 1);
    // Changed behind the toggle's back: refresh must take the value over without writing it again,
    // so the count stays at one.
    on.value = false;
    toggle.refresh();
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_EQ(on.writes, 1);
}

TEST(RowField, WritesEachKeystrokeAndKeepsSecretsHidden) {
    Box<QString> text{"abc"};
    RowField field("Secret access key", text.binding(), true, 220);
    EXPECT_EQ(field.width(), 220);
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.text(), "abc");
    // Two keys give two writes, "abcd" and then "abcde", because the text is stored as it is typed
    // and not when editing ends.
    QTest::keyClicks(&field, "de");
    EXPECT_EQ(text.value, "abcde");
    EXPECT_EQ(text.writes, 2);
    EXPECT_FALSE(field.testAttribute(Qt::WA_InputMethodEnabled));
    // Swapping the kind keeps what was typed.
    field.setSecure(false);
    EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
    EXPECT_EQ(field.text(), "abcde");

    Box<QString> empty;
    RowField plain("", empty.binding(), false, 120);
    EXPECT_TRUE(plain.placeholderText().isEmpty());
    EXPECT_EQ(plain.width(), 120);
}

TEST(ResetButton, RunsOnlyItsAction) {
    int runs = 0;
    // What comes back is a row with the button inside it, so the button is searched for. The row
    // has no parent and the test owns it.
    std::unique_ptr<QWidget> row(resetButton([&] { ++runs; }));
    auto* button = row->findChild<QPushButton*>();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), "Reset to Defaults");
    button->click();
    EXPECT_EQ(runs, 1);
}

TEST(ColorSwatchRow, SelectionFollowsTheStoredText) {
    struct Case {
        QString stored;
        std::optional<ColorSwatchRow::Extra> extra;
        bool extraSelected;
        int presetSelected;  // -1: none
        QColor well;
    };
    // The extra tile is selected only if the stored word is its own: "auto" beside a glass tile
    // selects nothing. Presets match whatever the case, as "#ff3b30" does with the first one. Text
    // that is no colour, such as the five-digit "#12345", leaves the well black.
    const Case cases[] = {
        {"glass", ColorSwatchRow::Extra::glass, true, -1, Qt::black},
        {"auto", ColorSwatchRow::Extra::automatic, true, -1, Qt::black},
        {"auto", ColorSwatchRow::Extra::glass, false, -1, Qt::black},
        {"#ff3b30", std::nullopt, false, 0, QColor(0xFF, 0x3B, 0x30)},
        {"#007AFF", ColorSwatchRow::Extra::automatic, false, 4, QColor(0x00, 0x7A, 0xFF)},
        {"", std::nullopt, false, -1, Qt::black},
        {"#12345", std::nullopt, false, -1, Qt::black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        Box<QString> hex{c.stored};
        ColorSwatchRow row(hex.binding(), c.extra, ColorSwatchRow::drawingColors);
        EXPECT_EQ(row.extraTile() != nullptr, c.extra.has_value());
        EXPECT_EQ(row.findChild<QWidget*>("swatchDivider") != nullptr, c.extra.has_value());
        if (row.extraTile()) {
            EXPECT_EQ(row.extraTile()->selected(), c.extraSelected);
        }
        // With -1 no index is equal, so the loop then demands that no preset is selected.
        for (size_t i = 0; i < row.presetSwatches().size(); ++i)
            EXPECT_EQ(row.presetSwatches()[i]->selected(), int(i) == c.presetSelected) << i;
        EXPECT_EQ(row.well()->color().rgb(), c.well.rgb());
        // The tooltip repeats the stored text even if it is no colour, so "glass" reads "Custom:
        // GLASS".
        EXPECT_EQ(row.well()->toolTip(), "Custom: " + c.stored.toUpper());
        EXPECT_EQ(hex.writes, 0);
    }
}

TEST(ColorSwatchRow, ClicksStoreThePresetOrTheWord) {
    Box<QString> hex{"#ff3b30"};
    ColorSwatchRow row(hex.binding(), ColorSwatchRow::Extra::glass, ColorSwatchRow::drawingColors);
    row.show();
    EXPECT_EQ(row.presetSwatches()[0]->toolTip(), "#FF3B30");
    EXPECT_EQ(row.extraTile()->toolTip(), "Glass, like menus");
    // This preset is already the selected one, yet the click still writes, and the text changes
    // from lower to upper case.
    clickCentre(row.presetSwatches()[0]);
    EXPECT_EQ(hex.value, "#FF3B30") << "the preset's own upper-case text";
    clickCentre(row.extraTile());
    EXPECT_EQ(hex.value, "glass");
    // The corner of a swatch's square lies outside its grown circle.
    QTest::mouseClick(row.presetSwatches()[3], Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(hex.value, "glass");
    // One write for the preset and one for the tile; the click in the corner added none.
    EXPECT_EQ(hex.writes, 2);
}

TEST(ColorWell, TheSharedPanelServesOnlyTheWellThatOpenedItLast) {
    ColorPanel& panel = ColorPanel::shared();
    // Kept outside the inner scope so that the values can still be read after the wells are gone.
    Box<QString> first{"#112233"}, second{"glass"};
    {
        ColorWell a(first.binding()), b(second.binding());
        a.click();
        EXPECT_TRUE(panel.isOpenFor(&a));
        EXPECT_EQ(panel.color().rgb(), QColor(0x11, 0x22, 0x33).rgb());
        EXPECT_EQ(first.writes, 0) << "opening shows the colour without writing it";
        b.click();
        EXPECT_TRUE(panel.isOpenFor(&b));
        // "glass" is no colour, so the panel starts from black, and the stored word stays until
        // the user picks something.
        EXPECT_EQ(panel.color().rgb(), QColor(Qt::black).rgb());
        EXPECT_EQ(second.writes, 0);
        // The user's pick, semi-transparent: stored opaque, upper case, to the second well only.
        panel.choose(QColor(0xab, 0xcd, 0xef, 0x80));
        EXPECT_EQ(second.value, "#ABCDEF");
        EXPECT_EQ(second.writes, 1);
        EXPECT_EQ(first.value, "#112233");
        EXPECT_EQ(first.writes, 0);
        b.refresh();
        EXPECT_EQ(b.color().rgb(), QColor(0xab, 0xcd, 0xef).rgb());
        // A toolbar chip opening it next takes the changes away from the wells.
        QWidget chip;
        QColor chipColor;
        panel.open(&chip, Qt::red, QRect(0, 0, 10, 10), [&](const QColor& c) { chipColor = c; });
        panel.choose(QColor(0x12, 0x34, 0x56));
        EXPECT_EQ(chipColor.rgb(), QColor(0x12, 0x34, 0x56).rgb());
        EXPECT_EQ(second.writes, 1);
        // The second well takes the panel back from the chip, so a well is holding it when the
        // scope ends. That is the case checked below.
        b.click();
    }
    // The well that held it is gone: the panel closes and a change reaches nobody.
    EXPECT_FALSE(panel.isVisible());
    panel.choose(QColor(0x65, 0x43, 0x21));
    // The single write is the earlier "#ABCDEF"; neither opening the panel nor the last pick added
    // to it.
    EXPECT_EQ(first.writes + second.writes, 1);
}

TEST(TickSlider, StepsAndTheDefaultCaption) {
    Box<double> padding{48};
    // The range 0 to 128 in steps of 8 gives 128 / 8 = 16 positions above zero, and the stored 48
    // is position 6. The second 48 is the default that the caption marks.
    TickSlider slider(padding.binding(), 0, 128, 8, 48, [](double v) { return QString::number(int(v)) + " pt"; }, 180);
    EXPECT_EQ(slider.slider()->width(), 180);
    EXPECT_EQ(slider.slider()->maximum(), 16);
    EXPECT_EQ(slider.slider()->value(), 6);
    EXPECT_EQ(slider.valueLabel()->text(), "48 pt");
    // The track starts 10 in from each end of the 180 wide slider, so it is 160 long. The default
    // lies at 48 / 128 of it: 10 + 60 = 70.
    EXPECT_DOUBLE_EQ(slider.defaultCaptionCentre(), 10 + 160 * 48.0 / 128);

    // Between steps: shown as stored, never snapped back.
    padding.value = 50;
    // 50 falls between positions 6 (48) and 7 (56). The slider can only stand on a whole position,
    // so the label has to come from the stored value, and moving the handle here must not write.
    slider.refresh();
    EXPECT_EQ(slider.valueLabel()->text(), "50 pt");
    EXPECT_EQ(padding.writes, 0);
    EXPECT_DOUBLE_EQ(padding.value, 50);

    // Moving the slider itself does write: position 16 times 8 is 128.
    slider.slider()->setValue(16);
    EXPECT_DOUBLE_EQ(padding.value, 128);
    EXPECT_EQ(slider.valueLabel()->text(), "128 pt");

    Box<double> other{0};
    const auto id = [](double v) { return QString::number(v); };
    // Defaults at the two ends of the range put the caption on the two ends of the track, 10 and
    // 180 - 10 = 170.
    EXPECT_DOUBLE_EQ(TickSlider(other.binding(), 0, 128, 8, 0, id, 180).defaultCaptionCentre(), 10);
    EXPECT_DOUBLE_EQ(TickSlider(other.binding(), 0, 128, 8, 128, id, 180).defaultCaptionCentre(), 170);
    EXPECT_EQ(other.writes, 0);
}
