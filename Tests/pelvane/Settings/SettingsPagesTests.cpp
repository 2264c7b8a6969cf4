// The General, Screenshots and History pages over a real settings file.
#include "SettingsFixture.h"

#include "Halvor/SettingsRow.h"
#include "UI/Settings/ColorSwatchRow.h"
#include "UI/Settings/FolderPopUp.h"
#include "UI/Settings/GeneralPage.h"
#include "UI/Settings/HistoryPage.h"
#include "UI/Settings/ScreenshotsPage.h"
#include "UI/Settings/SettingsControls.h"
#include "UI/Settings/TickSlider.h"
#include "UI/Settings/WindowBackgroundPicker.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

void choose(MenuPicker* picker, const QString& label) {
    const int index = picker->findText(label);
    // A failed ASSERT returns from this helper alone, so index -1 is never set, while the calling
    // test runs on with the failure recorded.
    ASSERT_GE(index, 0) << label.toStdString();
    picker->setCurrentIndex(index);
    // In Qt, setting an index from code does not count as a user's choice, so the signal that
    // tells of one is emitted by hand.
    emit picker->activated(index);
}

// The rectangle starts at the widget's own origin, since mouseClick takes local coordinates. A
// widget of 96 by 62 is clicked at (47, 30).
void clickCentre(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QRect(QPoint(), w->size()).center()); }

// One user action on a page and the one key it must write.
struct Action {
    const char* what;
    std::function<void(QWidget*)> act;
    // The action has to change this key's stored value: writing the value already there would show
    // no difference and fail.
    QString key;
};

// Runs the actions in order on one shown page, so each starts from the state the last one left.
// The page stays shown at its size afterwards, and the callers rely on that for later clicks and
// visibility checks.
void expectEachWritesItsKey(TempSettings& temp, QWidget& page, const std::vector<Action>& actions) {
    page.resize(700, 900);
    page.show();
    for (const Action& a : actions) {
        SCOPED_TRACE(a.what);
        // Read anew for each action, so keys written by earlier actions don't count. Comparing
        // with a list of exactly one key fails both when nothing is written and when a second key
        // changes too.
        const auto before = temp.stored();
        a.act(&page);
        EXPECT_EQ(changedKeys(before, temp.stored()), QStringList{a.key});
    }
}

// Runs the event loop until a visible message box turns up, and returns null if the wait times
// out. It can only find a box opened without blocking, because the caller gets here after the
// click that opened it has returned.
QMessageBox* openAlert() {
    QMessageBox* alert = nullptr;
    (void)QTest::qWaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) alert = box;
        return alert != nullptr;
    });
    return alert;
}

}  // namespace

TEST(GeneralPage, EachControlWritesItsKeyAndFollowsTheModel) {
    TempSettings temp;
    // The second argument is the folder chooser. This one never calls back, so no folder can be
    // picked here.
    GeneralPage page(temp.settings, [](QWidget*, const QString&, auto) {});
    expectEachWritesItsKey(temp, page, {
        {"format", [](QWidget* p) { choose(named<MenuPicker>(p, "Format"), "HEIC"); }, "settings.saveFormat"},
        {"shutter", [](QWidget* p) { clickCentre(named<SettingToggle>(p, "Shutter sound")); },
         "settings.capture.shutterSound"},
        {"notification", [](QWidget* p) { clickCentre(named<SettingToggle>(p, "Notification sound")); },
         "settings.notification.sound"},
    });
    EXPECT_EQ(temp.settings.saveFormat(), SaveFormat::heic);

    // Changes made elsewhere show at once, without being written back.
    temp.settings.setSaveFormat(SaveFormat::jpeg);
    // No event loop runs between these setters and the checks below, so the page has to follow the
    // model within the setter call itself.
    temp.settings.setShutterSound(true);
    EXPECT_EQ(named<MenuPicker>(&page, "Format")->currentText(), "JPEG");
    EXPECT_TRUE(named<SettingToggle>(&page, "Shutter sound")->isChecked());

    // Open at login is the desktop entry, not a stored key.
    const auto before = temp.stored();
    // The temporary folder starts without the desktop entry, so the first click creates it and the
    // second removes it. The reading was taken after the model changes above, which keeps them out
    // of the comparison.
    clickCentre(named<SettingToggle>(&page, "Open at login"));
    EXPECT_TRUE(temp.settings.launchAtLogin());
    EXPECT_TRUE(QFile::exists(temp.dir.filePath("autostart/pelvane.desktop")));
    EXPECT_EQ(changedKeys(before, temp.stored()), QStringList{});
    clickCentre(named<SettingToggle>(&page, "Open at login"));
    EXPECT_FALSE(QFile::exists(temp.dir.filePath("autostart/pelvane.desktop")));
}

TEST(GeneralPage, GroupsAreEighteenPointsApart) {
    TempSettings temp;
    GeneralPage page(temp.settings, [](QWidget*, const QString&, auto) {});
    page.resize(700, 900);
    page.show();
    QLayout* column = page.layout();
    // With at least two items the loop below has a pair to look at.
    ASSERT_GE(column->count(), 2);
    for (int i = 1; i < column->count(); ++i) {
        const QRect above = column->itemAt(i - 1)->geometry(), below = column->itemAt(i)->geometry();
        // An item without an area, such as a stretch, has no edge to measure from, so pairs that
        // include one are skipped.
        if (above.isEmpty() || below.isEmpty()) continue;
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. A group at top
        // 0 with height 100 has bottom 99, and one starting at 118 gives 118 - 99 - 1 = 18.
        EXPECT_EQ(below.top() - above.bottom() - 1, 18) << i;
    }
}

TEST(GeneralPage, AnUnknownFormatIsLeftAsStored) {
    TempSettings temp;
    temp.store.setString("settings.saveFormat", "webp");
    // A second model is built once the odd value is in the store, so that it starts from that
    // value, and the page works on this model instead of temp.settings.
    AppSettings settings(temp.store, temp.dir.filePath("autostart/pelvane.desktop"));
    GeneralPage page(settings, [](QWidget*, const QString&, auto) {});
    page.show();
    // Changing another setting gives the page something to follow. If it wrote its format picker
    // back at that moment, "webp" would be lost.
    settings.setShutterSound(false);
    EXPECT_EQ(UserDefaults(temp.store.filePath()).string("settings.saveFormat"), QString("webp"));
}

TEST(FolderPopUp, OtherAsksForAFolderAndKeepsItsBookmark) {
    TempSettings temp;
    QDir(temp.dir.path()).mkpath("Shots");
    const QString shots = temp.dir.filePath("Shots");
    const QString longName = temp.dir.filePath("A folder with a rather long name for its captures");
    QDir().mkpath(longName);
    temp.settings.setSaveDirectoryPath(shots);
    // While this is empty the chooser returns without calling back, which is how a cancelled
    // dialog looks to the pop-up.
    std::optional<QString> answer;
    QString askedAt;
    int asked = 0;
    FolderPopUp popUp(temp.settings, [&](QWidget*, const QString& start, std::function<void(const QString&)> chosen) {
        ++asked;
        askedAt = start;
        if (answer) chosen(*answer);
    });
    EXPECT_EQ(popUp.itemText(0), "Shots");
    EXPECT_EQ(popUp.toolTip(), shots);
    EXPECT_EQ(popUp.itemText(2), "Other…");
    // Measured while the short name "Shots" is shown, for comparison once the long name has taken
    // its place.
    const int narrow = popUp.sizeHint().width();

    // Re-selecting the folder does nothing; cancelling keeps the folder shown and the setting.
    const auto before = temp.stored();
    emit popUp.activated(0);
    EXPECT_EQ(asked, 0);
    // The index moves to "Other…" before the signal, as it does when a user picks an item. The
    // pop-up must therefore put it back to 0 itself, even after a cancel.
    popUp.setCurrentIndex(2);
    emit popUp.activated(2);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(askedAt, shots);
    EXPECT_EQ(popUp.currentIndex(), 0);
    EXPECT_EQ(changedKeys(before, temp.stored()), QStringList{});

    answer = longName;
    popUp.setCurrentIndex(2);
    emit popUp.activated(2);
    EXPECT_EQ(temp.settings.saveDirectoryPath(), longName);
    // The bookmark holds the folder's path as UTF-8 bytes and is written together with the path
    // setting.
    EXPECT_EQ(UserDefaults(temp.store.filePath()).data(AppSettings::bookmarkKey), longName.toUtf8());
    // The reading from before the cancelled attempt still serves, because that attempt was shown
    // to change nothing. Both keys therefore come from this choice.
    QStringList keys = changedKeys(before, temp.stored());
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"settings.saveDirectory", "settings.saveDirectoryBookmark"}));
    EXPECT_EQ(popUp.currentIndex(), 0);
    EXPECT_EQ(popUp.itemText(0), "A folder with a rather long name for its captures");
    EXPECT_EQ(popUp.toolTip(), longName);
    EXPECT_GT(popUp.sizeHint().width(), narrow);

    // A folder set elsewhere, even one that does not exist, rebuilds the menu.
    temp.settings.setSaveDirectoryPath("/nowhere/Gone/");
    popUp.refresh();
    // The label is the last part of the path, with the trailing slash ignored: "/nowhere/Gone/"
    // shows as "Gone".
    EXPECT_EQ(popUp.itemText(0), "Gone");
}

TEST(ScreenshotsPage, EachControlWritesItsKeyAndFollowsTheModel) {
    TempSettings temp;
    ScreenshotsPage page(temp.settings);
    auto* swatches = page.findChild<ColorSwatchRow*>();
    auto* picker = page.findChild<WindowBackgroundPicker*>();
    // The actions below capture both pointers and use them unchecked, so the test stops here if
    // either is null.
    ASSERT_TRUE(swatches && picker);
    // The colour has to be clicked before the transparent tile, because choosing a transparent
    // background hides the colour row and its swatches.
    expectEachWritesItsKey(temp, page, {
        {"edit", [](QWidget* p) { choose(named<MenuPicker>(p, "Edit"), "In editor window"); },
         "settings.capture.editMode"},
        {"delay", [](QWidget* p) { choose(named<MenuPicker>(p, "Delayed capture"), "10 seconds"); },
         "settings.capture.delaySeconds"},
        {"keep menu", [](QWidget* p) { clickCentre(named<SettingToggle>(p, "Keep menu open during capture")); },
         "settings.capture.keepMenuOpen"},
        {"icons", [](QWidget* p) { clickCentre(named<SettingToggle>(p, "Hide desktop icons")); },
         "settings.capture.hideDesktopIcons"},
        {"colour", [swatches](QWidget*) { clickCentre(swatches->presetSwatches()[3]); }, "settings.window.color"},
        {"padding", [](QWidget* p) { p->findChild<TickSlider*>()->slider()->setValue(3); }, "settings.window.padding"},
        {"shadow", [](QWidget* p) { clickCentre(named<SettingToggle>(p, "Window shadow")); }, "settings.window.shadow"},
        {"transparent", [picker](QWidget*) { clickCentre(picker->transparentTile()); }, "settings.window.transparent"},
    });
    EXPECT_EQ(temp.settings.windowBackgroundHex(), "#5B6CFF");
    // One slider step is 8 points, so position 3 stores 24.
    EXPECT_EQ(temp.settings.windowPadding(), 24);
    EXPECT_EQ(temp.settings.captureDelaySeconds(), 10);

    // The hint follows the edit mode; the colour row follows the background choice.
    auto* editRow = qobject_cast<halvor::SettingsRow*>(named<MenuPicker>(&page, "Edit")->parentWidget());
    ASSERT_TRUE(editRow && editRow->hintLabel());
    EXPECT_EQ(editRow->hintLabel()->text(), ScreenshotsPage::editHint(EditMode::afterCapture));
    temp.settings.setEditMode(EditMode::onScreen);
    EXPECT_EQ(editRow->hintLabel()->text(), "Draw on the frozen screen, then copy or save.");
    ASSERT_TRUE(page.colourDivider());
    // The last action above left the background transparent, which hides the row and its divider.
    // Visibility means something here only because the page itself is still shown.
    EXPECT_FALSE(page.colourRow()->isVisible());
    EXPECT_FALSE(page.colourDivider()->isVisible());
    EXPECT_TRUE(picker->transparentTile()->selected());
    clickCentre(picker->colourTile());
    EXPECT_TRUE(page.colourRow()->isVisible());
    EXPECT_TRUE(page.colourDivider()->isVisible());
    // Going transparent left the chosen colour in place, so preset 3 is selected again when the
    // row returns.
    EXPECT_TRUE(swatches->presetSwatches()[3]->selected()) << "the stored colour still selected";
    // Clicking the selected tile writes the same value again and changes nothing.
    clickCentre(picker->colourTile());
    EXPECT_FALSE(temp.settings.windowTransparent());
    EXPECT_TRUE(page.colourRow()->isVisible());

    temp.settings.setWindowShadow(true);
    temp.settings.setWindowPadding(96);
    temp.settings.setWindowBackgroundHex("#e9e9ee");
    EXPECT_TRUE(named<SettingToggle>(&page, "Window shadow")->isChecked());
    // The same 8 points per step in the other direction: 96 / 8 = 12.
    EXPECT_EQ(page.findChild<TickSlider*>()->slider()->value(), 12);
    // The lower-case hex value is still matched to its preset.
    EXPECT_TRUE(swatches->presetSwatches()[1]->selected());
    EXPECT_EQ(picker->colourTile()->swatchColor(), QColor(0xE9, 0xE9, 0xEE));
}

TEST(ScreenshotsPage, OddStoredValuesAreShownAndLeftAlone) {
    TempSettings temp;
    // These values go straight into the store, past the model's setters, and before the model and
    // page that will read them are built.
    temp.store.setInteger("settings.capture.delaySeconds", 7);
    temp.store.setDouble("settings.window.padding", 50);
    temp.store.setString("settings.window.color", "");
    temp.store.setString("settings.capture.editMode", "later");
    AppSettings settings(temp.store, temp.dir.filePath("autostart/pelvane.desktop"));
    // Taken before the page exists, so a write during its construction would show up in the
    // comparison below as well.
    const auto before = temp.stored();
    ScreenshotsPage page(settings);
    page.show();
    // 7 seconds is not among the choices, so the picker selects nothing instead of moving to a
    // near one.
    EXPECT_EQ(named<MenuPicker>(&page, "Delayed capture")->currentIndex(), -1);
    // 50 lies between the slider's steps at 48 and 56, so the label must show the stored number
    // and not one worked out from the slider's position.
    EXPECT_EQ(page.findChild<TickSlider*>()->valueLabel()->text(), "50 pt");
    EXPECT_EQ(page.findChild<WindowBackgroundPicker*>()->colourTile()->swatchColor(), QColor(Qt::white));
    // Another setting changes: the page shows again and still writes nothing of its own.
    settings.setWindowShadow(false);
    QStringList changed = changedKeys(before, temp.stored());
    EXPECT_EQ(changed, QStringList{"settings.window.shadow"});
    UserDefaults reread(temp.store.filePath());
    EXPECT_EQ(reread.integer("settings.capture.delaySeconds"), 7);
    EXPECT_EQ(reread.number("settings.window.padding"), 50.0);
    EXPECT_EQ(reread.string("settings.capture.editMode"), QString("later"));
}

TEST(Checkerboard, SquaresOfAPreviewTile) {
    const auto squares = Checkerboard::greySquares({96, 62});
    // 11 rows of 16 columns, grey where row and column add up to an even number.
    EXPECT_EQ(squares.size(), size_t(88));
    EXPECT_EQ(squares.front(), QRectF(0, 0, 6, 6));
    qreal lastRow = 0;
    // Rows are 6 points high, so the eleventh starts at 10 * 6 = 60.
    for (const QRectF& s : squares) lastRow = std::max(lastRow, s.y());
    EXPECT_EQ(lastRow, 60) << "the last row shows 2 points inside the tile";
    // A new QImage has undefined contents, so the white found below must have been painted by
    // paint() too, not left over from a background.
    QImage image(96, 62, QImage::Format_RGB32);
    QPainter p(&image);
    Checkerboard::paint(p, {96, 62});
    // The painter is ended before the pixels are read, so that its drawing is complete.
    p.end();
    EXPECT_EQ(image.pixel(0, 0), QColor::fromRgbF(0.89f, 0.89f, 0.89f).rgb());
    // Pixel 7 lies in column 1 of row 0. The sum 1 is odd, so the square is white.
    EXPECT_EQ(image.pixel(7, 0), qRgb(255, 255, 255));
}

TEST(HistoryPage, EachControlWritesItsKeyAndFollowsTheModel) {
    TempSettings temp;
    HistoryPage page(temp.settings, [] {});
    expectEachWritesItsKey(temp, page, {
        {"copies", [](QWidget* p) { clickCentre(named<SettingToggle>(p, "Save copied captures")); },
         "settings.history.saveCopies"},
        {"keep", [](QWidget* p) { clickCentre(named<SettingToggle>(p, "Keep copied text")); }, "settings.history.keep"},
        {"edge", [](QWidget* p) { choose(named<MenuPicker>(p, "Show history on"), "Top"); }, "settings.history.edge"},
        {"retention", [](QWidget* p) { choose(named<MenuPicker>(p, "Show captures from"), "All"); },
         "settings.history.retention"},
    });
    // The stored word differs from the label: "All" is kept as "forever".
    EXPECT_EQ(UserDefaults(temp.store.filePath()).string("settings.history.retention"), QString("forever"));
    auto* edge = named<MenuPicker>(&page, "Show history on");
    EXPECT_EQ(edge->count(), 3);
    EXPECT_EQ(edge->itemText(0), "Right");
    // From here the model changes and the controls follow, the reverse of the actions above.
    temp.settings.setHistoryEdge(HistoryEdge::left);
    temp.settings.setKeepHistory(true);
    EXPECT_EQ(edge->currentText(), "Left");
    EXPECT_TRUE(named<SettingToggle>(&page, "Keep copied text")->isChecked());
}

TEST(HistoryPage, ClearingTextAsksFirst) {
    TempSettings temp;
    int cleared = 0;
    HistoryPage page(temp.settings, [&] { ++cleared; });
    page.show();
    // Both answers are given on the same page. Cancel goes first, so a final count of 1 shows that
    // it cleared nothing and that "Clear Text" cleared once.
    for (const QString& answer : {QString("Cancel"), QString("Clear Text")}) {
        page.findChild<QPushButton*>("clearText")->click();
        // The pointer turns null if the box is deleted on closing, which lets the wait below
        // accept a deleted box as well as a hidden one.
        QPointer<QMessageBox> alert = openAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text(), "Clear the copied text?");
        QAbstractButton* button = nullptr;
        for (QAbstractButton* b : alert->buttons())
            if (b->text() == answer) button = b;
        ASSERT_TRUE(button);
        button->click();
        // The first box must be gone before the next round, or openAlert() could find it again
        // instead of the new one.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !alert || !alert->isVisible(); }));
    }
    EXPECT_EQ(cleared, 1);
}
