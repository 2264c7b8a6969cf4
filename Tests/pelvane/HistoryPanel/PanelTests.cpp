// The panel, its rail and cards over a real store, offscreen: showing and hiding, keys, cards and actions.
#include "PanelFixture.h"
#include "pelvane/Support/ShellFakes.h"
#include "MediaProbe.h"
#include "App/AppDelegate.h"
#include "Capture/Shared/ImageEncoder.h"
#include "Halvor/Appearance.h"
#include "History/MediaProbe.h"
#include "Support/DamagedGif.h"
#include "Support/FileFaults.h"
#include "Support/SparseGif.h"
#include "Support/WaitUntil.h"
#include "UI/History/AnimatedGIF.h"
#include "UI/History/HistoryChipBar.h"
#include "UI/History/HistoryRailModel.h"
#include "UI/History/VideoPreview.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QFileInfo>
#include <QImageReader>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QWheelEvent>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <mutex>

using namespace pelvane;
using namespace pelvane::test;

namespace {

QStringList buttonNames(const HistoryCard* card) {
    QStringList names;
    for (const QAbstractButton* b : card->actionButtons()) names << b->objectName() + "=" + b->toolTip();
    return names;
}

QAbstractButton* button(const HistoryCard* card, const QString& name) {
    for (QAbstractButton* b : card->actionButtons())
        if (b->objectName() == name) return b;
    return nullptr;
}

void key(QWidget* widget, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(widget, k, modifiers);
}

}  // namespace

using PanelState = PanelFixture;

// Hiding slides out and only then orders out; a second hide meanwhile does nothing, and a show meanwhile
// keeps the panel up. Once ordered out the content stands at rest again.
TEST_F(PanelState, HideSlidesOutOnceAndShowInBetweenKeepsThePanel) {
    start();
    showPanel();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->shell()->sliderOffset(), QPoint(0, 0));
    EXPECT_EQ(diary, QStringList{"Opened the history"});

    panel->hide();
    EXPECT_TRUE(panel->hiding());
    EXPECT_TRUE(panel->isVisible()) << "visible until ordered out";
    // Waits for the slide to move; on a starved machine its first step may already be its last.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->shell()->sliderOffset().x() > 0 || !panel->hiding(); }, 10000));
    const QPoint midway = panel->shell()->sliderOffset();
    const bool sliding = panel->hiding();
    panel->hide();  // the hotkey again during the slide-out
    EXPECT_EQ(panel->hiding(), sliding) << "a second hide neither restarts nor ends the slide-out";
    waitHidden();
    EXPECT_FALSE(panel->hiding());
    EXPECT_EQ(panel->shell()->sliderOffset(), QPoint(0, 0));
    if (sliding) {
        EXPECT_GT(midway.x(), 0);
    }

    showPanel();
    panel->hide();
    QTest::qWait(60);
    panel->show();  // before the slide-out ends
    EXPECT_FALSE(panel->hiding());
    QTest::qWait(ShadowedGlass::slideOutMs + 300);
    EXPECT_TRUE(panel->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->shell()->sliding(); }, 10000));
    EXPECT_EQ(panel->shell()->sliderOffset(), QPoint(0, 0));
}

TEST_F(PanelState, SlidesInFromTheConfiguredEdge) {
    start();
    for (HistoryEdge edge : {HistoryEdge::right, HistoryEdge::left, HistoryEdge::top}) {
        SCOPED_TRACE(rawValue(edge).toStdString());
        settings->setHistoryEdge(edge);
        panel->show();
        const QPoint first = panel->shell()->sliderOffset();
        const QSize size = panel->window()->size();
        // The spring starts from the whole panel off its edge.
        const QPoint away = edge == HistoryEdge::right  ? QPoint(1, 0)
                            : edge == HistoryEdge::left ? QPoint(-1, 0)
                                                        : QPoint(0, -1);
        EXPECT_GT(QPoint::dotProduct(first, away), (edge == HistoryEdge::top ? size.height() : size.width()) / 2);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->shell()->sliding(); }, 10000));
        EXPECT_EQ(panel->shell()->sliderOffset(), QPoint(0, 0));
        // The list lays itself out again once the store's refresh at opening is in, which a busy machine delays.
        EXPECT_TRUE(QTest::qWaitFor([&] { return rail().list()->horizontal() == (edge == HistoryEdge::top); }, 10000));
        panel->hide();
        waitHidden();
    }
}

// Without a compositing manager the window takes the glass's rounded shape and the glass is opaque; with one,
// the window is whole and the shadow shows around the glass.
TEST_F(PanelState, WithoutACompositorTheWindowIsCutToTheGlass) {
    start();
    for (bool compositor : {false, true}) {
        SCOPED_TRACE(compositor);
        panel->shell()->setSeeThroughCheck([compositor] { return compositor; });
        showPanel();
        QWidget* glass = panel->shell()->glass();
        const QRect box(glass->mapTo(panel->window(), QPoint()), glass->size());
        const QRegion mask = panel->window()->mask();
        EXPECT_EQ(panel->shell()->opaque(), !compositor);
        if (compositor) {
            EXPECT_TRUE(mask.isEmpty());
        } else {
            EXPECT_TRUE(mask.contains(box.center()));
            EXPECT_FALSE(mask.contains(box.topLeft())) << "a rounded corner";
            EXPECT_FALSE(mask.contains(QPoint(box.left() - 2, box.center().y()))) << "the strip beside the glass";
            const QImage image = glass->grab().toImage();
            EXPECT_EQ(image.pixelColor(image.width() / 2, 2).alpha(), 255);
        }
        panel->hide();
        waitHidden();
    }
}

// Every surface of the panel takes the theme's colours: dark glass with light ink, and the other way round.
TEST_F(PanelState, ThePanelFollowsTheAppearance) {
    start();
    showPanel();
    QWidget* glass = panel->shell()->glass();
    for (auto scheme : {halvor::Appearance::Scheme::dark, halvor::Appearance::Scheme::light}) {
        const bool dark = scheme == halvor::Appearance::Scheme::dark;
        SCOPED_TRACE(dark);
        halvor::Appearance::shared().setOverride(scheme);
        const QImage image = glass->grab().toImage();
        const QColor background = image.pixelColor(image.width() / 2, 2);
        EXPECT_EQ(background.lightnessF() < 0.5, dark) << qPrintable(background.name());
        // The chip bar's text and the rail's title are drawn in the ink that stands out from it.
        for (QWidget* part : {static_cast<QWidget*>(rail().findChild<HistoryChipBar*>())}) {
            ASSERT_TRUE(part);
            const QImage chips = part->grab().toImage();
            float extreme = dark ? 0 : 1;
            for (int y = 0; y < chips.height(); ++y)
                for (int x = 0; x < chips.width(); ++x) {
                    const QColor c = chips.pixelColor(x, y);
                    if (c.alpha() < 128) continue;
                    extreme = dark ? std::max(extreme, c.lightnessF()) : std::min(extreme, c.lightnessF());
                }
            EXPECT_EQ(extreme > 0.5, dark) << "the chips' ink";
        }
    }
    halvor::Appearance::shared().setOverride(std::nullopt);
}

using RailKeys = PanelFixture;

TEST_F(RailKeys, ArrowsMoveReturnCopiesAndEscapeCloses) {
    writeImage("a.png", {40, 30}, HistoryDate::now() - 30);
    writeImage("b.png", {40, 30}, HistoryDate::now() - 20);
    start();
    store->addText("some words\nand more");
    showPanel();
    ASSERT_EQ(rail().shown().size(), 3u);
    const QString text = rail().shown()[0].id, b = rail().shown()[1].id, a = rail().shown()[2].id;

    key(&rail(), Qt::Key_Down);
    EXPECT_EQ(rail().selection(), text);
    key(&rail(), Qt::Key_Right);
    key(&rail(), Qt::Key_Down);
    key(&rail(), Qt::Key_Down);
    EXPECT_EQ(rail().selection(), a) << "no wrapping at the end";
    key(&rail(), Qt::Key_Up);
    EXPECT_EQ(rail().selection(), b);

    // A selection hidden by the filter counts as none: Down picks the first of the new list.
    rail().setFilter(HistoryFilter::text);
    EXPECT_FALSE(rail().selectedItem());
    key(&rail(), Qt::Key_Return);
    EXPECT_TRUE(notices.empty()) << "Return without a selection does nothing";
    rail().setFilter(HistoryFilter::all);
    rail().setSelection(std::nullopt);
    key(&rail(), Qt::Key_Up);
    EXPECT_EQ(rail().selection(), a);

    rail().setSelection(text);
    key(&rail(), Qt::Key_Return);
    settle();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Copied");
    EXPECT_EQ(notices[0].body, "some words…") << "one line of body";
    EXPECT_EQ(notices[0].duration, 2);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "some words\nand more");
    EXPECT_TRUE(leaving()) << "Return copies and closes";
    waitHidden();

    showPanel();
    rail().setSelection(a);
    key(&rail(), Qt::Key_Return);
    settle();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].body, "The capture is on the clipboard.");
    waitHidden();

    showPanel();
    key(&rail(), Qt::Key_Escape);
    EXPECT_TRUE(panel->hiding());
    waitHidden();
}

// Ctrl+E edits a selected image and hides; on anything else the key passes on.
TEST_F(RailKeys, CtrlEEditsOnlyImages) {
    const QString image = writeImage("a.png", {40, 30});
    copyFixture("clip.mov", "v.mov", HistoryDate::now() - 10);
    start();
    QImage edited;
    panel->onEdit = [&](const QImage& i, double) { edited = i; };
    showPanel();
    rail().setSelection(savePath("v.mov"));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_E, Qt::ControlModifier, "e");
    QCoreApplication::sendEvent(&rail(), &press);
    EXPECT_FALSE(press.isAccepted()) << "not consumed for a video";
    settle();
    EXPECT_TRUE(edited.isNull());
    EXPECT_FALSE(panel->hiding());

    rail().setSelection(image);
    QKeyEvent again(QEvent::KeyPress, Qt::Key_E, Qt::ControlModifier, "e");
    QCoreApplication::sendEvent(&rail(), &again);
    EXPECT_TRUE(again.isAccepted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !edited.isNull(); }, 10000));
    EXPECT_EQ(edited.size(), QSize(40, 30));
    EXPECT_TRUE(panel->hiding());
}

// Editing something that is no readable image leaves the panel up and opens nothing.
TEST_F(RailKeys, EditOfTextVideoOrMissingFileDoesNothing) {
    copyFixture("clip.mov", "v.mov");
    const QString gone = writeImage("gone.png");
    start();
    store->addText("words");
    int calls = 0;
    panel->onEdit = [&](const QImage&, double) { ++calls; };
    showPanel();
    QFile::remove(gone);
    for (const HistoryItem& item : store->items()) panel->edit(item);
    HistoryItem missing = *find(gone);
    panel->edit(missing);
    settle();
    QTest::qWait(50);
    settle();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->hiding());
}

using Cards = PanelFixture;

TEST_F(Cards, ActionsByKind) {
    const QString png = writeImage("a.png", {40, 30}, HistoryDate::now() - 40);
    const QString gif = copyFixture("still.gif", "s.gif", HistoryDate::now() - 30);
    const QString mov = copyFixture("clip.mov", "v.mov", HistoryDate::now() - 20);
    start();
    store->addText("twenty");
    showPanel();
    const QString text = rail().shown()[0].id;
    for (const QString& id : {png, gif, mov, text}) rail().setHovered(id), settle();
    rail().setHovered(std::nullopt);

    const struct {
        QString id;
        QStringList buttons;
    } cases[] = {
        {png, {"pencil=Edit (Ctrl+E)", "icloud.and.arrow.up=Upload and copy the link", "folder=Show in File Manager",
               "trash=Move to Trash", "copy=Copy (Enter)"}},
        {gif, {"scissors=Trim", "icloud.and.arrow.up=Upload and copy the link", "folder=Show in File Manager",
               "trash=Move to Trash", "copy=Copy (Enter)"}},
        {mov, {"scissors=Trim", "photo.stack=Make GIF", "icloud.and.arrow.up=Upload and copy the link",
               "folder=Show in File Manager", "trash=Move to Trash", "copy=Copy (Enter)"}},
        {text, {"trash=Delete", "copy=Copy (Enter)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        HistoryCard* card = rail().card(c.id);
        ASSERT_TRUE(card);
        EXPECT_TRUE(card->actionButtons().isEmpty()) << "no actions unless highlighted";
        rail().setHovered(c.id);
        EXPECT_EQ(buttonNames(card), c.buttons);
        rail().setHovered(std::nullopt);
        EXPECT_TRUE(card->actionButtons().isEmpty());
    }

    // Selected and hovered: two cards show their actions at once.
    rail().setSelection(png, false);
    rail().setHovered(gif);
    EXPECT_FALSE(rail().card(png)->actionButtons().isEmpty());
    EXPECT_FALSE(rail().card(gif)->actionButtons().isEmpty());
    EXPECT_TRUE(rail().card(gif)->showsMovingPreview()) << "a hovered GIF plays";
    EXPECT_FALSE(rail().card(png)->showsMovingPreview());
    rail().setHovered(std::nullopt);
    EXPECT_FALSE(rail().card(gif)->showsMovingPreview()) << "back to the still thumbnail";
}

// A 14 KB GIF of 600 one-pixel frames over an 8192 × 8192 canvas: the card tells the canvas's size, and its
// still and its moving preview are composed by workers at card size; leaving the card stops its player.
TEST_F(Cards, AHugeSparseGIFPlaysAtCardSizeAndTellsItsCanvas) {
    const QString gif = savePath("huge.gif");
    writeSparseGif(QFile::encodeName(gif).toStdString(), 8192, 8192, 600);
    setDate(gif, HistoryDate::now() - 10);
    start();
    showPanel();
    const HistoryItem* item = find(gif);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->pixelWidth, 8192);
    EXPECT_EQ(item->pixelHeight, 8192);
    EXPECT_TRUE(HistoryRailModel::metaLine(*item, false, HistoryDate::now()).contains("8192 × 8192"));
    HistoryCard* card = rail().card(gif);
    ASSERT_TRUE(card);
    ASSERT_TRUE(waitUntil([&] { return !card->thumbnail().isNull(); }, 10000));
    EXPECT_EQ(card->thumbnail().size(), QSize(700, 700));

    rail().setHovered(gif);
    const AnimatedGIF* playing = card->gifPreview();
    ASSERT_TRUE(playing);
    ASSERT_TRUE(waitUntil([&] { return playing->framesShown() >= 3; }, 10000));
    const QSize box = (QSizeF(card->previewBox().size()) * card->devicePixelRatioF()).toSize();
    const int side = std::min(box.width(), box.height());
    EXPECT_EQ(playing->frame().size(), QSize(side, side));
    rail().setHovered(std::nullopt);
    EXPECT_FALSE(card->gifPreview());
    AnimatedGIF::waitForStopped();
}

// A frame with damaged pixels or of no size doesn't end the playing: the frames after it come round too.
TEST(CardPreview, DamagedAndEmptyFramesPlayOn) {
    using Damage = DamagedGif::Damage;
    QTemporaryDir dir;
    for (const auto& [frames, damage] : {std::pair{3, Damage::noSize}, {4, Damage::unreadablePixels}}) {
        SCOPED_TRACE(int(damage));
        const DamagedGif gif = DamagedGif::make(frames, 1, damage);
        const QString path = dir.filePath(QString("damaged-%1.gif").arg(int(damage)));
        gif.write(QFile::encodeName(path).toStdString());
        const uint8_t* last = gif.shown.back().pixels.data();
        {
            AnimatedGIF playing(path, QSize(80, 60));
            EXPECT_TRUE(waitUntil([&] {
                const QImage frame = playing.frame();
                return !frame.isNull() && frame.pixel(0, 0) == qRgb(last[0], last[1], last[2]);
            }, 10000)) << "the last frame never showed";
        }
        AnimatedGIF::waitForStopped();
    }
}

// Trim, Make GIF and Edit reach the coordinator through the callbacks start-up wires.
TEST_F(Cards, TrimMakeGIFAndEditReachTheCoordinator) {
    const QString png = writeImage("a.png", {40, 30}, HistoryDate::now() - 40);
    const QString mov = copyFixture("clip.mov", "v.mov", HistoryDate::now() - 20);
    start();
    CallLog log;
    TempSettings temp;
    AppDelegate::Parts parts;
    parts.settings = &temp.settings;
    struct Quiet : LaunchNotices {
        void prepare() override {}
        void post(const QString&, const QString&, double, Action) override {}
        void perform(const QVariantMap&, const std::optional<QString>&) override {}
        void error(const std::exception&) override {}
    } notices;
    parts.notices = &notices;
    parts.diagnostics.start = [](auto, auto) {};
    parts.neighbours = fakeNeighbours(log, nullptr);
    std::shared_ptr<HistoryPanel> shared(panel.get(), [](HistoryPanel*) {});
    parts.neighbours.history = shared;
    parts.makeCoordinator = [&log] { return std::make_unique<FakeCoordinator>(log); };
    parts.hotkeyBackend = std::make_unique<FakeHotkeys>();
    parts.icons = [](const QString&, double, double) { return QIcon(); };
    parts.claimSingleInstance = [] {};
    parts.runLaunchHooks = [](AppDelegate&) {};
    AppDelegate delegate(std::move(parts));
    delegate.applicationDidFinishLaunching();
    log.calls.clear();

    showPanel();
    rail().setHovered(mov);
    button(rail().card(mov), "photo.stack")->click();
    EXPECT_EQ(log.calls, QStringList{"makeGIF(" + mov + ")"});
    EXPECT_FALSE(panel->hiding()) << "Make GIF leaves the panel up";
    button(rail().card(mov), "scissors")->click();
    EXPECT_EQ(log.calls.last(), "openTrim(" + mov + ")");
    EXPECT_TRUE(panel->hiding()) << "Trim slides the panel out";
    waitHidden();

    showPanel();
    rail().setHovered(png);
    button(rail().card(png), "pencil")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.calls.size() == 3; }, 10000));
    EXPECT_TRUE(log.calls.last().startsWith("openEditor(")) << log.calls.last().toStdString();
    EXPECT_TRUE(leaving()) << "Edit slides the panel out";
    waitHidden();
    delegate.applicationWillTerminate();
}

TEST_F(Cards, DeleteRevealAndCopyAgain) {
    const QString png = writeImage("a.png", {40, 30}, HistoryDate::now() - 40);
    start();
    store->addText("gone soon");
    showPanel();
    const QString text = rail().shown()[0].id;

    rail().setHovered(png);
    button(rail().card(png), "folder")->click();
    EXPECT_EQ(revealed, QStringList{png});
    EXPECT_FALSE(panel->hiding());

    rail().setHovered(text);
    button(rail().card(text), "trash")->click();
    settle();
    EXPECT_EQ(rail().shown().size(), 1u);
    EXPECT_EQ(rail().card(text), nullptr);

    rail().setHovered(png);
    button(rail().card(png), "copy")->click();
    settle();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Copied");
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->hasUrls() || QGuiApplication::clipboard()->mimeData()->hasImage());
    waitHidden();

    showPanel();
    rail().setHovered(png);
    button(rail().card(png), "trash")->click();
    settle();
    EXPECT_FALSE(QFile::exists(png)) << "moved to the Trash";
    EXPECT_TRUE(rail().shown().empty());
    EXPECT_EQ(rail().emptyState()->isVisible(), true);
}

// A click selects; a double click edits an image and copies anything else.
TEST_F(Cards, ClicksSelectEditAndCopy) {
    const QString png = writeImage("a.png", {40, 30}, HistoryDate::now() - 40);
    const QString gif = copyFixture("still.gif", "s.gif", HistoryDate::now() - 30);
    start();
    int edits = 0;
    panel->onEdit = [&](const QImage&, double) { ++edits; };
    showPanel();
    HistoryCard* card = rail().card(gif);
    ASSERT_TRUE(card);
    const QPoint inside = card->previewBox().center();
    QTest::mouseClick(card, Qt::LeftButton, {}, inside);
    EXPECT_EQ(rail().selection(), gif);
    QTest::mouseDClick(card, Qt::LeftButton, {}, inside);
    settle();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Copied");
    waitHidden();

    showPanel();
    card = rail().card(png);
    QTest::mouseClick(card, Qt::LeftButton, {}, card->previewBox().center());
    EXPECT_EQ(rail().selection(), png);
    QTest::mouseDClick(card, Qt::LeftButton, {}, card->previewBox().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return edits == 1; }, 10000));
    EXPECT_EQ(notices.size(), 1u);
}

// A text card draws emoji in colour, not in the ink of its words.
TEST_F(Cards, TextCardsDrawEmojiInColour) {
    start();
    store->addText(QString::fromUtf8("😀❤️ words"));
    showPanel();
    HistoryCard* card = rail().card(rail().shown()[0].id);
    ASSERT_TRUE(card);
    const QImage face = card->grab().toImage();
    const double dpr = face.devicePixelRatio();
    const QRect box = card->previewBox();
    // The first line's two emoji, clear of the card's edge.
    int coloured = 0;
    for (int y = int((box.top() + 10) * dpr); y < int((box.top() + 28) * dpr); ++y)
        for (int x = int((box.left() + 10) * dpr); x < int((box.left() + 44) * dpr); ++x) {
            const QRgb p = face.pixel(x, y);
            coloured += std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)}) > 60;
        }
    EXPECT_GT(coloured, 40);
}

TEST_F(Cards, DragCarriesTheFileOrTheText) {
    const QString png = writeImage("a b.png", {40, 30}, HistoryDate::now() - 40);
    start();
    store->addText("dragged words");
    showPanel();
    const QString text = rail().shown()[0].id;
    std::unique_ptr<QMimeData> file(rail().card(png)->dragData());
    EXPECT_EQ(file->urls(), QList<QUrl>{QUrl::fromLocalFile(png)});
    EXPECT_TRUE(file->data("text/uri-list").startsWith("file:///"));
    std::unique_ptr<QMimeData> words(rail().card(text)->dragData());
    EXPECT_EQ(words->text(), "dragged words");
    EXPECT_FALSE(words->hasUrls());
    // A file that is gone offers nothing.
    QFile::remove(png);
    std::unique_ptr<QMimeData> gone(rail().card(png)->dragData());
    EXPECT_TRUE(gone->formats().isEmpty());
}

TEST_F(Cards, FilterWithoutItemsShowsTheEmptyState) {
    writeImage("a.png");
    start();
    showPanel();
    EXPECT_FALSE(rail().emptyState()->isVisible());
    rail().chips()->onChoose(HistoryFilter::videos);
    EXPECT_EQ(rail().filter(), HistoryFilter::videos);
    EXPECT_TRUE(rail().emptyState()->isVisible());
    rail().chips()->onChoose(HistoryFilter::screenshots);
    EXPECT_FALSE(rail().emptyState()->isVisible());
    // The pill glides to the chosen chip.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rail().chips()->pillRect() == rail().chips()->chipRect(HistoryFilter::screenshots); }, 5000));
}

// The select hook sets the filter and, a turn later, the item; a bad value changes nothing.
TEST_F(Cards, SelectHookPicksFilterAndItem) {
    const QString first = copyFixture("still.gif", "1.gif", HistoryDate::now() - 10);
    const QString second = copyFixture("still.gif", "2.gif", HistoryDate::now() - 20);
    writeImage("a.png");
    const struct {
        const char* value;
        HistoryFilter filter;
        std::optional<QString> selection;
    } cases[] = {
        {"GIFs:1", HistoryFilter::gifs, second},
        {"GIFs", HistoryFilter::gifs, first},
        {"GIFs:99", HistoryFilter::gifs, std::nullopt},
        {"bogus:1", HistoryFilter::all, std::nullopt},
        {":::", HistoryFilter::all, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        qputenv("PELVANE_HISTORY_SELECT", c.value);
        start();
        showPanel();
        QTest::qWait(20);
        EXPECT_EQ(rail().filter(), c.filter);
        EXPECT_EQ(rail().selection(), c.selection);
        panel.reset();
    }
    qunsetenv("PELVANE_HISTORY_SELECT");
}

// At launch the panel opens before the first scan has listed the files: the hook's index still counts them.
TEST_F(Cards, SelectHookWaitsForTheFirstScan) {
    for (int i = 0; i < 300; ++i) writeImage(QString("shot %1.png").arg(i), {16, 16}, HistoryDate::now() - 100 - i);
    copyFixture("still.gif", "1.gif", HistoryDate::now() - 10);
    const QString second = copyFixture("still.gif", "2.gif", HistoryDate::now() - 20);
    qputenv("PELVANE_HISTORY_SELECT", "GIFs:1");
    store = std::make_unique<HistoryStore>(*settings, dir.filePath("support"));
    panel = std::make_unique<HistoryPanel>(services());
    panel->show();
    qunsetenv("PELVANE_HISTORY_SELECT");
    EXPECT_TRUE(QTest::qWaitFor([&] { return rail().selection() == second; }, 20000))
        << (rail().selection() ? rail().selection()->toStdString() : "nothing selected");
    EXPECT_EQ(rail().filter(), HistoryFilter::gifs);
}

// A one-line text card grows to hold its action layer, in the side rail and in the top strip.
TEST_F(Cards, ActionLayerFitsInsideAOneLineTextCard) {
    writeTexts({"one line"});
    for (const HistoryEdge edge : {HistoryEdge::right, HistoryEdge::top}) {
        SCOPED_TRACE(int(edge));
        settings->setHistoryEdge(edge);
        start();
        showPanel();
        const QString id = rail().shown().front().id;
        rail().setSelection(id, false);
        HistoryCard* card = rail().card(id);
        ASSERT_TRUE(card);
        const QList<QAbstractButton*> buttons = card->actionButtons();
        ASSERT_EQ(buttons.size(), 2);
        for (const QAbstractButton* b : buttons) {
            const QRect at(b->mapTo(card, QPoint(0, 0)), b->size());
            EXPECT_TRUE(card->previewBox().contains(at)) << b->objectName().toStdString();
            EXPECT_TRUE(card->rect().contains(at)) << b->objectName().toStdString();
        }
        panel.reset();
    }
}

// The scroll bar lies over the list's edge: cards are as wide in a long history as in a short one, and
// the wheel still scrolls.
TEST_F(Cards, ScrollBarTakesNoWidthFromTheCards) {
    const QString first = writeImage("first.png", {64, 48}, HistoryDate::now() - 1000);
    start();
    showPanel();
    HistoryList* list = rail().list();
    ASSERT_TRUE(rail().card(first));
    const int alone = rail().card(first)->width();
    EXPECT_EQ(list->mainScrollBar()->maximum(), 0);

    for (int i = 0; i < 30; ++i) store->addFile(writeImage(QString("more %1.png").arg(i), {64, 48}));
    settle();
    ASSERT_GT(list->mainScrollBar()->maximum(), 0);
    EXPECT_EQ(list->viewport()->width(), list->width());
    const QString top = rail().shown().front().id;
    ASSERT_TRUE(rail().card(top));
    EXPECT_EQ(rail().card(top)->width(), alone);
    const QList<QScrollBar*> shown = list->findChildren<QScrollBar*>();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const QScrollBar* bar) {
        return bar->isVisible() && bar->orientation() == Qt::Vertical && bar->geometry().right() == list->width() - 1;
    })) << "no bar over the right edge";

    const QPointF at(list->viewport()->width() / 2.0, 40);
    QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(list->viewport(), &wheel);
    EXPECT_GT(list->mainScrollBar()->value(), 0);
}

// Only the cards near the visible area are built, however long the history.
TEST_F(Cards, LongHistoriesBuildOnlyVisibleCards) {
    QStringList texts;
    for (int i = 0; i < 2000; ++i) texts << QString("text %1\nsecond line").arg(i);
    writeTexts(texts);
    start();
    showPanel();
    HistoryList* list = rail().list();
    EXPECT_EQ(rail().shown().size(), 2000u);
    EXPECT_LT(list->builtCards(), 40);
    EXPECT_GT(list->builtCards(), 0);
    list->mainScrollBar()->setValue(list->mainScrollBar()->maximum());
    EXPECT_LT(list->builtCards(), 40);
    EXPECT_TRUE(rail().card(rail().shown().back().id));
    // Selecting the first item scrolls back to it.
    rail().setSelection(rail().shown().front().id);
    const int top = list->itemRect(rail().shown().front().id).top();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->mainScrollBar()->value() == top; }, 5000));
    EXPECT_TRUE(rail().card(rail().shown().front().id));
}

// A still card is copied from a picture drawn once: the picture follows the selection, the thumbnail and
// the appearance, and a card built again for the same item looks the same.
TEST_F(Cards, StillCardsFollowSelectionThumbnailAndAppearance) {
    const QString png = writeImage("a.png", {400, 300}, HistoryDate::now() - 40, Qt::blue);
    start();
    showPanel();
    HistoryCard* card = rail().card(png);
    ASSERT_TRUE(card);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->thumbnail().isNull(); }, 10000));
    const QImage plain = card->grab().toImage();
    const QPoint middle = card->previewBox().center();
    EXPECT_EQ(plain.pixelColor(middle), QColor(Qt::blue)) << "the thumbnail, not the placeholder";

    rail().setSelection(png, false);
    const QPoint border(1, middle.y());
    EXPECT_NE(card->grab().toImage().pixelColor(border), plain.pixelColor(border)) << "no selection border";
    rail().setSelection(std::nullopt, false);
    settle();
    EXPECT_EQ(card->grab().toImage(), plain);

    halvor::Appearance::shared().setOverride(halvor::Appearance::Scheme::dark);
    const QImage dark = card->grab().toImage();
    halvor::Appearance::shared().setOverride(halvor::Appearance::Scheme::light);
    const QImage light = card->grab().toImage();
    halvor::Appearance::shared().setOverride(std::nullopt);
    EXPECT_NE(dark, light) << "the line of facts keeps its old ink";
}

using Previews = PanelFixture;

TEST_F(Previews, ThumbnailsAreBoundedAndMadeOffTheGuiThread) {
    QTemporaryDir folder;
    const struct {
        QSize size;
        const char* format;
        QSize thumbnail;
    } cases[] = {
        {{4000, 3000}, "PNG", {700, 525}},
        {{300, 200}, "PNG", {300, 200}},
        {{1000, 3000}, "JPEG", {233, 700}},
    };
    for (const auto& c : cases) {
        QImage image(c.size, QImage::Format_RGB32);
        image.fill(Qt::green);
        const QString path = folder.filePath(QString("%1x%2").arg(c.size.width()).arg(c.size.height()));
        ASSERT_TRUE(image.save(path, c.format));
        EXPECT_EQ(Thumbnails::decodeImage(path, 700).size(), c.thumbnail) << path.toStdString();
    }
    EXPECT_EQ(Thumbnails::decodeImage(sourceDir() + "/Tests/pelvane/History/Fixtures/still.gif", 700).isNull(), false);
    const QImage heic = Thumbnails::decodeImage(sourceDir() + "/Tests/pelvane/History/Fixtures/still.heic", 700);
    EXPECT_FALSE(heic.isNull());
    EXPECT_LE(std::max(heic.width(), heic.height()), 700);
    EXPECT_TRUE(Thumbnails::decodeImage(folder.filePath("missing.png"), 700).isNull());

    // A video shows its first picture, scaled down; one that cannot be read shows the placeholder.
    const QString movie = folder.filePath("clip.mp4");
    ASSERT_TRUE(writeMovie(movie.toStdString(), MovieOptions{.width = 1600, .height = 900, .frames = 10}));
    EXPECT_EQ(Thumbnails::decodeVideo(movie, 700).size(), QSize(700, 393));
    EXPECT_EQ(Thumbnails::decodeVideo(movie, 2000).size(), QSize(1600, 900));
    EXPECT_TRUE(Thumbnails::decodeVideo(folder.filePath("missing.mp4"), 700).isNull());

    // Beyond Qt's default allocation limit (about 33 megapixels), for Edit.
    QImage wide(11520, 3240, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    const QString widePath = folder.filePath("wide.png");
    ASSERT_TRUE(wide.save(widePath, "PNG", 0));
    EXPECT_EQ(Thumbnails::firstImage(widePath).size(), QSize(11520, 3240));

    // The card asks and shows the result when it comes back to the GUI thread.
    const QString png = writeImage("big.png", {1400, 700});
    start();
    showPanel();
    HistoryCard* card = rail().card(png);
    ASSERT_TRUE(card);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->thumbnail().isNull(); }, 10000));
    EXPECT_EQ(card->thumbnail().size(), QSize(700, 350));
}

// A FIFO or a device where an image is looked for is never opened (a FIFO's open waits for a writer): every
// reader of image files gives nothing, at once, whatever the name says.
TEST_F(Previews, AFifoOrADeviceGivesNoImageWithoutWaiting) {
    QTemporaryDir folder;
    const QString fifo = folder.filePath("pelvane-shot.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto noSize = [](MediaProbe::PixelSize size) { return size.width == 0 && size.height == 0; };
    for (const QString& path : {fifo, QString("/dev/zero")}) {
        SCOPED_TRACE(path.toStdString());
        const QByteArray name = QFile::encodeName(path);
        const std::function<bool()> readers[] = {
            [&] { return Thumbnails::decodeImage(path, 160).isNull(); },
            [&] { return Thumbnails::firstImage(path).isNull(); },
            [&] { return MediaProbe::image(path).isNull(); },
            [&] { return noSize(MediaProbe::pixelSize(path)); },
            [&] {
                MediaProbe::PixelSize size;
                return !MediaProbe::pngHeaderSizeAt(AT_FDCWD, name.constData(), size) &&
                       !MediaProbe::gifHeaderSizeAt(AT_FDCWD, name.constData(), size);
            },
        };
        for (size_t i = 0; i < std::size(readers); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(withinDeadline(readers[i], fifo));
        }
    }
}

// A file of a format captures are never made in is not read as an image, whatever its name: an SVG named as a PNG
// would have Qt open the files it names, a FIFO among them.
TEST_F(Previews, AnImageOfAnotherFormatIsNotRead) {
    QTemporaryDir folder;
    const QString fifo = folder.filePath("named.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const test::WaitingWriter writer(QFile::encodeName(fifo).toStdString());
    const QString svg = folder.filePath("pelvane-shot.png");
    QFile file(svg);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
               "height=\"64\"><rect width=\"64\" height=\"64\" fill=\"red\"/><image xlink:href=\"" +
               QFile::encodeName(fifo) + "\" width=\"64\" height=\"64\"/></svg>");
    file.close();
    const auto noSize = [](MediaProbe::PixelSize size) { return size.width == 0 && size.height == 0; };
    const std::function<bool()> readers[] = {
        [&] { return Thumbnails::decodeImage(svg, 160).isNull(); },
        [&] { return Thumbnails::firstImage(svg).isNull(); },
        [&] { return MediaProbe::image(svg).isNull(); },
        [&] { return noSize(MediaProbe::pixelSize(svg)); },
    };
    for (size_t i = 0; i < std::size(readers); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(withinDeadline(readers[i], fifo));
    }
    EXPECT_FALSE(writer.readerCame());
}

// A HEIF image is decoded within the limit Qt's readers keep to, as a PNG is: a small file can claim a huge picture.
TEST_F(Previews, AHeifImageIsDecodedWithinTheAllocationLimit) {
    QTemporaryDir folder;
    QImage picture(1024, 1024, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const std::optional<QByteArray> heic = ImageEncoder::heic(picture);
    ASSERT_TRUE(heic);
    const QString heicPath = folder.filePath("shot.heic");
    const QString pngPath = folder.filePath("shot.png");
    QFile file(heicPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*heic);
    file.close();
    ASSERT_TRUE(picture.save(pngPath, "PNG"));
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    const bool heicRefused = MediaProbe::image(heicPath).isNull();
    const bool pngRefused = MediaProbe::image(pngPath).isNull();
    QImageReader::setAllocationLimit(limit);
    EXPECT_TRUE(heicRefused);
    EXPECT_TRUE(pngRefused);
    EXPECT_EQ(MediaProbe::image(heicPath).size(), QSize(1024, 1024));
}

// Thumbnails are decoded newest request first, two at a time; a request whose card has left the view is
// dropped before it starts.
TEST_F(Previews, ThumbnailsTakeTheNewestRequestFirstAndDropCardsThatLeft) {
    Thumbnails thumbnails;
    std::mutex lock;
    std::condition_variable released;
    QSet<QString> free;
    QStringList started;
    thumbnails.setVideoFrameReader([&](const QString& path, int) {
        std::unique_lock guard(lock);
        started << path;
        released.wait(guard, [&] { return free.contains(path) || free.contains("*"); });
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::gray);
        return image;
    });
    const auto release = [&](const QString& name) {
        std::lock_guard guard(lock);
        free << name;
        released.notify_all();
    };
    const auto startedSoFar = [&] {
        std::lock_guard guard(lock);
        return started;
    };
    std::vector<std::unique_ptr<QObject>> cards;
    QStringList delivered;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        cards.push_back(std::make_unique<QObject>());
        thumbnails.request(name, true, name, cards.back().get(), [&delivered, name](const QImage&) { delivered << name; });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return startedSoFar().size() == 2; }, 10000));
    EXPECT_EQ(QSet<QString>(started.begin(), started.end()), QSet<QString>({"a", "b"}));
    // c and d scrolled out of view before their turn: one card is gone, the other was retired.
    cards[2].reset();
    thumbnails.forget(cards[3].get());
    release("a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return startedSoFar().size() == 3; }, 10000));
    EXPECT_EQ(startedSoFar().back(), "f") << "the newest request goes first";
    release("*");
    thumbnails.waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(startedSoFar().mid(2), QStringList({"f", "e"}));
    EXPECT_EQ(QSet<QString>(delivered.begin(), delivered.end()), QSet<QString>({"a", "b", "e", "f"}));
}

// A video is thumbnailed and previewed upright by its rotation tag, scaled while decoding.
TEST_F(Previews, RotatedVideosShowUpright) {
    QTemporaryDir folder;
    const QString plain = folder.filePath("plain.mp4"), turned = folder.filePath("turned.mp4");
    ASSERT_TRUE(writeMovie(plain.toStdString(), MovieOptions{.width = 320, .height = 192, .frames = 3}));
    ASSERT_TRUE(writeMovie(turned.toStdString(), MovieOptions{.width = 320, .height = 192, .frames = 3, .rotation = 90}));
    const QImage upright = Thumbnails::decodeVideo(plain, 160).transformed(QTransform().rotate(90));
    const QImage thumbnail = Thumbnails::decodeVideo(turned, 160);
    ASSERT_EQ(thumbnail.size(), QSize(96, 160));
    // The same picture, turned: corners and middle alike within the codec's error.
    for (const QPoint at : {QPoint(2, 2), QPoint(93, 2), QPoint(2, 157), QPoint(93, 157), QPoint(48, 80)}) {
        const QColor a = thumbnail.pixelColor(at), b = upright.pixelColor(at);
        EXPECT_LE(std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()), 30)
            << at.x() << "," << at.y();
    }

    VideoPreview preview(turned, QSize(60, 60));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview.frame().isNull(); }, 20000));
    EXPECT_EQ(preview.frame().size(), QSize(60, 100)) << "portrait, just covering the box";
}

// A hovered video plays at the card's size, not the video's; however long the GUI thread is held up, at
// most one frame waits for it; and the decoding stops when the preview goes.
TEST_F(Previews, VideoPreviewPlaysAtCardSizeKeepsOneFrameWaitingAndStops) {
    QTemporaryDir folder;
    const QString movie = folder.filePath("clip.mp4");
    ASSERT_TRUE(writeMovie(movie.toStdString(), MovieOptions{.width = 1280, .height = 720, .frames = 60}));
    auto preview = std::make_unique<VideoPreview>(movie, QSize(300, 170));
    int changes = 0;
    QObject::connect(preview.get(), &VideoPreview::frameChanged, [&] { ++changes; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview->framesShown() >= 3; }, 30000));
    EXPECT_EQ(preview->frame().size(), QSize(302, 170));

    // The GUI thread busy for a while: the worker replaces its waiting frame rather than queueing more.
    for (int stall = 0; stall < 3; ++stall) {
        QThread::msleep(400);
        const int before = changes;
        QCoreApplication::processEvents();
        EXPECT_LE(changes - before, 1);
    }
    // It loops: more frames than the clip holds arrive while it lives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview->framesShown() > 70; }, 60000)) << preview->framesShown();

    preview.reset();
    VideoPreview::waitForStopped();
    const int after = changes;
    QTest::qWait(100);
    EXPECT_EQ(changes, after);

    // A file that can't be played leaves the preview empty.
    VideoPreview broken(folder.filePath("missing.mp4"), QSize(300, 170));
    QTest::qWait(200);
    EXPECT_TRUE(broken.frame().isNull());
}

// Over the top strip a vertical wheel scrolls sideways: 10 points a notch, a precise delta as it says,
// clamped at both ends, and every converted event is taken.
TEST_F(Cards, TheStripTurnsVerticalWheelingSideways) {
    for (int i = 0; i < 30; ++i) writeImage(QString("s%1.png").arg(i), {40, 30}, HistoryDate::now() - i);
    settings->setHistoryEdge(HistoryEdge::top);
    start();
    showPanel();
    HistoryList* list = rail().list();
    ASSERT_TRUE(list->horizontal());
    QScrollBar* bar = list->mainScrollBar();
    ASSERT_GT(bar->maximum(), 200);
    const int end = bar->maximum();
    const struct {
        int from;
        QPoint pixels, angles;
        int to;
    } cases[] = {
        {100, {}, {0, 120}, 90},  {100, {0, 4}, {0, 48}, 96}, {100, {}, {0, -360}, 130},
        {0, {}, {0, 120}, 0},     {end, {}, {0, -120}, end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        bar->setValue(c.from);
        const QPointF at(list->viewport()->width() / 2.0, 40);
        QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), c.pixels, c.angles, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(list->viewport(), &wheel);
        EXPECT_TRUE(wheel.isAccepted());
        EXPECT_EQ(bar->value(), c.to);
    }
    // The side rail scrolls as any list does.
    settings->setHistoryEdge(HistoryEdge::right);
    EXPECT_FALSE(list->horizontal());
}
