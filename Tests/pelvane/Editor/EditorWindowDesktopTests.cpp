// The editor window through the real program on the test desktop: the launch variable that opens an
// image in it, and the history panel's Edit.
#include "pelvane/Support/ShellFakes.h"
#include "pelvane/Support/TextInk.h"
#include "Editor/EditorCanvasView.h"
#include "Editor/EditorWindowController.h"
#include "Editor/LiveTextField.h"
#include "Editor/TextEditBox.h"
#include "Widgets/ColorPanel.h"
#include "Editor/EmojiPicker.h"
#include "Editor/HeaderToolbar.h"
#include "Editor/TextOptionsControl.h"
#include "Editor/ToolbarChip.h"
#include "Editor/ColorChip.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/ClickProbe.h"
#include "Support/NoticeMonitor.h"
#include "Support/ProgramEnd.h"
#include "Support/TestEnvironment.h"
#include <QLineEdit>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <csignal>
#include <functional>
#include <thread>
#include <chrono>
#include <utility>

using namespace pelvane;
using namespace pelvane::test;

namespace {

QString artifacts() { return artifactsDir("pelvane/EditorWindow"); }

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The ids of visible windows whose name is exactly `name`.
QStringList windowsNamed(const QString& name) {
    const QString found = run("xdotool", {"search", "--onlyvisible", "--name", "^" + name + "$"});
    return found.isEmpty() ? QStringList() : found.split('\n');
}

// The program in a home of its own, stopped when the test ends.
class Program {
public:
    explicit Program(const QTemporaryDir& home) : home_(home) {}
    ~Program() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(30000)) process_.kill();
    }
    QString config() const { return home_.filePath("config"); }
    QString data() const { return home_.filePath("data"); }

    bool start(const QMap<QString, QString>& variables) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        env.insert("XDG_CONFIG_HOME", config());
        env.insert("XDG_DATA_HOME", data());
        for (auto it = variables.begin(); it != variables.end(); ++it) env.insert(it.key(), it.value());
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(binaryDir() + "/Sources/pelvane/pelvane", {});
        return process_.waitForStarted(30000);
    }
    // The log since the last call.
    QByteArray output() {
        log_ += process_.readAll();
        return log_.mid(std::exchange(shown_, log_.size()));
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    bool finished(int ms) { return process_.waitForFinished(ms); }
    pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
    // Ended by its own exit with status 0, leaving no crash record, and not by the fallback for a quit its GUI
    // thread never took up.
    ::testing::AssertionResult endedByItsOwnExit() {
        log_ += process_.readAll();
        return pelvane::test::endedByItsOwnExit(process_, data(), log_);
    }

private:
    const QTemporaryDir& home_;
    QProcess process_;
    QByteArray log_;
    qsizetype shown_ = 0;
};

QImage drawing(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 245));
    QPainter painter(&image);
    painter.setPen(QPen(QColor(30, 90, 200), 6));
    painter.drawEllipse(QRect(QPoint(20, 20), size - QSize(40, 40)));
    return image;
}

// The visible dialog windows of a process.
QStringList dialogsOf(pid_t pid) {
    QStringList dialogs;
    for (const QString& id : run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts))
        if (run("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).contains("_NET_WM_WINDOW_TYPE_DIALOG")) dialogs << id;
    return dialogs;
}

// The visible popup menus of a process: its override-redirect windows other than the tray icon, which Qt marks
// with the KDE override type.
int menusOf(pid_t pid) {
    int menus = 0;
    for (const QString& id : run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts))
        if (run("xwininfo", {"-id", id}).contains("Override Redirect State: yes") &&
            !run("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).contains("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"))
            ++menus;
    return menus;
}

// The tray icon's window, a child of the tray host's panel, with its centre in root pixels; nothing when
// the icon is not in the tray.
std::optional<QPoint> trayIconCentre() {
    const QString panel = run("xdotool", {"search", "--classname", "^panel$"}).section('\n', 0, 0);
    if (panel.isEmpty()) return std::nullopt;
    static const QRegularExpression icon(R"re("pelvane".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    for (const QString& line : run("xwininfo", {"-id", panel, "-tree"}).split('\n')) {
        const QRegularExpressionMatch m = icon.match(line);
        if (m.hasMatch())
            return QPoint(m.captured(3).toInt() + m.captured(1).toInt() / 2, m.captured(4).toInt() + m.captured(2).toInt() / 2);
    }
    return std::nullopt;
}

// Makes `Shots` in `home` the save folder, with whatever else `more` sets; its path.
QString saveFolderIn(const QTemporaryDir& home, const std::function<void(AppSettings&)>& more = {}) {
    const QString shots = home.filePath("Shots");
    QDir().mkpath(shots);
    UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
    AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
    settings.setSaveDirectoryPath(shots);
    if (more) more(settings);
    return shots;
}

// Activates the editor window `editor` and drags a rectangle in its middle.
void drawARectangleIn(const QString& editor) {
    run("xdotool", {"windowactivate", "--sync", editor});
    QMap<QString, int> g;
    for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", editor}).split('\n'))
        if (const QStringList kv = line.split('='); kv.size() == 2) g[kv[0]] = kv[1].toInt();
    const int x = g["X"] + g["WIDTH"] / 2 - 80, y = g["Y"] + g["HEIGHT"] / 2 - 40;
    xdotool({"mousemove", QString::number(x), QString::number(y), "mousedown", "1", "mousemove",
             QString::number(x + 80), QString::number(y + 40), "mousemove", QString::number(x + 160),
             QString::number(y + 80), "mouseup", "1"});
}

// Starts `program` with the editor on a 640 × 360 drawing and drags a rectangle in the editor's middle; the
// editor's window id, empty (and the test failed) when the editor did not come up.
QString openEditorAndDraw(const QTemporaryDir& home, Program& program) {
    const QString png = home.filePath("shot.png");
    if (!drawing({640, 360}).save(png)) {
        ADD_FAILURE() << "cannot write " << png.toStdString();
        return {};
    }
    if (!program.start({{"PELVANE_OPEN_EDITOR", png}})) {
        ADD_FAILURE() << "the program did not start";
        return {};
    }
    const QString title = QString::fromUtf8("pelvane — 640 × 360");
    if (!QTest::qWaitFor([&] { return windowsNamed(title).size() == 1; }, 60000)) {
        ADD_FAILURE() << "no editor\n" << program.output().constData();
        return {};
    }
    const QString editor = windowsNamed(title).front();
    drawARectangleIn(editor);
    QTest::qWait(400);
    return editor;
}

}  // namespace

TEST(EditorWindowDesktop, OpenEditorVariableOpensTheWindow) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    const QString png = home.filePath("shot.png");
    ASSERT_TRUE(drawing({640, 360}).save(png));
    Program program(home);
    ASSERT_TRUE(program.start({{"PELVANE_OPEN_EDITOR", png}}));
    const QString title = QString::fromUtf8("pelvane — 640 × 360");
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowsNamed(title).size() == 1; }, 60000)) << program.output().constData();
    const QString id = windowsNamed(title).front();
    // A managed, decorated window named in UTF-8 as the window manager shows it.
    EXPECT_EQ(run("xprop", {"-id", id, "_NET_WM_NAME"}), "_NET_WM_NAME(UTF8_STRING) = \"" + title + "\"");
    EXPECT_TRUE(run("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).contains("_NET_WM_WINDOW_TYPE_NORMAL"));
    QTest::qWait(600);
    // The window as the screen shows it, frame included.
    const QStringList geometry = run("xdotool", {"getwindowgeometry", "--shell", id}).split('\n');
    QMap<QString, int> g;
    for (const QString& line : geometry)
        if (const QStringList kv = line.split('='); kv.size() == 2) g[kv[0]] = kv[1].toInt();
    QScreen* screen = QGuiApplication::primaryScreen();
    screen->grabWindow(0, g["X"] - 4, g["Y"] - 44, g["WIDTH"] + 8, g["HEIGHT"] + 48)
        .save(artifacts() + "/editor-window-program.png");
    EXPECT_GE(g["WIDTH"], 560);
    EXPECT_GE(g["HEIGHT"], 360);
}

// The history panel's Edit (Ctrl+E on a selected image) opens that image in an editor window.
TEST(EditorWindowDesktop, HistoryEditOpensTheImageInTheEditor) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QTemporaryDir home;
    Program program(home);
    const QString shots = home.filePath("Shots");
    QDir().mkpath(shots);
    {
        UserDefaults defaults(program.config() + "/pelvane/settings.json");
        AppSettings settings(defaults, program.config() + "/autostart/pelvane.desktop");
        settings.setSaveDirectoryPath(shots);
    }
    ASSERT_TRUE(drawing({480, 270}).save(shots + "/pelvane-2026-01-02-030405.png"));
    ASSERT_TRUE(program.start({{"PELVANE_SHOW_HISTORY", "1"}, {"PELVANE_HISTORY_SELECT", "Images:0"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowsNamed("History").size() == 1; }, 60000))
        << program.output().constData();
    QTest::qWait(800);
    run("xdotool", {"key", "ctrl+e"});
    const QString title = QString::fromUtf8("pelvane — 480 × 270");
    EXPECT_TRUE(QTest::qWaitFor([&] { return windowsNamed(title).size() == 1; }, 60000)) << program.output().constData();
}

// The zoom keys as the keyboard sends them: the X server's "+" is Shift and "=" on a US layout.
TEST(EditorWindowDesktop, ZoomKeysFromTheKeyboard) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    TempSettings temp;
    EditorWindowController window(temp.settings, drawing({1200, 800}), 1, [](const EditorAction&, const QImage&, EditorWindow::Kept) {
        return QtFuture::makeReadyFuture();
    }, [] {});
    window.present(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
    QTest::qWait(200);
    EditorCanvasView* canvas = window.canvasView();
    const auto press = [&](const char* keys, double expected) {
        run("xdotool", {"key", "--clearmodifiers", keys});
        EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(canvas->magnification() - expected) < 1e-9; }, 5000))
            << keys << ": " << canvas->magnification();
    };
    press("ctrl+0", 1);
    press("ctrl+equal", 1.25);
    press("ctrl+shift+equal", 1.5625);
    press("ctrl+plus", 1.953125);
    press("ctrl+minus", 1.5625);
    press("ctrl+9", EditorWindowController::fitMagnification(canvas->visibleSize(), {1200, 800}));
    EXPECT_TRUE(window.fitsWindow());
    window.close();
}

// Dragged between the 1x and the 2x monitor, the window keeps its size in points and its header's groups
// their room; the window manager holds its minimum in points on either monitor.
TEST(EditorWindowDesktop, KeepsItsSizeInPointsOnEitherMonitor) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QScreen *left = nullptr, *right = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    if (!left || !right) GTEST_SKIP() << "needs the 1x and 2x monitors of the test desktop";
    TempSettings temp;
    EditorWindowController window(temp.settings, drawing({600, 400}), 1, [](const EditorAction&, const QImage&, EditorWindow::Kept) {
        return QtFuture::makeReadyFuture();
    }, [] {});
    window.present(left);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
    QTest::qWait(300);
    ASSERT_EQ(window.screen(), left);
    const QSize points = window.size();
    const QString id = QString::number(window.winId());
    const struct {
        QScreen* to;
        QPoint root;
        const char* name;
    } moves[] = {{right, {2000, 60}, "right"}, {left, {100, 80}, "left"}};
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        run("xdotool", {"windowmove", id, QString::number(move.root.x()), QString::number(move.root.y())});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.screen() == move.to; }, 10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == points; }, 10000))
            << window.width() << "x" << window.height();
        EXPECT_GE(window.toolbar()->width(), window.toolbar()->minimumSizeHint().width());
        // The border dragged far in stops at the minimum, in points of this monitor.
        run("xdotool", {"windowsize", id, "100", "80"});
        QTest::qWait(300);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == window.minimumSize(); }, 10000))
            << window.width() << "x" << window.height();
        EXPECT_GE(window.width(), int(EditorWindowController::minimumContentWidth));
        window.grab().save(artifacts() + "/editor-window-minimum-" + move.name + ".png");
        window.resize(points);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == points; }, 10000));
    }
    window.close();
}

// Choosing the Text tool shows its options in the header of a window at its smallest, against a monitor's
// right edge: the window keeps its frame, so the image stays under the pointer and the window on its monitor.
TEST(EditorWindowDesktop, TheTextToolKeepsTheWindowAndTheImageInPlace) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QScreen *left = nullptr, *right = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    if (!left || !right) GTEST_SKIP() << "needs the 1x and 2x monitors of the test desktop";
    for (QScreen* screen : {left, right}) {
        const QString monitor = screen == left ? "1x" : "2x";
        SCOPED_TRACE(monitor.toStdString());
        TempSettings temp;
        EditorWindowController window(temp.settings, drawing({300, 200}), 1, [](const EditorAction&, const QImage&, EditorWindow::Kept) {
            return QtFuture::makeReadyFuture();
        }, [] {});
        window.present(screen);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
        ASSERT_EQ(window.width(), window.minimumWidth()) << "a small image opens the window at its smallest";
        const QRect room = screen->availableGeometry();
        window.move(room.right() + 1 - window.frameGeometry().width(), window.frameGeometry().y());
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.frameGeometry().right() == room.right(); }, 10000))
            << window.frameGeometry().right();
        EditorCanvasView* canvas = window.canvasView();
        const auto imageCorner = [&] {
            return canvas->viewport()->mapToGlobal(canvas->toViewport(Point{0, canvas->bounds().height()}).toPoint());
        };
        const QRect frame = window.frameGeometry();
        const QPoint corner = imageCorner();

        const QWidget* chip = window.toolbar()->toolChip(Tool::text);
        const QPoint at = chip->mapToGlobal(chip->rect().center());
        QCursor::setPos(at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return (QCursor::pos() - at).manhattanLength() < 3; }, 3000));
        xdotool({"click", "1"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.toolbar()->textOptionsControl()->isVisible(); }, 10000));
        QCoreApplication::processEvents();
        window.grab().save(artifacts() + "/text-tool-" + monitor + ".png");
        EXPECT_EQ(window.frameGeometry(), frame) << "the window grew for the text options";
        EXPECT_EQ(imageCorner(), corner) << "the image moved under the pointer";
        EXPECT_TRUE(screen->geometry().contains(window.frameGeometry()));
        EXPECT_GE(window.toolbar()->width(), window.toolbar()->minimumSizeHint().width());
        const QRect options(window.toolbar()->textOptionsControl()->mapTo(&window, QPoint(0, 0)),
                            window.toolbar()->textOptionsControl()->size());
        EXPECT_TRUE(window.rect().contains(options));
        window.close();
    }
}

// The "Discard your drawing?" alert is modal to its editor only: an overlay opened by a hotkey meanwhile
// takes the mouse.
TEST(EditorWindowDesktop, TheDiscardAlertLeavesOverlaysTakingTheMouse) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    TempSettings temp;
    EditorWindowController window(temp.settings, drawing({800, 600}), 1, [](const EditorAction&, const QImage&, EditorWindow::Kept) {
        return QtFuture::makeReadyFuture();
    }, [] {});
    window.present(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
    QTest::qWait(200);
    QWidget* port = window.canvasView()->viewport();
    const QPoint from = port->mapToGlobal(port->rect().center() - QPoint(60, 40));
    const QPoint to = from + QPoint(120, 80);
    xdotool({"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1", "mousemove",
             QString::number(from.x() + 60), QString::number(from.y() + 40), "mousemove", QString::number(to.x()),
             QString::number(to.y()), "mouseup", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.editor().annotations().empty(); }, 5000));
    window.askToClose();
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        alert = window.findChild<QMessageBox*>();
        return alert && alert->isVisible();
    }, 5000));
    ClickProbe overlay(QRect(1500, 100, 300, 200));
    EXPECT_TRUE(overlay.clickedForReal()) << "the alert blocks the overlay";
    EXPECT_TRUE(window.isVisible());
    alert->reject();
    EXPECT_FALSE(window.isClosed());
}

// Asked to quit by a newer launch or by SIGTERM while an editor holds a drawing, the copy saves the drawing
// into the save folder and quits; no copy is left running beside the newer one, which holds every hotkey.
TEST(EditorWindowDesktop, AQuitNobodyAnswersSavesTheDrawingAndEnds) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    for (const bool byNewerLaunch : {true, false}) {
        SCOPED_TRACE(byNewerLaunch ? "a newer launch" : "SIGTERM");
        QTemporaryDir home;
        const QString shots = saveFolderIn(home);
        const QString png = home.filePath("shot.png");
        const QImage original = drawing({640, 360});
        ASSERT_TRUE(original.save(png));
        Program older(home);
        ASSERT_TRUE(older.start({{"PELVANE_OPEN_EDITOR", png}}));
        const QString title = QString::fromUtf8("pelvane — 640 × 360");
        ASSERT_TRUE(QTest::qWaitFor([&] { return windowsNamed(title).size() == 1; }, 60000)) << older.output().constData();
        QTest::qWait(600);
        QMap<QString, int> g;
        for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", windowsNamed(title).front()}).split('\n'))
            if (const QStringList kv = line.split('='); kv.size() == 2) g[kv[0]] = kv[1].toInt();
        const int x = g["X"] + g["WIDTH"] / 2 - 80, y = g["Y"] + g["HEIGHT"] / 2 - 40;
        xdotool({"mousemove", QString::number(x), QString::number(y), "mousedown", "1", "mousemove",
                 QString::number(x + 80), QString::number(y + 40), "mousemove", QString::number(x + 160),
                 QString::number(y + 80), "mouseup", "1"});
        QTest::qWait(400);

        QByteArray newerLog;
        Program newer(home);
        if (byNewerLaunch) {
            ASSERT_TRUE(newer.start({{"QT_LOGGING_RULES", "pelvane.*.info=true"}}));
        } else {
            ::kill(older.pid(), SIGTERM);
        }
        EXPECT_TRUE(older.finished(60000)) << "the older copy kept running\n" << older.output().constData();
        EXPECT_TRUE(older.endedByItsOwnExit());
        const QStringList saved = QDir(shots).entryList({"*.png"}, QDir::Files);
        ASSERT_EQ(saved.size(), 1) << saved.join(", ").toStdString();
        const QImage kept(shots + "/" + saved.front());
        ASSERT_EQ(kept.size(), original.size());
        EXPECT_NE(kept.convertToFormat(QImage::Format_RGB32), original.convertToFormat(QImage::Format_RGB32))
            << "the drawing is missing from the saved image";
        if (!byNewerLaunch) continue;
        static const QRegularExpression registered("registered (\\d+) ");
        const auto held = [&] {
            newerLog += newer.output();
            QSet<QString> ids;
            for (auto it = registered.globalMatch(QString::fromUtf8(newerLog)); it.hasNext();) ids.insert(it.next().captured(1));
            return ids.size();
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return held() == 7; }, 60000)) << newerLog.constData();
        EXPECT_TRUE(newer.running());
    }
}

// Ctrl+S in the editor, then SIGTERM at once or a few milliseconds later: the quit waits for that save or
// makes the only one, so the save folder holds the drawing exactly once, and the program ends by its own exit.
TEST(EditorWindowDesktop, AQuitRightAfterSaveSavesTheDrawingOnce) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    for (const int delay : {0, 0, 0, 2, 5, 10, 20, 40}) {
        SCOPED_TRACE(testing::Message() << "SIGTERM " << delay << " ms after Ctrl+S");
        QTemporaryDir home;
        const QString shots = saveFolderIn(home);
        Program program(home);
        ASSERT_FALSE(openEditorAndDraw(home, program).isEmpty());

        xdotool({"key", "ctrl+s"});
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::kill(program.pid(), SIGTERM);
        ASSERT_TRUE(program.finished(60000)) << "the program kept running\n" << program.output().constData();
        EXPECT_TRUE(program.endedByItsOwnExit());
        const QStringList saved = QDir(shots).entryList({"*.png"}, QDir::Files);
        EXPECT_EQ(saved.size(), 1) << saved.join(", ").toStdString() << "\n" << program.output().constData();
    }
}

// Quitting with a drawing open, from the tray's menu or with Ctrl+Q in the editor: "Discard your drawing?"
// comes up; Cancel keeps the program, the editor and the tray icon; Discard quits.
TEST(EditorWindowDesktop, QuittingWithADrawingAsksAndDiscardQuits) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    for (const bool fromTray : {true, false}) {
        SCOPED_TRACE(fromTray ? "Quit pelvane in the tray menu" : "Ctrl+Q in the editor");
        QTemporaryDir home;
        const QString png = home.filePath("shot.png");
        ASSERT_TRUE(drawing({640, 360}).save(png));
        Program program(home);
        ASSERT_TRUE(program.start({{"PELVANE_OPEN_EDITOR", png}}));
        const QString title = QString::fromUtf8("pelvane — 640 × 360");
        ASSERT_TRUE(QTest::qWaitFor([&] { return windowsNamed(title).size() == 1; }, 60000)) << program.output().constData();
        ASSERT_TRUE(QTest::qWaitFor([&] { return trayIconCentre().has_value(); }, 60000)) << "no icon in the tray";
        const QString editor = windowsNamed(title).front();
        drawARectangleIn(editor);

        const auto alertShown = [&] { return dialogsOf(program.pid()).size() == 1; };
        const auto askToQuit = [&] {
            if (fromTray) {
                // A click a busy program misses opens no menu: click again until the menu is up. The menu
                // holds the keyboard once it is up: Up selects its last item, "Quit pelvane".
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    if (menusOf(program.pid()) == 0) {
                        const std::optional<QPoint> icon = trayIconCentre();
                        if (!icon) return false;
                        xdotool({"mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1"});
                        if (!QTest::qWaitFor([&] { return menusOf(program.pid()) > 0; }, 3000)) return false;
                    }
                    xdotool({"key", "Up", "Return"});
                    return QTest::qWaitFor(alertShown, 3000);
                }, 60000)) << program.output().constData();
                ASSERT_TRUE(trayIconCentre()) << "the tray icon is gone";
            } else {
                run("xdotool", {"windowactivate", "--sync", editor});
                xdotool({"key", "ctrl+q"});
                ASSERT_TRUE(QTest::qWaitFor(alertShown, 30000)) << program.output().constData();
            }
        };

        ASSERT_NO_FATAL_FAILURE(askToQuit());
        // The alert's Cancel is its Escape button.
        xdotool({"key", "Escape"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !alertShown(); }, 30000));
        EXPECT_TRUE(program.running()) << "Cancel quit the program";
        EXPECT_EQ(windowsNamed(title).size(), 1) << "Cancel closed the editor";
        EXPECT_TRUE(trayIconCentre().has_value()) << "the tray icon went";

        ASSERT_NO_FATAL_FAILURE(askToQuit());
        // Cancel has the focus; Tab moves it to Discard.
        xdotool({"key", "Tab", "Return"});
        EXPECT_TRUE(program.finished(60000)) << "Discard left the program running\n" << program.output().constData();
        EXPECT_TRUE(program.endedByItsOwnExit());
    }
}

// In the editor window the emoji grid and the colour panel keep their keys: Escape closes the grid and
// keeps the text being typed; a colour typed into the panel and confirmed with Return is only the colour.
TEST(EditorWindowDesktop, KeysTypedIntoPopupsStayThere) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    TempSettings temp;
    temp.settings.setDefaultColorHex("#FF0000");
    int outputs = 0;
    EditorWindowController window(temp.settings, drawing({800, 600}), 1, [&](const EditorAction&, const QImage&, EditorWindow::Kept) {
        ++outputs;
        return QtFuture::makeReadyFuture();
    }, [] {});
    window.present(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
    QTest::qWait(200);
    const auto click = [](const QWidget* widget, QPoint at) {
        const QPoint global = widget->mapToGlobal(at);
        xdotool({"mousemove", QString::number(global.x()), QString::number(global.y()), "click", "1"});
        QTest::qWait(150);
    };
    const auto clickCentre = [&](const QWidget* widget) { click(widget, widget->rect().center()); };

    clickCentre(window.toolbar()->toolChip(Tool::text));
    QWidget* port = window.canvasView()->viewport();
    click(port, port->rect().center());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return window.canvasView()->textField() && window.canvasView()->textField()->hasFocus();
    }, 10000));
    xdotool({"type", "--delay", "40", "Hi"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.canvasView()->textField()->text() == "Hi"; }, 10000));
    const TextEditBox* box = window.canvasView()->textBox();
    click(box, box->centreOf(TextEditBox::Part::emoji).toPoint());
    const auto grid = [&] { return window.findChild<EmojiPicker*>(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid() && grid()->isVisible(); }, 10000));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !grid()->isVisible(); }, 10000));
    QTest::qWait(200);
    ASSERT_TRUE(window.editor().textField().has_value()) << "Escape dropped the text being typed";
    EXPECT_EQ(window.canvasView()->textField()->text(), "Hi");
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.editor().annotations().size() == 1; }, 10000));

    ColorPanel& panel = ColorPanel::shared();
    clickCentre(window.toolbar()->colorChip());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isVisible(); }, 10000));
    QLineEdit* html = nullptr;
    for (QLineEdit* field : panel.findChildren<QLineEdit*>())
        if (field->isVisible() && field->text().startsWith('#')) html = field;
    ASSERT_TRUE(html);
    clickCentre(html);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "40", "#00ff00"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.editor().currentColor() == QColor(0, 255, 0); }, 10000))
        << qPrintable(window.editor().currentColor().name());
    QTest::qWait(300);
    EXPECT_EQ(outputs, 0) << "Return went on to copy";
    EXPECT_TRUE(window.isVisible());
    // Escape closes the panel and gives the keyboard back to the window.
    xdotool({"key", "Escape"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel.isVisible(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 10000));
    EXPECT_TRUE(window.isVisible());
    window.confirm = [](QWidget*, std::function<void(bool)> answer) { answer(true); };
    window.close();
}

// Every key typed after a drag of the text's box, by its move or its resize grip, reaches the text being typed,
// at the caret where it was, on the 1x and the 2x monitor: letters, End, Backspace, Ctrl+Z (which takes back the
// text committed before) and Return; what Save hands out holds all of it.
TEST(EditorWindowDesktop, KeysTypedAfterADragOfTheTextsBoxReachTheText) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QScreen *left = nullptr, *right = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    if (!left || !right) GTEST_SKIP() << "needs the 1x and 2x monitors of the test desktop";
    // Qt's coordinates: xdotool's are the device pixels, which differ on the scaled monitor.
    const auto moveTo = [](QPoint global) {
        QCursor::setPos(global);
        EXPECT_TRUE(QTest::qWaitFor([&] { return (QCursor::pos() - global).manhattanLength() < 3; }, 3000));
    };
    const auto click = [&](const QWidget* widget, QPoint at) {
        moveTo(widget->mapToGlobal(at));
        xdotool({"click", "1"});
    };
    const auto drag = [&](QPoint from, QPoint by) {
        moveTo(from);
        xdotool({"mousedown", "1"});
        moveTo(from + by / 2);
        moveTo(from + by);
        xdotool({"mouseup", "1"});
    };
    const TextOptions before = AnnotationEditor::lastTextOptions();
    AnnotationEditor::lastTextOptions() = TextOptions{24, TextStyle::plain, {}};
    for (QScreen* screen : {left, right})
        for (const TextEditBox::Part part : {TextEditBox::Part::move, TextEditBox::Part::resize}) {
            const QString name = QString(screen == left ? "1x" : "2x") + (part == TextEditBox::Part::move ? ", move grip" : ", resize grip");
            SCOPED_TRACE(name.toStdString());
            TempSettings temp;
            temp.settings.setDefaultColorHex("#FF0000");
            QImage white(700, 400, QImage::Format_RGB32);
            white.fill(Qt::white);
            std::optional<QImage> saved;
            EditorWindowController window(temp.settings, white, 1, [&](const EditorAction& action, const QImage& image, EditorWindow::Kept) {
                if (action.kind == EditorAction::Kind::save) saved = image;
                return QtFuture::makeReadyFuture();
            }, [] {});
            window.present(screen);
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
            ASSERT_EQ(window.screen(), screen);
            AnnotationEditor& editor = window.editor();
            QWidget* port = window.canvasView()->viewport();
            const QWidget* chip = window.toolbar()->toolChip(Tool::text);
            click(chip, chip->rect().center());
            const auto typeAt = [&](QPoint at) {
                click(port, at);
                return QTest::qWaitFor([&] {
                    return window.canvasView()->textField() && window.canvasView()->textField()->hasFocus();
                }, 10000);
            };
            // A text committed first, for Ctrl+Z to take back.
            ASSERT_TRUE(typeAt(port->rect().center() + QPoint(-200, 120)));
            xdotool({"type", "--delay", "40", "Zero"});
            xdotool({"key", "Return"});
            ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.textField() && editor.annotations().size() == 1; }, 10000));

            ASSERT_TRUE(typeAt(port->rect().center() - QPoint(150, 40)));
            LiveTextField* field = window.canvasView()->textField();
            xdotool({"type", "--delay", "40", "Helo"});
            xdotool({"key", "Left"});
            ASSERT_TRUE(QTest::qWaitFor([&] { return field->text() == "Helo" && field->cursorPosition() == 3; }, 10000));
            const Point origin = *editor.textOrigin();
            const double size = editor.textOptions().size;
            const TextEditBox* box = window.canvasView()->textBox();
            drag(box->mapToGlobal(box->centreOf(part).toPoint()), part == TextEditBox::Part::move ? QPoint(60, 40) : QPoint(20, 20));
            if (part == TextEditBox::Part::move)
                ASSERT_TRUE(QTest::qWaitFor([&] { return !(*editor.textOrigin() == origin); }, 10000)) << "the text did not move";
            else
                ASSERT_TRUE(QTest::qWaitFor([&] { return editor.textOptions().size > size; }, 10000)) << "the text did not grow";

            xdotool({"type", "--delay", "40", "l"});
            xdotool({"key", "End"});
            xdotool({"type", "--delay", "40", " worldd"});
            xdotool({"key", "BackSpace"});
            xdotool({"key", "ctrl+z"});
            EXPECT_TRUE(QTest::qWaitFor([&] { return field->text() == "Hello world" && editor.annotations().empty(); }, 10000))
                << "the field holds \"" << field->text().toStdString() << "\"";
            xdotool({"key", "Return"});
            ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.textField() && editor.annotations().size() == 1; }, 10000))
                << "Return did not commit the text";
            EXPECT_EQ(editor.annotations().front().as<Annotation::Text>()->string, "Hello world");
            xdotool({"key", "ctrl+s"});
            ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, 10000));
            saved->save(artifacts() + "/keys-after-a-drag-" + QString(name).replace(", ", "-").replace(' ', '-') + ".png");
            EXPECT_EQ(recognisedWords(inkOf(*saved, QColor(255, 0, 0))), QStringList({"hello", "world"}));
            window.confirm = [](QWidget*, std::function<void(bool)> answer) { answer(true); };
            window.close();
        }
    AnnotationEditor::lastTextOptions() = before;
}

// The live text field draws emoji picked from the grid in colour, as the committed text will be, and the
// letters around them in the text colour, on the 1x and on the 2x monitor.
TEST(EditorWindowDesktop, TheTextFieldShowsPickedEmojiInColour) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QScreen *left = nullptr, *right = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    if (!left || !right) GTEST_SKIP() << "needs the 1x and 2x monitors of the test desktop";
    // Qt's coordinates: xdotool's are the device pixels, which differ on the scaled monitor.
    const auto click = [](const QWidget* widget, QPoint at) {
        const QPoint global = widget->mapToGlobal(at);
        QCursor::setPos(global);
        EXPECT_TRUE(QTest::qWaitFor([&] { return (QCursor::pos() - global).manhattanLength() < 3; }, 3000));
        xdotool({"click", "1"});
        QTest::qWait(150);
    };
    // Not a blend of the blue text and the white image under the field.
    const auto foreign = [](QRgb p) { return std::abs(qRed(p) - qGreen(p)) > 40 || qBlue(p) < 180; };
    const QString typed = QString::fromUtf8("a😀❤️🚀b");
    const struct {
        const char* name;
        int from, to;  // cursor positions around the glyph
        bool colour;
    } spans[] = {{"a", 0, 1, false}, {"😀", 1, 3, true}, {"❤️", 3, 5, true}, {"🚀", 5, 7, true}, {"b", 7, 8, false}};

    for (QScreen* screen : {left, right}) {
        const QString monitor = screen == left ? "1x" : "2x";
        SCOPED_TRACE(monitor.toStdString());
        TempSettings temp;
        temp.settings.setDefaultColorHex("#0000FF");
        QImage white(400, 300, QImage::Format_RGB32);
        white.fill(Qt::white);
        EditorWindowController window(temp.settings, white, 1, [](const EditorAction&, const QImage&, EditorWindow::Kept) {
            return QtFuture::makeReadyFuture();
        }, [] {});
        window.present(screen);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
        ASSERT_EQ(window.screen(), screen);
        QTest::qWait(200);

        const QWidget* chip = window.toolbar()->toolChip(Tool::text);
        click(chip, chip->rect().center());
        QWidget* port = window.canvasView()->viewport();
        click(port, port->rect().center() - QPoint(120, 0));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return window.canvasView()->textField() && window.canvasView()->textField()->hasFocus();
        }, 10000));
        QLineEdit* field = window.canvasView()->textField();
        xdotool({"type", "--delay", "40", "a"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->text() == "a"; }, 10000));
        const TextEditBox* box = window.canvasView()->textBox();
        click(box, box->centreOf(TextEditBox::Part::emoji).toPoint());
        const auto grid = [&] { return window.findChild<EmojiPicker*>(); };
        ASSERT_TRUE(QTest::qWaitFor([&] { return grid() && grid()->isVisible(); }, 10000));
        for (const char* emoji : {"😀", "❤️", "🚀"}) {
            QToolButton* button = nullptr;
            for (QToolButton* b : grid()->findChildren<QToolButton*>())
                if (b->text() == QString::fromUtf8(emoji)) button = b;
            ASSERT_TRUE(button) << emoji;
            click(button, button->rect().center());
        }
        xdotool({"key", "Escape"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !grid()->isVisible(); }, 10000));
        xdotool({"type", "--delay", "40", "b"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->text() == typed; }, 10000)) << field->text().toStdString();

        // Where the field puts the cursor between the glyphs, then the field as the screen shows it.
        std::map<int, int> cursorX;
        for (int position : {0, 1, 3, 5, 7, 8}) {
            field->setCursorPosition(position);
            cursorX[position] = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        }
        field->end(false);
        QTest::qWait(300);
        const QPoint at = field->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
        const QImage shot = screen->grabWindow(0, at.x(), at.y(), field->width(), field->height()).toImage();
        shot.save(artifacts() + "/text-field-emoji-" + monitor + ".png");
        const double dpr = screen->devicePixelRatio();
        for (const auto& span : spans) {
            int count = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = int((cursorX[span.from] + 1) * dpr); x < int((cursorX[span.to] - 1) * dpr); ++x)
                    count += foreign(shot.pixel(x, y));
            if (span.colour)
                EXPECT_GT(count, 30 * dpr * dpr) << span.name;
            else
                EXPECT_EQ(count, 0) << span.name;
        }
        window.confirm = [](QWidget*, std::function<void(bool)> answer) { answer(true); };
        window.close();
    }
}

// Ctrl+U in the editor to a storage server that takes the connection and never answers, then SIGTERM while the
// transfer waits: the quit does not wait for the network and does not save the drawing a second time; the Upload
// saved it already. Before it ends, the user is told where it is and that no link was made.
TEST(EditorWindowDesktop, AQuitDuringAnUploadThatHangsEndsWithTheDrawingSavedOnce) {
    ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> held;  // owned by the server
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) held.push_back(socket);
    });
    QTemporaryDir home;
    const QString shots = saveFolderIn(home, [&](AppSettings& settings) {
        settings.setCloudProvider(CloudProvider::s3Compatible);
        settings.setCloudEndpoint(QString("http://127.0.0.1:%1").arg(server.serverPort()));
        settings.setCloudRegion("us-east-1");
        settings.setCloudBucket("shots");
    });
    QDir().mkpath(home.filePath("data/pelvane"));
    QFile::setPermissions(home.filePath("data/pelvane"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile cred(home.filePath("data/pelvane/cloud-credentials.json"));
    ASSERT_TRUE(cred.open(QIODevice::WriteOnly));
    cred.write(R"({"accessKeyID":"AK","secretAccessKey":"SK"})");
    cred.close();
    cred.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    NoticeMonitor monitor;
    ASSERT_TRUE(monitor.listening);
    Program program(home);
    ASSERT_FALSE(openEditorAndDraw(home, program).isEmpty());
    xdotool({"key", "ctrl+u"});
    // The drawing is saved before the transfer begins.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !held.empty(); }, 60000)) << program.output().constData();
    QTest::qWait(500);
    ::kill(program.pid(), SIGTERM);
    // The server's side runs on this thread's loop meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !program.running(); }, 90000)) << "the program kept running";
    EXPECT_TRUE(program.endedByItsOwnExit());
    const QStringList saved = QDir(shots).entryList({"*.png"}, QDir::Files);
    ASSERT_EQ(saved.size(), 1) << saved.join(", ").toStdString() << "\n" << program.output().constData();
    const QString told = "pelvane quit before the upload finished, so no link was made. The capture is saved as " +
                         QDir(shots).filePath(saved[0]) + ".";
    // The server shows what reached it before the program ended.
    QStringList notices;
    for (const NoticeMonitor::Notice& notice : monitor.notices()) notices << notice.title + " | " + notice.body;
    EXPECT_EQ(notices.filter("Upload").join('\n').toStdString(), ("Upload didn't work | " + told).toStdString())
        << notices.join('\n').toStdString();
}
