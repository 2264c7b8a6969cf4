// The panel on the test desktop: placement on both monitors, focus, Escape, drag-out, screenshots, and the
// real program's two launch variables.
#include "Support/TestEnvironment.h"
#include "PanelFixture.h"
#include "MediaProbe.h"

#include "Halvor/Appearance.h"
#include "UI/History/VideoPreview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDrag>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <csignal>

using namespace pelvane;
using namespace pelvane::test;

namespace {

QString artifacts() { return artifactsDir("pelvane/HistoryPanel"); }

// Qt's coordinates: xdotool's are the device pixels, which differ on the scaled monitor.
void pointAt(QPoint global) {
    // The move only takes effect once the window system has handled it, so the cursor is polled
    // for up to three seconds. A summed offset below 3 counts as arrived: off by (1, 1) passes,
    // off by (2, 1) does not.
    QCursor::setPos(global);
    EXPECT_TRUE(QTest::qWaitFor([&] { return (QCursor::pos() - global).manhattanLength() < 3; }, 3000));
}

// The panel as the screen shows it.
QImage screenshot(const QWidget* window) {
    QScreen* screen = window->screen();
    // Window 0 stands for the whole screen, so the picture holds what is really displayed in that
    // area, including anything lying over the panel. The offsets are relative to the screen: a
    // window at x 2000 on a screen starting at 1920 is grabbed from 80.
    return screen->grabWindow(0, window->x() - screen->geometry().x(), window->y() - screen->geometry().y(),
                              window->width(), window->height())
        .toImage();
}

// A window's property as xprop prints it ("" when unset).
QString property(const QWidget* window, const char* name) {
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(window->winId()), name});
    xprop.waitForFinished(10000);
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    // A set property prints as "_NET_WM_DESKTOP(CARDINAL) = 4294967295", which gives "4294967295".
    // Everything after the first separator is kept, even if the value holds another one. An unset
    // property prints no separator, and neither does an xprop that failed, so both give the empty
    // string.
    return out.contains(" = ") ? out.section(" = ", 1) : QString();
}

}  // namespace

// Tests build the store and panel first with fill() or start(), then place the pointer, then call
// showAndSettle(). The pointer has to be in place before the panel is shown, because it decides
// which monitor the panel opens on.
class PanelDesktop : public PanelFixture {
protected:
    void SetUp() override {
        // A failed assertion here returns before the fixture is built, and the test body is then
        // skipped. TearDown still runs, on pointers that are still null.
        ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
        PanelFixture::SetUp();
    }
    // A folder of generated captures and texts, one a day back and the rest today.
    void fill() {
        const QColor colors[] = {QColor("#3b82f6"), QColor("#ef4444"), QColor("#10b981"), QColor("#f59e0b")};
        // The widths run 1280, 1440, 1600 and 1760, and the dates 10, 20, 30 and 40 minutes back,
        // so the first image is the newest. The GIF below, 50 minutes back, is older than all
        // four.
        for (int i = 0; i < 4; ++i)
            writeImage(QString("Screenshot %1.png").arg(i), {1280 + 160 * i, 800}, HistoryDate::now() - 600 * (i + 1),
                       colors[i]);
        copyFixture("still.gif", "Recording.gif", HistoryDate::now() - 3000);
        copyFixture("clip.mov", "Recording.mov", daysAgo(1));
        // The files are in the folder before the store first scans it. The text has to come after
        // this call, which is what creates the store.
        start();
        store->addText("Meeting notes\nShip the panel on Friday\nCheck the strip at the top edge");
        settle();
    }
    // The window manager's focus is on the panel.
    bool hasKeys() const { return QGuiApplication::focusWindow() == panel->window()->windowHandle(); }
    // Waits for the window to be exposed, then for the slide to end, then for thumbnails, so that
    // geometry and pictures are final. A failed assertion leaves only this helper, and the calling
    // test carries on.
    void showAndSettle() {
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel->window(), 10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->shell()->sliding(); }, 10000));
        settle();
        QTest::qWait(100);
    }
};

// The panel docks to each edge of the screen under the mouse, on either monitor, and takes the keys.
TEST_F(PanelDesktop, DocksToEachEdgeOfTheScreenUnderTheMouse) {
    fill();
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_GE(screens.size(), 2) << "the test desktop has two monitors";
    for (QScreen* screen : screens) {
        for (HistoryEdge edge : {HistoryEdge::right, HistoryEdge::left, HistoryEdge::top}) {
            SCOPED_TRACE((screen->name() + " " + rawValue(edge)).toStdString());
            settings->setHistoryEdge(edge);
            pointAt(screen->geometry().center());
            showAndSettle();
            // The available area leaves out space reserved by docks and bars, and the panel must
            // fit inside it rather than the full screen.
            const QRect visible = screen->availableGeometry();
            const QRect frame = panel->window()->geometry();
            EXPECT_EQ(panel->window()->screen(), screen);
            if (edge == HistoryEdge::top) {
                EXPECT_EQ(frame, QRect(visible.x(), visible.y(), visible.width(), 276));
            } else {
                EXPECT_EQ(frame.size(), QSize(376, visible.height()));
                EXPECT_EQ(frame.y(), visible.y());
                // QRect::right() is left + width - 1 for both rectangles, so they compare
                // directly. With an available area 1920 wide from 0, both are 1919, which puts the
                // 376 wide panel at x 1544.
                EXPECT_EQ(edge == HistoryEdge::right ? frame.right() : frame.left(),
                          edge == HistoryEdge::right ? visible.right() : visible.left());
            }
            // Focus arrives from the window manager some time after the window is shown, so it is
            // waited for rather than checked once.
            EXPECT_TRUE(QTest::qWaitFor([&] { return hasKeys(); }, 5000));
            // The file name carries only the edge, so a picture from the second monitor would
            // overwrite the first one's.
            if (screen == screens.front())
                screenshot(panel->window()).save(artifacts() + "/panel-" + rawValue(edge) + ".png");
            panel->hide();
            waitHidden();
        }
    }
}

// On every desktop, above the rest, and in no taskbar or pager: each time it is shown, as the window manager
// forgets the states of a withdrawn window, also when it is shown again before the window manager has finished
// withdrawing it.
TEST_F(PanelDesktop, StaysOnEveryDesktopOutOfTaskbarAndPager) {
    start();
    pointAt(QGuiApplication::primaryScreen()->geometry().center());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        showAndSettle();
        const auto states = [&] { return property(panel->window(), "_NET_WM_STATE"); };
        const auto desktop = [&] { return property(panel->window(), "_NET_WM_DESKTOP"); };
        // The properties are read afresh on each poll, as the window manager sets them in its own
        // time and may list the states in any order. 4294967295 is 0xFFFFFFFF, the desktop number
        // that means all desktops.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return states().contains("_NET_WM_STATE_SKIP_TASKBAR") && states().contains("_NET_WM_STATE_SKIP_PAGER") &&
                   states().contains("_NET_WM_STATE_ABOVE") && desktop() == "4294967295";
        }, 10000)) << states().toStdString() << " on desktop " << desktop().toStdString();
        panel->hide();
        // This returns as soon as Qt calls the panel hidden, without waiting for the window
        // manager, so the next round can show it while the withdrawal is still under way.
        waitHidden();
    }
}

// The save folder is left empty and no text is added, so the rail has nothing to list and shows
// its empty state.
TEST_F(PanelDesktop, EmptyPanelScreenshot) {
    start();
    pointAt(QGuiApplication::primaryScreen()->geometry().center());
    showAndSettle();
    EXPECT_TRUE(rail().emptyState()->isVisible());
    screenshot(panel->window()).save(artifacts() + "/panel-empty.png");
    panel->hide();
    waitHidden();
}

// Hovered and selected cards with their actions, at the right edge.
TEST_F(PanelDesktop, FullPanelScreenshot) {
    fill();
    settings->setHistoryEdge(HistoryEdge::right);
    pointAt(QGuiApplication::primaryScreen()->geometry().center());
    showAndSettle();
    // One card is selected and a different one hovered, so a single picture shows both states.
    rail().setSelection(rail().shown()[1].id);
    HistoryCard* hovered = rail().card(rail().shown()[2].id);
    ASSERT_TRUE(hovered);
    pointAt(hovered->mapToGlobal(hovered->previewBox().center()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rail().hovered() == rail().shown()[2].id; }, 5000));
    settle();
    QTest::qWait(200);
    screenshot(panel->window()).save(artifacts() + "/panel-full.png");
    halvor::Appearance::shared().setOverride(halvor::Appearance::Scheme::dark);
    QTest::qWait(200);
    screenshot(panel->window()).save(artifacts() + "/panel-full-dark.png");
    // The appearance is shared by the whole process; without this reset the tests that follow
    // would run in the dark scheme.
    halvor::Appearance::shared().setOverride(std::nullopt);
    panel->hide();
    waitHidden();
}

// A video card under the real pointer plays at its own size in device pixels, on the 1x and the 2x monitor,
// and stops when the pointer leaves it. Screenshots with a one-line text card selected, light and dark.
TEST_F(PanelDesktop, HoveredVideoPlaysAtTheCardSizeOnEachMonitor) {
    for (int i = 0; i < 6; ++i)
        writeImage(QString("Screenshot %1.png").arg(i), {1280, 800}, HistoryDate::now() - 600 * (i + 1), QColor("#3b82f6"));
    const QString video = savePath("Recording.mp4");
    ASSERT_TRUE(writeMovie(QFile::encodeName(video).toStdString(), MovieOptions{.width = 1280, .height = 720, .frames = 60}));
    setDate(video, HistoryDate::now() - 60);
    start();
    store->addText("Copied a single line");
    settle();
    const QString text = rail().shown().front().id;
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_GE(screens.size(), 2) << "the test desktop has two monitors";
    for (QScreen* screen : screens) {
        SCOPED_TRACE(screen->name().toStdString());
        pointAt(screen->geometry().center());
        showAndSettle();
        ASSERT_EQ(panel->window()->screen(), screen);
        rail().setSelection(text, false);
        // A capture's id is its file path, so the path finds the card.
        HistoryCard* card = rail().card(video);
        ASSERT_TRUE(card);
        pointAt(card->mapToGlobal(card->previewBox().center()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return card->videoPreview() && card->videoPreview()->framesShown() >= 3; }, 20000));
        // The frame must cover the preview box in device pixels and keep its proportions. A 200 x
        // 100 box on the 2x monitor is 400 x 200, and 1280 x 720 expanded over it gives 400 x 225.
        const QSize box = (QSizeF(card->previewBox().size()) * card->devicePixelRatioF()).toSize();
        EXPECT_EQ(card->videoPreview()->frame().size(), QSize(1280, 720).scaled(box, Qt::KeepAspectRatioByExpanding));
        // More than five further frames must follow, which tells continued playback from a preview
        // that stalls after its first few.
        const int shown = card->videoPreview()->framesShown();
        EXPECT_TRUE(QTest::qWaitFor([&] { return card->videoPreview()->framesShown() > shown + 5; }, 20000));
        const QString name = screen == screens.front() ? "1x" : "2x";
        screenshot(panel->window()).save(artifacts() + "/panel-video-" + name + ".png");
        halvor::Appearance::shared().setOverride(halvor::Appearance::Scheme::dark);
        QTest::qWait(200);
        screenshot(panel->window()).save(artifacts() + "/panel-video-" + name + "-dark.png");
        halvor::Appearance::shared().setOverride(std::nullopt);

        // Out of the card onto the header: the preview goes.
        pointAt(rail().closeButton()->mapToGlobal(QPoint(-40, 4)));
        // The card is asked again on each poll and no pointer to the preview is kept, since the
        // preview is expected to disappear.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !card->videoPreview(); }, 5000));
        panel->hide();
        waitHidden();
    }
}

// Another window taking focus hides the panel; so does Escape.
TEST_F(PanelDesktop, HidesOnLossOfFocusAndOnEscape) {
    fill();
    pointAt(QGuiApplication::primaryScreen()->geometry().center());
    // Shown a second time, as the hotkey does it: the focus must be seen again.
    showAndSettle();
    panel->hide();
    waitHidden();
    showAndSettle();
    // The panel must hold the focus before the click below can take it away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasKeys(); }, 5000));
    QWidget other;
    other.setWindowTitle("other");
    other.setGeometry(200, 200, 300, 200);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, 10000));
    const QPoint centre = other.mapToGlobal(other.rect().center());
    // A real click makes the window manager move the focus. The call blocks this process, so the
    // panel reacts only in the wait that follows.
    QProcess::execute("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 10000)) << "stayed up after losing focus";
    other.hide();

    showAndSettle();
    // xdotool sends the key to whichever window has the focus, so it has to be the panel by then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasKeys(); }, 5000));
    QProcess::execute("xdotool", {"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 10000)) << "Escape did not hide it";
}

// Dragging a card offers the file as text/uri-list, a text card its text.
TEST_F(PanelDesktop, DragOutCarriesTheFileOrTheText) {
    fill();
    settings->setHistoryEdge(HistoryEdge::right);
    pointAt(QGuiApplication::primaryScreen()->geometry().center());
    showAndSettle();
    // The braced list holds copies of both items, so they stay valid if the rail's list changes
    // during a drag.
    for (const HistoryItem& item : {rail().shown()[0], rail().shown()[1]}) {
        SCOPED_TRACE(item.id.toStdString());
        HistoryCard* card = rail().card(item.id);
        ASSERT_TRUE(card);
        const QPoint from = card->mapToGlobal(card->previewBox().center());
        QStringList formats;
        QByteArray uris;
        QString text;
        // Looks at the drag while it runs, then lets go.
        QTimer probe;
        probe.setInterval(50);
        // A running drag has its own event loop, in which this timer still fires. The first tick
        // that finds the drag records its data, and filled formats make later ticks return. The
        // tool is started detached so the loop stays free to handle the input; Escape comes before
        // the release, so the drag is cancelled and nothing is dropped.
        QObject::connect(&probe, &QTimer::timeout, [&] {
            QDrag* drag = card->findChild<QDrag*>();
            if (!drag || !drag->mimeData() || !formats.isEmpty()) return;
            formats = drag->mimeData()->formats();
            uris = drag->mimeData()->data("text/uri-list");
            text = drag->mimeData()->text();
            QProcess::startDetached("xdotool", {"key", "Escape", "mouseup", "1"});
        });
        probe.start();
        QProcess::execute("xdotool", {"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1"});
        QTest::qWait(100);
        // The pointer moves in small steps with the button held, 15 left and 5 down each time,
        // reaching (-60, +20) at most. It stops once the probe has seen the drag.
        for (int step = 1; step <= 4 && formats.isEmpty(); ++step) {
            QProcess::execute("xdotool",
                              {"mousemove", QString::number(from.x() - 15 * step), QString::number(from.y() + 5 * step)});
            QTest::qWait(100);
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !formats.isEmpty(); }, 5000));
        // If no drag started, the probe never released the button, and it would still be down for
        // the next item.
        QProcess::execute("xdotool", {"mouseup", "1"});
        probe.stop();
        if (item.path) {
            EXPECT_TRUE(formats.contains("text/uri-list")) << formats.join(',').toStdString();
            // A URI list ends its lines with CR LF, hence the trim. Comparing as URLs rather than
            // as text leaves the parsing to QUrl.
            EXPECT_EQ(QUrl(QString::fromUtf8(uris).trimmed()), QUrl::fromLocalFile(*item.path));
        } else {
            EXPECT_TRUE(formats.contains("text/plain")) << formats.join(',').toStdString();
            EXPECT_EQ(text, item.text.value_or(QString()));
        }
        QTest::qWait(200);
        // The panel may have hidden during the drag, and the next card must be on screen to be
        // grabbed.
        if (!panel->isVisible()) showAndSettle();
    }
}

// The real program opens the panel at launch and preselects from PELVANE_HISTORY_SELECT: Return then
// copies the chosen text.
TEST_F(PanelDesktop, LaunchVariablesShowThePanelAndSelect) {
    QTemporaryDir home;
    const QString config = home.filePath("config"), data = home.filePath("data");
    {
        // These objects live in their own block, so they are gone before the program opens the
        // same files. The paths match what it derives from the XDG variables set below.
        UserDefaults defaults(config + "/pelvane/settings.json");
        AppSettings appSettings(defaults, config + "/autostart/pelvane.desktop");
        appSettings.setSaveDirectoryPath(saveFolder());
        writeImage("shot.png", {800, 500});
        HistoryStore texts(appSettings, data + "/pelvane", [] { return HistoryDate::now() - 100; });
        texts.addText("older text");
        texts.addText("newer text");
        settle();
    }
    // A known value shows that the text found later was put there by the program.
    QGuiApplication::clipboard()->setText("before");
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_DATA_HOME", data);
    env.insert("PELVANE_SHOW_HISTORY", "1");
    // The index counts from zero among the texts, newest first: 0 is "newer text" and 1 is "older
    // text". The image, dated later than both, does not shift it.
    env.insert("PELVANE_HISTORY_SELECT", "Text:1");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    pointAt(QGuiApplication::primaryScreen()->geometry().center());
    app.start(binaryDir() + "/Sources/pelvane/pelvane", {});
    ASSERT_TRUE(app.waitForStarted(30000));
    // The panel belongs to another process, so Qt cannot see it here and xdotool looks for a
    // visible window with exactly this title.
    const auto visiblePanel = [] {
        QProcess search;
        search.start("xdotool", {"search", "--onlyvisible", "--name", "^History$"});
        search.waitForFinished(10000);
        return !search.readAllStandardOutput().trimmed().isEmpty();
    };
    EXPECT_TRUE(QTest::qWaitFor(visiblePanel, 60000)) << app.readAll().constData();
    // The other process cannot be asked whether its slide has ended or its panel has the focus, so
    // a fixed pause stands in before the key is sent.
    QTest::qWait(800);
    QProcess::execute("xdotool", {"key", "Return"});
    // Under X11 the clipboard's owner supplies its contents on request, so this is read while the
    // program is still running.
    EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->text() == "older text"; }, 20000))
        << "clipboard: " << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !visiblePanel(); }, 20000)) << "the panel stayed up after copying";
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    // The program gets 30 seconds to end on SIGTERM before it is killed outright.
    if (!app.waitForFinished(30000)) app.kill();
}
