// The whole road of an area capture on the test desktop: the hotkey, the frozen overlay on both screens,
// a drag made with xdotool, the saved file, the clipboard, the history, the notice and focus going back
// to the window that was in front. The window in front belongs to a second process, as it would.
#include "pelvane/Support/ShellFakes.h"
#include "pelvane/Support/TextInk.h"
#include "App/MainMenu.h"
#include "Editor/EditorCanvasView.h"
#include "Editor/EditorWindowController.h"
#include "Editor/HeaderToolbar.h"
#include "Editor/ToolbarChip.h"
#include "Capture/Image/RegionSelector.h"
#include "Capture/Image/SelectionCanvas.h"
#include "Annotation/AnnotationLayers.h"
#include "Annotation/TextLook.h"
#include "Annotation/ResizeHandle.h"
#include "Capture/Image/SelectorView.h"
#include "Capture/Shared/OutputService.h"
#include "Editor/LiveTextField.h"
#include "Editor/TextEditBox.h"
#include "Editor/ColorChip.h"
#include "Widgets/ColorPanel.h"
#include "Editor/EditorToolbar.h"
#include "Editor/EmojiPicker.h"
#include "Editor/MenuPanel.h"
#include "Editor/SizeChip.h"
#include "Editor/SizePopover.h"
#include "Editor/TextOptionsControl.h"
#include "Editor/MenuChip.h"
#include "Capture/CaptureCoordinator.h"
#include "Capture/Recording/RecordingChrome.h"
#include "Platform/ScreenSpace.h"
#include "Models/AppEvents.h"
#include "Platform/ActiveWindow.h"
#include "Platform/GlobalHotkeys.h"
#include "Services/HotkeyManager.h"
#include "Services/ShutterSound.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPromise>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <unistd.h>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// The colour of the test pattern at a pixel of its window: every pixel different from its neighbours.
QRgb pattern(int x, int y) { return qRgb(x % 256, y % 256, (x * 7 + y * 3) % 256); }

// A window of another process: "pattern" or "text", at a Qt position, managed by the window manager or
// not. Prints its window id and where it really landed.
class PeerWindow {
public:
    PeerWindow(const QString& kind, QRect geometry, bool managed) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELVANE_WINDOW_PEER", QString("%1:%2:%3:%4:%5:%6")
                                              .arg(kind)
                                              .arg(geometry.x())
                                              .arg(geometry.y())
                                              .arg(geometry.width())
                                              .arg(geometry.height())
                                              .arg(managed ? 1 : 0));
        process_.setProcessEnvironment(env);
        process_.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=WindowPeer.*"});
    }
    ~PeerWindow() {
        process_.kill();
        process_.waitForFinished(5000);
    }

    // True once the window is up; then `id` and `origin` are set.
    bool ready() {
        output_ += process_.readAllStandardOutput();
        for (const QString& line : QString::fromUtf8(output_).split('\n')) {
            const QStringList f = line.split(' ');
            if (f.size() == 5 && f[0] == "peer" && f[1] == "ready") {
                id = f[2].toUInt();
                origin = QPoint(f[3].toInt(), f[4].toInt());
                return true;
            }
        }
        return false;
    }

    uint32_t id = 0;
    QPoint origin;

private:
    QProcess process_;
    QByteArray output_;
};

// What reaches the test desktop's audio server: the loudest sample on its null sink, and whether this
// process has had a stream playing there.
class AudioSink {
public:
    AudioSink() {
        recorder_.start("parec", {"-d", "null.monitor", "--raw", "--format=s16le", "--channels=1", "--rate=8000",
                                  "--latency-msec=20"});
    }
    ~AudioSink() {
        recorder_.kill();
        recorder_.waitForFinished(30000);
    }
    bool recording() { return recorder_.waitForStarted(30000); }

    int peak() {
        const QByteArray data = recorder_.readAllStandardOutput();
        for (qsizetype i = 0; i + 1 < data.size(); i += 2) {
            int16_t sample;
            std::memcpy(&sample, data.constData() + i, 2);
            peak_ = std::max(peak_, std::abs(int(sample)));
        }
        return peak_;
    }

    bool ourStreamSeen() {
        QProcess list;
        list.start("pactl", {"list", "sink-inputs"});
        list.waitForFinished(30000);
        ourStream_ = ourStream_ || list.readAllStandardOutput().contains(
                                       QByteArray("application.process.id = \"") + QByteArray::number(::getpid()) + '"');
        return ourStream_;
    }

private:
    QProcess recorder_;
    int peak_ = 0;
    bool ourStream_ = false;
};

struct CoordinatorDesktop : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(hasDisplay()) << "needs the virtual desktop of make test";
        QDir().mkpath(temp.dir.filePath("Shots"));
        makeCoordinator([] {});
    }

    void makeCoordinator(std::function<void()> shutter) {
        CaptureCoordinator::Collaborators c;
        c.output.saveFolder = [this] { return AppSettings::SaveDirectoryAccess{shots, [] {}}; };
        c.post = [this](const QString& title, const QString& body, double, const Notifier::Action&) {
            notices << title + " | " + body;
        };
        c.error = [this](const std::exception& e) { notices << QString("error ") + e.what(); };
        c.shutter = std::move(shutter);
        c.addFileToHistory = [this](const QString& file) { history << file; };
        c.addTextToHistory = [this](const QString& text) { history << "text " + text; };
        c.diary = [](const QString&) {};
        coordinator = std::make_unique<CaptureCoordinator>(temp.settings, std::move(c));
    }

    // Waits until the overlay is up and painted on every screen.
    bool overlayShown() {
        return QTest::qWaitFor(
            [&] {
                RegionSelector* selector = coordinator->regionSelector();
                if (!selector || selector->windows().empty()) return false;
                for (SelectorView* view : selector->windows())
                    if (!view->hasPainted()) return false;
                return true;
            },
            60000);
    }

    // Waits until the selection is armed for editing on screen.
    bool armed() {
        return QTest::qWaitFor(
            [&] {
                RegionSelector* selector = coordinator->regionSelector();
                return selector && selector->canvas() && selector->canvas()->armedRect().has_value();
            },
            30000);
    }

    // A point in Qt's global coordinates as X pixels (the right screen is at 2x).
    static QPoint pixels(QPoint global) {
        QScreen* screen = QGuiApplication::screenAt(global);
        if (!screen) return global;
        const QRect g = screen->geometry();
        const double dpr = screen->devicePixelRatio();
        return QPoint(g.left() + std::lround((global.x() - g.left()) * dpr), g.top() + std::lround((global.y() - g.top()) * dpr));
    }

    // The area hotkey, then a 600 by 450 point selection from `o` on the 1x screen, armed for drawing.
    void armSelectionWithTheHotkey(QPoint o) {
        xdotool({"mousemove", "300", "300"});
        QTest::qWait(50);
        xdotool({"key", "ctrl+shift+2"});
        ASSERT_TRUE(overlayShown());
        drag(o, o + QPoint(600, 450));
        ASSERT_TRUE(armed());
    }

    // A click on a widget's centre, as the user would.
    void click(const QWidget* widget) {
        const QPoint at = pixels(widget->mapToGlobal(widget->rect().center()));
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
        QTest::qWait(60);
        xdotool({"click", "1"});
        QTest::qWait(120);
    }

    // Picks the Text tool of the armed selection and clicks at `at` (X pixels): the overlay window whose text
    // field then has the keyboard, or nullptr.
    SelectorView* startTextAt(QPoint at) {
        click(coordinator->regionSelector()->canvas()->toolbar()->toolChip(Tool::text));
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
        QTest::qWait(60);
        xdotool({"click", "1"});
        const std::vector<SelectorView*>& views = coordinator->regionSelector()->windows();
        SelectorView* host = nullptr;
        const bool found = QTest::qWaitFor(
            [&] {
                for (SelectorView* v : views)
                    if (v->textField() && v->textField()->hasFocus()) host = v;
                return host != nullptr;
            },
            10000);
        return found ? host : nullptr;
    }

    void clickAt(QPoint global) {
        const QPoint at = pixels(global);
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
        QTest::qWait(60);
        xdotool({"click", "1"});
        QTest::qWait(120);
    }

    static QString artifact(const QString& name) {
        const QString folder = binaryDir() + "/Tests/pelvane/Coordinator/artifacts";
        QDir().mkpath(folder);
        return folder + "/" + name;
    }

    // Every overlay view as it shows now, side by side.
    void screenshot(const QString& name) {
        QTest::qWait(100);
        for (SelectorView* view : coordinator->regionSelector()->windows()) {
            const QString side = view->screen()->devicePixelRatio() > 1 ? "right" : "left";
            view->grab().save(artifact(name + "-" + side + ".png"));
        }
    }

    // A left-button drag in X pixels.
    void drag(QPoint from, QPoint to) {
        xdotool({"mousemove", QString::number(from.x()), QString::number(from.y())});
        QTest::qWait(50);
        xdotool({"mousedown", "1"});
        QTest::qWait(50);
        xdotool({"mousemove", QString::number((from.x() + to.x()) / 2), QString::number((from.y() + to.y()) / 2)});
        QTest::qWait(50);
        xdotool({"mousemove", QString::number(to.x()), QString::number(to.y())});
        QTest::qWait(50);
        xdotool({"mouseup", "1"});
    }

    void activate(const PeerWindow& peer) {
        ActiveWindow::activate(peer.id);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto active = ActiveWindow::current();
                return active && active->id == peer.id;
            },
            30000));
    }

    // The real global hotkeys, dispatching to the coordinator under test.
    void registerGlobalHotkeys() {
        backend = X11GlobalHotkeys::create();
        ASSERT_TRUE(backend);
        hotkeys = std::make_unique<HotkeyManager>(*coordinator, temp.settings, panel, backend.get());
        hotkeys->registerHotkeys();
        QTest::qWait(100);
    }

    // The editor window the capture opened, once it is up and has the keyboard.
    static QPointer<EditorWindowController> activeEditor() {
        QPointer<EditorWindowController> found;
        (void)QTest::qWaitFor(
            [&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* window = qobject_cast<EditorWindowController*>(widget);
                        window && window->isVisible() && QApplication::activeWindow() == window)
                        found = window;
                return !found.isNull();
            },
            60000);
        return found;
    }

    // Save, as the user would press it in the editor window.
    void saveInEditor() {
        const QPointer<EditorWindowController> editor = activeEditor();
        ASSERT_TRUE(editor) << "no editor window came up";
        QTest::qWait(100);
        xdotool({"key", "ctrl+s"});
    }

    // Drags over the whole-desktop overlay (X pixels, from any corner, on one monitor or across both), then
    // copies; the overlay's screenshot is kept under `name`.
    void dragAcrossMonitors(QPoint from, QPoint to, const QString& name);

    QStringList savedFiles() const { return QDir(temp.dir.filePath("Shots")).entryList({"pelvane-*"}, QDir::Files); }

    TempSettings temp;
    QString shots = temp.dir.filePath("Shots");
    QStringList notices;
    QStringList history;
    std::unique_ptr<CaptureCoordinator> coordinator;
    CallLog panelLog;
    FakeHistory panel{panelLog};
    std::unique_ptr<X11GlobalHotkeys> backend;
    std::unique_ptr<HotkeyManager> hotkeys;
};

}  // namespace

// Not a test of its own: the other process that PeerWindow starts.
TEST(WindowPeer, ShowsAWindow) {
    const QStringList f = qEnvironmentVariable("PELVANE_WINDOW_PEER").split(':');
    if (f.size() != 6) GTEST_SKIP() << "runs as the window of the coordinator desktop tests";
    const QRect geometry(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt());
    QImage content(geometry.size(), QImage::Format_RGB32);
    if (f[0] == "pattern") {
        for (int y = 0; y < content.height(); ++y)
            for (int x = 0; x < content.width(); ++x) content.setPixel(x, y, pattern(x, y));
    } else {
        content.fill(Qt::white);
        QPainter painter(&content);
        QFont font("DejaVu Sans");
        font.setPixelSize(40);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(content.rect(), Qt::AlignCenter, "Hello pelvane 42");
    }
    class View : public QWidget {
    public:
        explicit View(QImage image, Qt::WindowFlags flags) : QWidget(nullptr, flags), image_(std::move(image)) {}
        void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, image_); }
        QImage image_;
    };
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
    if (f[5] != "1") flags |= Qt::X11BypassWindowManagerHint;
    View view(content, flags);
    view.setGeometry(geometry);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) GTEST_SKIP() << "the window never showed";
    QTest::qWait(400);
    const QPoint origin = view.mapToGlobal(QPoint(0, 0));
    std::printf("peer ready %llu %d %d\n", static_cast<unsigned long long>(view.winId()), origin.x(), origin.y());
    std::fflush(stdout);
    QTest::qWait(60000);
}

TEST_F(CoordinatorDesktop, AreaHotkeyDragSavesTheExactPixelsAndGivesFocusBack) {
    temp.settings.setEditMode(EditMode::afterCapture);
    PeerWindow peer("pattern", QRect(200, 200, 400, 300), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    ASSERT_NE(peer.id, 0u);
    activate(peer);

    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());

    // The screen under the pointer is the one captured.
    QSignalSpy dismissed(&AppEvents::shared(), &AppEvents::overlayDidDismiss);
    xdotool({"mousemove", QString::number(peer.origin.x() + 10), QString::number(peer.origin.y() + 10)});
    QTest::qWait(50);
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(overlayShown());
    const QPoint from = peer.origin + QPoint(50, 40);
    const QPoint to = peer.origin + QPoint(250, 190);
    drag(from, to);

    // The area opens in the editor window, which has the keyboard until it closes.
    const QPointer<EditorWindowController> editor = activeEditor();
    ASSERT_TRUE(editor) << "no editor window came up";
    EXPECT_EQ(editor->windowTitle(), QString::fromUtf8("pelvane — 200 × 150"));
    const auto whileEditing = ActiveWindow::current();
    EXPECT_TRUE(!whileEditing || whileEditing->id != peer.id);
    EXPECT_TRUE(history.isEmpty());
    QTest::qWait(100);
    xdotool({"key", "ctrl+s"});
    bool focusBeforeClose = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto active = ActiveWindow::current();
            const bool back = active && active->id == peer.id;
            if (back && editor && !editor->isClosed()) focusBeforeClose = true;
            return back && !history.isEmpty();
        },
        60000))
        << notices.join('\n').toStdString();
    EXPECT_FALSE(focusBeforeClose) << "focus went back before the editor window closed";
    EXPECT_TRUE(!editor || editor->isClosed());
    EXPECT_EQ(dismissed.count(), 1);
    ASSERT_EQ(savedFiles().size(), 1);
    const QString file = temp.dir.filePath("Shots/" + savedFiles().front());
    EXPECT_EQ(history, QStringList{file});
    EXPECT_EQ(notices, QStringList{"Screenshot saved | " + savedFiles().front()});

    const QImage saved = QImage(file).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), QSize(200, 150));
    int wrong = 0;
    for (int y = 0; y < saved.height(); ++y)
        for (int x = 0; x < saved.width(); ++x)
            if (saved.pixel(x, y) != pattern(50 + x, 40 + y)) ++wrong;
    EXPECT_EQ(wrong, 0);

    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->urls().size(), 1);
    EXPECT_EQ(clip->urls().front().toLocalFile(), file);
    EXPECT_EQ(QImage::fromData(clip->data("image/png")).size(), QSize(200, 150));

    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto active = ActiveWindow::current();
            return active && active->id == peer.id;
        },
        30000))
        << "focus is back with the window in front before the capture";
}

// After capture: the area opens in the editor, an arrow is drawn there; a save into an unusable folder
// keeps the window, its arrow and the error; the next save writes the arrow into the file and closes.
TEST_F(CoordinatorDesktop, AnArrowDrawnInTheEditorIsSavedAndAFailedSaveKeepsTheWindow) {
    temp.settings.setEditMode(EditMode::afterCapture);
    PeerWindow peer("pattern", QRect(200, 200, 400, 300), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    activate(peer);
    QFile blocker(temp.dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    shots = temp.dir.filePath("blocker/Shots");

    xdotool({"mousemove", QString::number(peer.origin.x() + 10), QString::number(peer.origin.y() + 10)});
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(peer.origin + QPoint(50, 40), peer.origin + QPoint(350, 260));
    const QPointer<EditorWindowController> editor = activeEditor();
    ASSERT_TRUE(editor) << "no editor window came up";
    QTest::qWait(200);
    click(editor->toolbar()->toolChip(Tool::arrow));
    ASSERT_EQ(editor->editor().currentTool(), Tool::arrow);
    EditorCanvasView* canvas = editor->canvasView();
    const auto onScreen = [&](Point p) { return pixels(canvas->viewport()->mapToGlobal(canvas->toViewport(p).toPoint())); };
    // From the lower left of the 300 × 220 capture to its upper right (canvas points, y up).
    drag(onScreen({60, 60}), onScreen({240, 160}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->editor().annotations().size() == 1; }, 10000));
    ASSERT_EQ(editor->editor().annotations()[0].kind(), Annotation::Kind::arrow);

    xdotool({"key", "ctrl+s"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.filter("error ").isEmpty(); }, 30000)) << notices.join('\n').toStdString();
    QTest::qWait(300);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->isClosed());
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->editor().annotations().size(), 1u);
    EXPECT_EQ(coordinator->openEditors(), 1u);
    EXPECT_TRUE(history.isEmpty());
    editor->grab().save(artifact("editor-after-a-failed-save.png"));

    shots = temp.dir.filePath("Shots");
    QApplication::setActiveWindow(editor);
    QTest::qWait(100);
    xdotool({"key", "ctrl+s"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty() && !editor; }, 30000)) << notices.join('\n').toStdString();
    ASSERT_EQ(savedFiles().size(), 1);
    const QImage saved = QImage(temp.dir.filePath("Shots/" + savedFiles().front())).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), QSize(300, 220));
    // The arrow's middle (150, 110 from the top left) is drawn in; the far corners keep the pattern.
    int reddish = 0;
    for (int y = 100; y < 120; ++y)
        for (int x = 140; x < 160; ++x) {
            const QColor c = saved.pixelColor(x, y);
            reddish += c.red() > 200 && c.green() < 120 && c.blue() < 120;
        }
    EXPECT_GT(reddish, 10);
    EXPECT_EQ(saved.pixel(2, 2), pattern(52, 42));
    EXPECT_EQ(saved.pixel(297, 217), pattern(347, 257));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ActiveWindow::current() && ActiveWindow::current()->id == peer.id; }, 30000));
}

TEST_F(CoordinatorDesktop, EscapeHotkeyAndAClickCancel) {
    PeerWindow peer("pattern", QRect(300, 300, 200, 200), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    activate(peer);
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());

    // Escape reaches the overlay as the global Escape hotkey, which lives only while the overlay is up.
    QSignalSpy dismissed(&AppEvents::shared(), &AppEvents::overlayDidDismiss);
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    EXPECT_EQ(coordinator->regionSelector()->windows().size(), size_t(QGuiApplication::screens().size()));
    QTest::qWait(100);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return dismissed.count() == 1; }, 30000));
    EXPECT_EQ(coordinator->regionSelector(), nullptr);
    EXPECT_FALSE(coordinator->isCapturing());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ActiveWindow::current() && ActiveWindow::current()->id == peer.id; }, 30000));

    // A click without a drag cancels too.
    xdotool({"mousemove", "700", "700"});
    QTest::qWait(50);
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(QPoint(700, 700), QPoint(702, 900));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dismissed.count() == 2; }, 30000));
    EXPECT_TRUE(savedFiles().isEmpty());
    EXPECT_TRUE(notices.isEmpty()) << notices.join('\n').toStdString();
}

TEST_F(CoordinatorDesktop, TextHotkeyCopiesTheRenderedText) {
    PeerWindow peer("text", QRect(100, 500, 600, 120), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());

    xdotool({"mousemove", QString::number(peer.origin.x() + 10), QString::number(peer.origin.y() + 10)});
    QTest::qWait(50);
    xdotool({"key", "ctrl+alt+shift+2"});
    ASSERT_TRUE(overlayShown());
    EXPECT_EQ(coordinator->regionSelector()->windows().front()->hintText(),
              "Drag over text to copy it   \u00B7   ESC to cancel");
    drag(peer.origin + QPoint(20, 20), peer.origin + QPoint(580, 100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.isEmpty(); }, 60000));
    EXPECT_EQ(notices, QStringList{"Copied text | Hello pelvane 42"});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Hello pelvane 42");
    EXPECT_EQ(history, QStringList{"text Hello pelvane 42"});
    EXPECT_TRUE(savedFiles().isEmpty());
}

// The X root's pixels in a rectangle of X pixels, as the screen shows them.
QImage rootPixels(const QRect& r) {
    QProcess grab;
    grab.start("import", {"-window", "root", "-crop", QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()),
                          "+repage", "png:-"});
    if (!grab.waitForFinished(60000)) return {};
    return QImage::fromData(grab.readAllStandardOutput(), "PNG").convertToFormat(QImage::Format_RGB32);
}

// Patterned windows on both monitors, so every part of a selection across them has its own pixels.
struct PatternedDesktop {
    explicit PatternedDesktop(const std::vector<QRect>& placesInQt) {
        for (const QRect& place : placesInQt) peers.push_back(std::make_unique<PeerWindow>("pattern", place, false));
    }
    bool ready() {
        return QTest::qWaitFor(
            [&] { return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->ready(); }); }, 60000);
    }
    std::vector<std::unique_ptr<PeerWindow>> peers;
};

// A drag across monitors of two scales selects what the pointer passed over: one outline on both, the
// read-out in pixels, and an image of exactly those screen pixels tagged at the higher scale.
void CoordinatorDesktop::dragAcrossMonitors(QPoint from, QPoint to, const QString& name) {
    const QRect selected(QPoint(std::min(from.x(), to.x()), std::min(from.y(), to.y())),
                         QPoint(std::max(from.x(), to.x()) - 1, std::max(from.y(), to.y()) - 1));
    const QImage shown = rootPixels(selected);
    ASSERT_EQ(shown.size(), selected.size());
    history.clear();
    // The overlay opens with the pointer where the drag starts, as it would for the user.
    xdotool({"mousemove", QString::number(from.x()), QString::number(from.y())});
    QTest::qWait(50);
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    ASSERT_EQ(coordinator->regionSelector()->windows().size(), 2u);
    xdotool({"mousedown", "1"});
    xdotool({"mousemove", QString::number(to.x()), QString::number(to.y())});
    const QString readout = QString("%1 \u00D7 %2").arg(selected.width()).arg(selected.height());
    const auto bandShown = [&] {
        for (SelectorView* view : coordinator->regionSelector()->windows())
            if (view->sizeReadout() != readout) return false;
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(bandShown, 30000));
    // Each view outlines its part of the one rectangle: in X pixels both parts have the same top and bottom.
    for (SelectorView* view : coordinator->regionSelector()->windows()) {
        SCOPED_TRACE(view->screen()->name().toStdString());
        ASSERT_TRUE(view->selection());
        const QRectF local = view->toLocal().mapRect(
            QRectF(view->selection()->minX(), view->selection()->minY(), view->selection()->width(), view->selection()->height()));
        const double dpr = view->screen()->devicePixelRatio();
        const QPointF origin = view->screen()->geometry().topLeft();
        const QRectF pixels(origin + local.topLeft() * dpr, local.size() * dpr);
        EXPECT_NEAR(pixels.left(), std::min(from.x(), to.x()), 0.01);
        EXPECT_NEAR(pixels.top(), std::min(from.y(), to.y()), 0.01);
        EXPECT_NEAR(pixels.right(), std::max(from.x(), to.x()), 0.01);
        EXPECT_NEAR(pixels.bottom(), std::max(from.y(), to.y()), 0.01);
    }
    screenshot(name);
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(armed());
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 60000)) << notices.join('\n').toStdString();
    const QImage saved(history.front());
    ASSERT_EQ(saved.size(), selected.size());
    const QImage savedPixels = saved.convertToFormat(QImage::Format_RGB32);
    int wrong = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) wrong += savedPixels.pixel(x, y) != shown.pixel(x, y);
    EXPECT_EQ(wrong, 0);
}

TEST_F(CoordinatorDesktop, ADragAcrossTheMonitorsSelectsThePixelsThePointerPassedOver) {
    // Left monitor at 1x: Qt points are X pixels; the right one at 2x starts at Qt (1920, 0).
    PatternedDesktop desktop({QRect(1400, 200, 520, 600), QRect(1920, 100, 400, 400)});
    ASSERT_TRUE(desktop.ready());
    QTest::qWait(300);
    dragAcrossMonitors(QPoint(1500, 300), QPoint(2500, 700), "across-monitors");
}

bool xrandr(const QStringList& args) {
    QProcess p;
    p.start("xrandr", args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Puts the named monitor at `geometry` (xrandr's form); the X server takes a new place only for a new monitor.
bool setMonitor(const QString& name, const QString& geometry, const QString& output) {
    xrandr({"--delmonitor", name});
    return xrandr({"--setmonitor", name, geometry, output});
}

// Runs the test `name` of this program in a process of its own, on this desktop with the 1x monitor above the
// 2x one (each 540 X pixels high): Qt reads the monitors when it starts. The desktop's monitors come back.
void runOnMonitorsAboveOneAnother(const char* name, int waitMs) {
    struct Restore {
        ~Restore() {
            setMonitor("LEFT", "1920/508x1080/286+0+0", "screen");
            setMonitor("RIGHT", "1920/254x1080/143+1920+0", "none");
        }
    } restore;
    ASSERT_TRUE(setMonitor("LEFT", "1920/508x540/143+0+0", "screen"));
    ASSERT_TRUE(setMonitor("RIGHT", "1920/254x540/72+0+540", "none"));
    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELVANE_MONITORS_ABOVE", "1");
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=CoordinatorDesktop.") + name});
    ASSERT_TRUE(inner.waitForFinished(waitMs));
    const QString output = QString::fromUtf8(inner.readAll());
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// The same drags with the 1x monitor above the 2x one.
TEST_F(CoordinatorDesktop, ADragAcrossMonitorsAboveOneAnotherSelectsThePixelsThePointerPassedOver) {
    runOnMonitorsAboveOneAnother("DragOnMonitorsAboveOneAnother", 180000);
}

// Not a test of its own: the drag of the test above, in the process it starts.
TEST_F(CoordinatorDesktop, DragOnMonitorsAboveOneAnother) {
    if (qEnvironmentVariable("PELVANE_MONITORS_ABOVE") != "1") GTEST_SKIP() << "runs in the process of the test above";
    std::vector<std::pair<QRect, double>> screens;
    for (const QScreen* screen : QGuiApplication::screens()) screens.emplace_back(screen->geometry(), screen->devicePixelRatio());
    const std::vector<std::pair<QRect, double>> above{{QRect(0, 0, 1920, 540), 1}, {QRect(0, 540, 960, 270), 2}};
    ASSERT_TRUE(std::is_permutation(screens.begin(), screens.end(), above.begin(), above.end()));
    PatternedDesktop desktop({QRect(200, 200, 600, 340), QRect(100, 540, 500, 200)});
    ASSERT_TRUE(desktop.ready());
    QTest::qWait(300);
    dragAcrossMonitors(QPoint(300, 300), QPoint(1100, 800), "across-monitors-above");
}

// Corner to corner on each monitor, in X pixels, is the whole display: the pointer can reach only the
// last pixel, which stands for the display's edge.
TEST_F(CoordinatorDesktop, ADragFromCornerToCornerTakesTheWholeDisplay) {
    struct Monitor {
        QPoint first, last;
    };
    for (const Monitor& m : {Monitor{{0, 0}, {1919, 1079}}, Monitor{{1920, 0}, {3839, 1079}}}) {
        SCOPED_TRACE(m.first.x());
        history.clear();
        xdotool({"mousemove", QString::number(m.first.x() + 300), QString::number(m.first.y() + 300)});
        QTest::qWait(50);
        coordinator->captureRegion(false, CaptureIntent::image);
        ASSERT_TRUE(overlayShown());
        drag(m.first, m.last);
        ASSERT_TRUE(armed());
        xdotool({"key", "Return"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 60000)) << notices.join('\n').toStdString();
        EXPECT_EQ(QImage(history.front()).size(), QSize(1920, 1080));
    }
}

// The overlay shows every pixel of both screens as it was, under the veil, up to the monitors' edge.
TEST_F(CoordinatorDesktop, TheOverlayShowsEachScreensPixelsUnderTheVeil) {
    temp.settings.setOverlayColorHex("#2050a0");
    temp.settings.setOverlayOpacity(0.6);
    PatternedDesktop desktop({QRect(1400, 200, 520, 600), QRect(1920, 100, 400, 400)});
    ASSERT_TRUE(desktop.ready());
    QTest::qWait(300);
    // X pixels: 520 columns of the 1x monitor and 680 of the 2x one, clear of the hint pills.
    const QRect area(1400, 200, 1200, 600);
    QImage expected = rootPixels(area);
    ASSERT_EQ(expected.size(), area.size());
    QPainter(&expected).fillRect(expected.rect(), QColor(0x20, 0x50, 0xa0, std::lround(0.6 * 255)));

    xdotool({"mousemove", "100", "1000"});
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    QImage shown;
    int wrong = -1;
    (void)QTest::qWaitFor(
        [&] {
            shown = rootPixels(area);
            wrong = 0;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x) wrong += shown.pixel(x, y) != expected.pixel(x, y);
            return wrong == 0;
        },
        10000);
    EXPECT_EQ(wrong, 0) << "of " << area.width() * area.height() << " pixels";
    if (wrong) shown.save(artifact("veiled-screens.png"));
    emit AppEvents::shared().overlayEscape();
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() == nullptr; }, 5000));
}

// The overlay's windows are made once and come back for the next capture, showing the screen of that
// capture's keypress.
TEST_F(CoordinatorDesktop, OverlayWindowsComeBackWithTheNewScreen) {
    QWidget patch(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    patch.setGeometry(400, 400, 200, 200);
    patch.setStyleSheet("background: #e01010");
    patch.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&patch));
    QTest::qWait(100);
    xdotool({"mousemove", "700", "700"});

    std::vector<SelectorView*> first;
    for (const char* colour : {"#e01010", "#10c040"}) {
        patch.setStyleSheet(QString("background: ") + colour);
        patch.repaint();
        QTest::qWait(100);
        coordinator->captureRegion(true, CaptureIntent::image);
        ASSERT_TRUE(overlayShown());
        const std::vector<SelectorView*> views = coordinator->regionSelector()->windows();
        if (first.empty()) first = views;
        else EXPECT_EQ(views, first) << "the same windows";
        const SelectorView* left = views.front()->screenFrame().minX() == 0 ? views.front() : views.back();
        EXPECT_EQ(left->snapshot().image.pixelColor(500, 500), QColor(colour));
        emit AppEvents::shared().overlayEscape();
        ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() == nullptr; }, 5000));
        for (SelectorView* view : views) EXPECT_FALSE(view->isVisible());
    }
}

// Between captures the overlay windows, with their painted buffers, and the grab segments stay, even after a
// quiet while: the next hotkey maps and paints them instead of paying for fresh memory.
TEST_F(CoordinatorDesktop, TheNextCaptureReusesTheOverlayWindowsAndTheGrabSegments) {
    const auto segments = [] {
        QFile maps("/proc/self/maps");
        return maps.open(QIODevice::ReadOnly) ? maps.readAll().count("SYSV") : -1;
    };
    // What an earlier test's capture held is let go on the event loop's next turns.
    QTest::qWait(500);
    const auto before = segments();
    xdotool({"mousemove", "700", "700"});
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    const std::vector<SelectorView*> painted = coordinator->regionSelector()->windows();
    std::vector<QPointer<SelectorView>> alive(painted.begin(), painted.end());
    emit AppEvents::shared().overlayEscape();
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() == nullptr; }, 5000));
    QTest::qWait(500);
    const auto kept = segments();
    EXPECT_GT(kept, before);

    QTest::qWait(3000);
    for (const QPointer<SelectorView>& view : alive) EXPECT_FALSE(view.isNull()) << "a painted window went";
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    EXPECT_EQ(coordinator->regionSelector()->windows().size(), painted.size());
    for (SelectorView* view : coordinator->regionSelector()->windows())
        EXPECT_NE(std::find(painted.begin(), painted.end(), view), painted.end()) << "a window was made anew";
    EXPECT_EQ(segments(), kept) << "the next capture grabs into the kept segments";
    emit AppEvents::shared().overlayEscape();
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() == nullptr; }, 5000));
}

// The window self-test's road: a window of another process, on a coloured background with padding.
TEST_F(CoordinatorDesktop, WindowCaptureOnABackgroundWithPadding) {
    PeerWindow peer("pattern", QRect(400, 150, 160, 120), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    WindowCapture::Options options{QColor(0, 0, 255), 10, false};
    QFuture<WindowTestCapture> future = coordinator->testWindowCapture(peer.id, options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
    const WindowTestCapture captured = future.result();
    EXPECT_EQ(captured.windowID, peer.id);
    const QImage image = captured.image.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(180, 140));
    for (const QPoint corner : {QPoint(0, 0), QPoint(179, 0), QPoint(0, 139), QPoint(179, 139), QPoint(5, 70)})
        EXPECT_EQ(image.pixel(corner), qRgb(0, 0, 255)) << corner.x() << "," << corner.y();
    int wrong = 0;
    for (int y = 0; y < 120; y += 3)
        for (int x = 0; x < 160; x += 3)
            if ((image.pixel(10 + x, 10 + y) | 0xFF000000) != pattern(x, y)) ++wrong;
    EXPECT_EQ(wrong, 0);
}

// The shutter sound plays off the GUI thread, and leaves no codec stack or media plugin loaded.
TEST_F(CoordinatorDesktop, AreaCaptureWithTheShutterSoundReachesTheAudioServer) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "needs the audio server of make test";
    ShutterSound sound(temp.settings, ShutterSound::systemCandidates(), &ShutterSound::makeSystemPlayer);
    makeCoordinator([&] { sound.playSound(); });
    temp.settings.setEditMode(EditMode::afterCapture);
    AudioSink sink;
    ASSERT_TRUE(sink.recording());

    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(QPoint(300, 300), QPoint(500, 450));
    ASSERT_NO_FATAL_FAILURE(saveInEditor());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 30000)) << notices.join('\n').toStdString();
    EXPECT_EQ(savedFiles().size(), 1);

    EXPECT_TRUE(QTest::qWaitFor([&] { return sink.peak() > 1000; }, 60000)) << "peak " << sink.peak();
    QFile maps("/proc/self/maps");
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    for (const char* library : {"libavcodec", "libavformat", "mediaplugin"})
        EXPECT_FALSE(mapped.contains(library)) << library;
}

TEST_F(CoordinatorDesktop, AreaCaptureWithAMissingShutterSoundCompletesInSilence) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "needs the audio server of make test";
    ShutterSound sound(temp.settings, {temp.dir.filePath("missing.oga")}, &ShutterSound::makeSystemPlayer);
    makeCoordinator([&] { sound.playSound(); });
    temp.settings.setEditMode(EditMode::afterCapture);
    AudioSink sink;

    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(QPoint(300, 300), QPoint(500, 450));
    ASSERT_NO_FATAL_FAILURE(saveInEditor());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 30000)) << notices.join('\n').toStdString();
    EXPECT_EQ(notices, QStringList{"Screenshot saved | " + savedFiles().front()});
    EXPECT_FALSE(QTest::qWaitFor([&] { return sink.ourStreamSeen(); }, 2000));
}

// The program's window commands stay off the overlay: Ctrl+W and Ctrl+H there neither close a view nor
// hide it, so no capture is left half open.
TEST_F(CoordinatorDesktop, WindowCommandsLeaveTheOverlayWhole) {
    MainMenu::install();
    xdotool({"mousemove", "700", "700"});
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    const std::vector<SelectorView*> views = coordinator->regionSelector()->windows();
    ASSERT_EQ(views.size(), 2u);
    for (SelectorView* view : views) EXPECT_TRUE(view->actions().isEmpty());
    for (const char* key : {"ctrl+w", "ctrl+h", "ctrl+m"}) {
        SCOPED_TRACE(key);
        xdotool({"key", key});
        QTest::qWait(300);
        EXPECT_TRUE(coordinator->isCapturing());
        for (SelectorView* view : views) EXPECT_TRUE(view->isVisible());
    }
    coordinator->regionSelector()->canvas()->escapeStep();
    EXPECT_FALSE(coordinator->isCapturing());
}

namespace {

bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

// The whole on-screen road: area hotkey, drag, tools picked on the toolbar, an arrow, a rectangle, a text,
// a numbered bubble and a mosaic drawn with the pointer and the keyboard, then Copy: the clipboard and
// the saved copy hold the drawing at its pixels.
TEST_F(CoordinatorDesktop, OnScreenDrawingReachesTheClipboardAndTheFile) {
    temp.settings.setDefaultColorHex("#FF0000");
    PeerWindow peer("pattern", QRect(100, 100, 800, 600), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    activate(peer);
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());
    xdotool({"mousemove", "300", "300"});
    QTest::qWait(50);
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(overlayShown());
    const QPoint o(150, 150);  // the selection's top-left corner on the 1x screen
    drag(o, o + QPoint(600, 450));
    ASSERT_TRUE(armed());
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    EditorToolbar* toolbar = canvas->toolbar();
    ASSERT_TRUE(toolbar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return toolbar->isVisible(); }, 10000));
    EXPECT_EQ(toolbar->selectedTool(), Tool::rect);
    EXPECT_EQ(toolbar->selectedColor(), QColor(255, 0, 0)) << "the chip starts at the editor's colour";
    screenshot("armed");

    click(toolbar->toolChip(Tool::arrow));
    ASSERT_EQ(canvas->editor().currentTool(), Tool::arrow);
    drag(o + QPoint(50, 50), o + QPoint(150, 110));
    screenshot("tool-arrow");
    click(toolbar->toolChip(Tool::rect));
    drag(o + QPoint(200, 50), o + QPoint(300, 150));
    screenshot("tool-rect");
    click(toolbar->toolChip(Tool::sequence));
    clickAt(o + QPoint(350, 50));
    click(toolbar->toolChip(Tool::mosaic));
    drag(o + QPoint(330, 230), o + QPoint(450, 350));
    click(toolbar->toolChip(Tool::text));
    clickAt(o + QPoint(60, 250));
    SelectorView* left = canvas->surfaceNear(canvas->armedRect()->center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return left->textField() && left->textField()->hasFocus(); }, 10000));
    xdotool({"type", "--delay", "40", "Hi"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return left->textField()->text() == "Hi"; }, 10000));
    screenshot("text-box");
    // The emoji picker from the box's button.
    const TextEditBox* box = left->textBox();
    clickAt(box->mapToGlobal(box->centreOf(TextEditBox::Part::emoji).toPoint()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return left->emojiPicker() && left->emojiPicker()->isVisible(); }, 10000));
    screenshot("emoji-picker");
    left->emojiPicker()->hide();
    left->textField()->setFocus();
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !canvas->editor().textField(); }, 10000));
    EXPECT_FALSE(coordinator->regionSelector()->didFinish()) << "Return in the field commits the text, no copy";
    ASSERT_EQ(canvas->editor().annotations().size(), 5u);
    for (SelectorView* view : coordinator->regionSelector()->windows())
        EXPECT_EQ(view->layers()->annotationItems().size(), 6u) << "each view holds the whole drawing";
    screenshot("drawn");

    click(toolbar->actionChips()[2]);  // copy
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 60000)) << notices.join('\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->mimeData()->hasFormat("image/png"); }, 10000));
    const QImage copied = QImage::fromData(QGuiApplication::clipboard()->mimeData()->data("image/png"), "PNG")
                              .convertToFormat(QImage::Format_RGB32);
    const QImage saved = QImage(history.front()).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(copied.size(), QSize(600, 450));
    ASSERT_EQ(saved.size(), copied.size());
    EXPECT_EQ(saved, copied) << "Save writes the pixels that were copied";
    copied.save(artifact("copied.png"));

    const QColor red(255, 0, 0);
    EXPECT_TRUE(near(copied.pixelColor(100, 80), red)) << "the arrow's shaft";
    EXPECT_TRUE(near(copied.pixelColor(200, 100), red)) << "the rectangle's left edge";
    EXPECT_TRUE(near(copied.pixelColor(250, 50), red)) << "the rectangle's top edge";
    EXPECT_TRUE(near(copied.pixelColor(342, 50), red)) << "the bubble";
    EXPECT_FALSE(near(copied.pixelColor(250, 100), red)) << "inside the rectangle";
    int textPixels = 0;
    for (int y = 225; y < 280; ++y)
        for (int x = 55; x < 120; ++x) textPixels += near(copied.pixelColor(x, y), red, 40);
    EXPECT_GT(textPixels, 30) << "the text";
    // Under the mosaic neighbours share their block's colour; the pattern has no two equal neighbours.
    int same = 0, pairs = 0;
    for (int y = 240; y < 340; y += 3)
        for (int x = 340; x < 440; x += 3, ++pairs) same += copied.pixel(x, y) == copied.pixel(x + 1, y);
    EXPECT_GT(same, pairs * 8 / 10);
    EXPECT_NE(copied.pixel(20, 300), copied.pixel(21, 300)) << "outside the mosaic the pattern stays";
}

// The editor for an area of the 2x screen opens on that screen, inside it, at its size in points there.
TEST_F(CoordinatorDesktop, TheEditorOpensOnTheScreenOfTheCapture) {
    temp.settings.setEditMode(EditMode::afterCapture);
    QScreen* right = nullptr;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->devicePixelRatio() > 1) right = screen;
    ASSERT_TRUE(right);
    const QRect r = right->geometry();
    xdotool({"mousemove", "2400", "500"});
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(pixels(r.topLeft() + QPoint(100, 100)), pixels(r.topLeft() + QPoint(400, 300)));
    const QPointer<EditorWindowController> editor = activeEditor();
    ASSERT_TRUE(editor) << "no editor window came up";
    EXPECT_EQ(editor->screen(), right);
    EXPECT_TRUE(right->availableGeometry().contains(editor->frameGeometry()));
    EXPECT_GE(editor->width(), int(EditorWindowController::minimumContentWidth));
    EXPECT_GE(editor->height(), int(EditorWindowController::minimumContentHeight));
    editor->grab().save(artifact("editor-on-the-2x-screen.png"));
    editor->close();
}

// One rectangle drawn across the 1x and 2x screens shows on both views and is flattened at 2x.
TEST_F(CoordinatorDesktop, ADrawingAcrossBothScreensShowsOnBothAndIsFlattenedAt2x) {
    temp.settings.setDefaultColorHex("#FF0000");
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2u);
    QScreen* right = screens[0]->devicePixelRatio() > 1 ? screens[0] : screens[1];
    QScreen* left = right == screens[0] ? screens[1] : screens[0];
    const QRect l = left->geometry(), r = right->geometry();
    xdotool({"mousemove", "700", "700"});
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    // The selection: 200 pixels on the left screen, 200 on the right one (X pixels 1720 to 2120).
    const QPoint from(l.right() + 1 - 200, 100), to(r.left() + 100, 400);
    drag(pixels(from), pixels(to));
    ASSERT_TRUE(armed());
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    EXPECT_EQ(canvas->unit(), 2) << "armed, a unit is a point at the output scale";
    EXPECT_EQ(canvas->armedRect()->width() * canvas->unit(), 400);
    // The rectangle tool is chosen at arming: a rectangle from 100 points in to 50 points past the edge.
    drag(pixels(QPoint(l.right() + 1 - 100, 150)), pixels(QPoint(r.left() + 50, 300)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->editor().annotations().size() == 1; }, 10000));
    for (SelectorView* view : coordinator->regionSelector()->windows()) {
        ASSERT_EQ(view->layers()->annotationItems().size(), 1u);
        // Each view paints its own part of it: the vertical edge that lies on its screen.
        const QImage shown = view->grab().toImage();
        const bool isLeft = view->screen() == left;
        const QPoint edge = isLeft ? QPoint(l.width() - 100, 200) : QPoint(50, 200);
        const double dpr = shown.devicePixelRatio();
        EXPECT_TRUE(near(shown.pixelColor(std::lround(edge.x() * dpr), std::lround(edge.y() * dpr)), QColor(255, 0, 0)))
            << (isLeft ? "left" : "right");
    }
    screenshot("across-screens");
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 60000)) << notices.join('\n').toStdString();
    const QImage saved = QImage(history.front()).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), QSize(400, 700));
    // Both vertical edges where the pointer put them: X pixels 1820 and 2020.
    EXPECT_TRUE(near(saved.pixelColor(100, 300), QColor(255, 0, 0)));
    EXPECT_TRUE(near(saved.pixelColor(300, 300), QColor(255, 0, 0)));
    EXPECT_FALSE(near(saved.pixelColor(200, 300), QColor(255, 0, 0)));
}

// The red ink of an image: a pixel near the text's colour, as a mask.
QImage redInk(const QImage& image) { return inkOf(image, QColor(255, 0, 0)); }

// A sentence longer than the room right of the click, typed on an armed selection (X pixels) at `size` points:
// the live text wraps at the selection's right edge and grows down, or up near the bottom edge, drawn on
// every screen it reaches as it will be committed, nothing of it outside the selection; after Return the
// screen shows what the file holds, and the file every word of the lines the selection holds (all of them
// when it holds the text), inside the selection, starting at the click or as far left as the words or lines
// need.
struct WrappingText {
    const char* name;
    QRect selection;
    QPoint click;
    double size;
    // Also drags the box by a grip and opens the emoji picker from its button, on whichever screen shows it.
    bool usesTheBox = false;
    const char* sentence = "The quick brown fox jumps over the lazy dog and keeps on running far past the edge";
    // Where the text starts: at the click, back from it for its words, or at the selection's left edge.
    enum class Start { atTheClick, backFromTheClick, atTheLeftEdge } start = Start::atTheClick;
    // Whether the selection holds all its lines; a text it cannot hold starts at its top.
    bool fits = true;
};

// The words of the lines of a text whose bottom is no lower than `bottom` (y up), lower case.
QStringList wordsOfLinesAbove(const Annotation::Text& t, double bottom) {
    QTextLayout layout(t.string);
    TextLook::layOut(layout, t.options, t.wrapWidth);
    const double spacing = TextLook::measure("Ag", t.options).height;
    const double top = t.origin.y - TextLook::margins(t.options.style, t.options.size).vertical;
    QStringList words;
    for (int i = 0; i < layout.lineCount() && top - (i + 1) * spacing >= bottom; ++i) {
        const QTextLine line = layout.lineAt(i);
        words += t.string.mid(line.textStart(), line.textLength()).toLower().split(' ', Qt::SkipEmptyParts);
    }
    return words;
}

// How many pixels of `after` are red ink where `before` had none, outside `inside` and `besides` (X pixels, both
// images grabbed at `area`).
int newInkOutside(const QImage& before, const QImage& after, const QRect& area, const QRect& inside, const QRect& besides) {
    const QImage was = redInk(before), is = redInk(after);
    int count = 0;
    for (int y = 0; y < is.height(); ++y)
        for (int x = 0; x < is.width(); ++x) {
            const QPoint p = area.topLeft() + QPoint(x, y);
            if (inside.contains(p) || besides.contains(p)) continue;
            count += qGray(is.pixel(x, y)) < 128 && qGray(was.pixel(x, y)) >= 128;
        }
    return count;
}

void typeAWrappingText(CoordinatorDesktop& t, const WrappingText& c) {
    const QString sentence = QString::fromUtf8(c.sentence);
    t.temp.settings.setDefaultColorHex("#FF0000");
    AnnotationEditor::lastTextOptions() = TextOptions{c.size, TextStyle::plain, {}};
    xdotool({"mousemove", QString::number(c.click.x()), QString::number(c.click.y())});
    t.coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(t.overlayShown());
    t.drag(c.selection.topLeft(), c.selection.topLeft() + QPoint(c.selection.width(), c.selection.height()));
    ASSERT_TRUE(t.armed());
    SelectionCanvas* canvas = t.coordinator->regionSelector()->canvas();
    const double unit = canvas->unit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->toolbar()->isVisible(); }, 10000));
    // Around the selection, as far as the desktop goes, and where the toolbar has been (its chips change and it
    // grows with the text tool's), in X pixels.
    const QRect around = c.selection.adjusted(-160, -160, 160, 160) & QRect(0, 0, 3840, 1080);
    const QRect outline = c.selection.adjusted(-3, -3, 3, 3);
    QRect toolbar;
    const auto withTheToolbar = [&] {
        const EditorToolbar* bar = canvas->toolbar();
        toolbar |= QRect(CoordinatorDesktop::pixels(bar->mapToGlobal(QPoint(0, 0))),
                         CoordinatorDesktop::pixels(bar->mapToGlobal(QPoint(bar->width(), bar->height()))));
        return toolbar;
    };
    withTheToolbar();
    QTest::qWait(300);
    const QImage untouched = rootPixels(around);
    SelectorView* host = t.startTextAt(c.click);
    ASSERT_TRUE(host) << "the text field has not got the keyboard";
    xdotool({"type", "--delay", "30", sentence});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->textField()->text() == sentence; }, 20000));

    // The whole sentence shows, in lines inside the selection (down to its bottom edge when it cannot hold them),
    // where it was clicked unless its words, its lines or the bottom edge need room.
    Annotation::Text live = canvas->editor().textField()->text;
    EXPECT_EQ(live.string, sentence);
    ASSERT_TRUE(live.wrapWidth);
    const double lines = TextLook::measure(sentence, live.options, live.wrapWidth).height /
                         TextLook::measure("Ag", live.options).height;
    EXPECT_GE(lines, 2) << "the line does not wrap";
    const Rect armed = *canvas->armedRect();
    const Rect box = Annotation::text(live.string, live.origin, live.options, live.color, live.wrapWidth).boundingRect();
    EXPECT_TRUE(box.minX() >= armed.minX() && box.maxX() <= armed.maxX() && box.maxY() <= armed.maxY() &&
                (box.minY() >= armed.minY()) == c.fits)
        << box.minX() << "," << box.minY() << " " << box.width() << "x" << box.height();
    switch (c.start) {
    case WrappingText::Start::atTheClick: EXPECT_NEAR(live.origin.x * unit, c.click.x(), 1) << "the text moved from the click"; break;
    case WrappingText::Start::backFromTheClick: EXPECT_LT(live.origin.x * unit, c.click.x() - 1); break;
    case WrappingText::Start::atTheLeftEdge: EXPECT_NEAR(live.origin.x, armed.minX(), 1e-9); break;
    }
    if (!c.fits) {
        EXPECT_NEAR(live.origin.y, armed.maxY(), 1e-9) << "a text the selection cannot hold starts at its top";
    }
    for (SelectorView* v : t.coordinator->regionSelector()->windows()) {
        const bool reached = box.intersects(v->screenFrame());
        EXPECT_EQ(v->layers()->textBeingTyped().has_value(), reached) << v->screen()->name().toStdString();
        if (!reached) continue;
        EXPECT_EQ(v->layers()->textBeingTyped()->wrapWidth, live.wrapWidth);
        EXPECT_EQ(v->textField()->isReadOnly(), v != host);
    }
    // With the caret at its start, nothing of the text shows outside the selection.
    xdotool({"key", "ctrl+Home"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->textField()->cursorPosition() == 0; }, 10000));
    QTest::qWait(300);
    t.screenshot(QString(c.name) + "-typing");
    const QImage typing = rootPixels(around);
    typing.save(CoordinatorDesktop::artifact(QString(c.name) + "-typing-root.png"));
    EXPECT_EQ(newInkOutside(untouched, typing, around, outline, withTheToolbar()), 0) << "the text shows outside the selection";
    if (c.usesTheBox) {
        // A grip moves the text as far as the pointer goes (40 pixels are 40 / unit points), and back.
        const TextEditBox* box = host->textBox();
        const QPoint at = CoordinatorDesktop::pixels(box->mapToGlobal(box->centreOf(TextEditBox::Part::move).toPoint()));
        const double x = canvas->editor().textOrigin()->x;
        t.drag(at, at - QPoint(40, 0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->editor().textOrigin()->x < x - 1; }, 10000));
        QTest::qWait(200);
        EXPECT_NEAR(canvas->editor().textOrigin()->x, x - 40 / unit, 1);
        t.drag(at - QPoint(40, 0), at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(canvas->editor().textOrigin()->x - x) < 1; }, 10000));
        EXPECT_NEAR(*canvas->editor().textField()->text.wrapWidth, *live.wrapWidth, 1);
        // The emoji button is in reach on the screen that shows it.
        SelectorView* withEmoji = nullptr;
        QPoint emoji;
        for (SelectorView* v : t.coordinator->regionSelector()->windows()) {
            const TextEditBox* b = v->textBox();
            if (!b || !b->isVisible()) continue;
            const QPoint p = b->mapTo(v, b->centreOf(TextEditBox::Part::emoji).toPoint());
            if (v->rect().contains(p)) withEmoji = v, emoji = v->mapToGlobal(p);
        }
        ASSERT_TRUE(withEmoji);
        t.clickAt(emoji);
        ASSERT_TRUE(QTest::qWaitFor([&] { return withEmoji->emojiPicker() && withEmoji->emojiPicker()->isVisible(); }, 10000))
            << "the emoji button is out of reach";
        withEmoji->emojiPicker()->hide();
        EXPECT_TRUE(QTest::qWaitFor([&] { return host->textField()->hasFocus(); }, 10000))
            << "the field lost the keyboard to the drags of its box";
        live = canvas->editor().textField()->text;
    }

    // Committed as it showed.
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !canvas->editor().textField(); }, 10000));
    ASSERT_EQ(canvas->editor().annotations().size(), 1u);
    EXPECT_EQ(*canvas->editor().annotations().front().as<Annotation::Text>(), live);
    QTest::qWait(300);
    const QImage committed = rootPixels(around);
    committed.save(CoordinatorDesktop::artifact(QString(c.name) + "-committed-root.png"));
    EXPECT_EQ(newInkOutside(untouched, committed, around, outline, withTheToolbar()), 0)
        << "the text shows outside the selection";
    const QImage screen = committed.copy(c.selection.translated(-around.topLeft()));

    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.history.isEmpty(); }, 60000)) << t.notices.join('\n').toStdString();
    const QImage saved = QImage(t.history.front()).convertToFormat(QImage::Format_RGB32);
    saved.save(CoordinatorDesktop::artifact(QString(c.name) + "-saved.png"));
    ASSERT_EQ(saved.size(), c.selection.size());
    const QImage ink = redInk(saved);
    const QRect bounds = inkBounds(ink);
    ASSERT_FALSE(bounds.isEmpty());
    // A text the selection cannot hold reaches its bottom edge.
    EXPECT_TRUE(saved.rect().adjusted(1, 1, -1, c.fits ? -1 : 0).contains(bounds)) << bounds.left() << "-" << bounds.right();
    const int clicked = c.click.x() - c.selection.left();
    switch (c.start) {
    case WrappingText::Start::atTheClick: EXPECT_NEAR(bounds.left(), clicked, 12) << "the text is not where it was typed"; break;
    case WrappingText::Start::backFromTheClick: EXPECT_LT(bounds.left(), clicked - 12); break;
    case WrappingText::Start::atTheLeftEdge: EXPECT_LE(bounds.left(), 12); break;
    }
    if (c.fits) {
        EXPECT_GT(bounds.height(), (lines - 1) * live.options.size * unit) << "not all its lines are drawn";
    }

    // The screen shows what the file holds: the same ink, bar a few antialiased pixels and where a
    // selection handle covers it.
    const QImage shown = redInk(screen);
    int inked = 0, differ = 0;
    for (int y = bounds.top(); y <= bounds.bottom(); ++y)
        for (int x = bounds.left(); x <= bounds.right(); ++x) {
            const bool a = qGray(ink.pixel(x, y)) < 128, b = qGray(shown.pixel(x, y)) < 128;
            inked += a;
            differ += a != b;
        }
    EXPECT_LT(differ, inked / 25) << differ << " of " << inked << " ink pixels differ between the screen and the file";
    EXPECT_LE((inkBounds(shown).topLeft() - bounds.topLeft()).manhattanLength(), 2);

    // Every word of the lines the selection holds (every word typed when it holds the text) is in the file, in
    // order, whole.
    const QStringList read = recognisedWords(ink);
    const QStringList typed = wordsOfLinesAbove(live, armed.minY());
    EXPECT_EQ(typed == sentence.toLower().split(' '), c.fits) << typed.join(' ').toStdString();
    qsizetype next = 0;
    for (const QString& word : read)
        if (next < typed.size() && word == typed[next]) ++next;
    EXPECT_EQ(next, typed.size()) << "read: " << read.join(' ').toStdString();
}

// One capture after another, as the user takes them: across the monitor seam, larger, on each monitor alone,
// near the bottom and right edges, and taller than the selection.
TEST_F(CoordinatorDesktop, ATextWiderOrTallerThanTheSelectionShowsOnScreenAsTheFileHoldsIt) {
    QScreen *left = nullptr, *right = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    ASSERT_TRUE(left && right && ScreenSpace::pixelGeometry(right).left() == 1920)
        << "needs the 1x and 2x monitors of the test desktop";
    const TextOptions before = AnnotationEditor::lastTextOptions();
    const WrappingText cases[] = {
        {"wrap-across-the-seam", QRect(1620, 150, 700, 600), QPoint(1700, 300), 20, true},
        {"wrap-larger", QRect(1620, 150, 700, 600), QPoint(1700, 300), 32},
        {"wrap-on-the-1x-monitor", QRect(300, 150, 700, 600), QPoint(380, 300), 20},
        {"wrap-on-the-2x-monitor", QRect(2400, 150, 700, 600), QPoint(2480, 300), 20},
        {"wrap-near-the-bottom-edge", QRect(1620, 150, 700, 600), QPoint(1700, 700), 20},
        // Clicked 50 pixels from the right edge: back for the widest word, no word broken.
        {"wrap-50px-from-the-right-edge", QRect(300, 150, 700, 600), QPoint(950, 300), 36, false,
         "On the 1x monitor only", WrappingText::Start::backFromTheClick},
        // More lines than the selection holds: from its top-left corner, cut at its bottom edge as the file is.
        {"taller-on-the-1x-monitor", QRect(300, 150, 500, 200), QPoint(450, 200), 80, false, "On the 1x monitor only",
         WrappingText::Start::atTheLeftEdge, false},
        {"taller-on-the-2x-monitor", QRect(2400, 150, 800, 600), QPoint(2600, 300), 80, false, "On the 2x monitor only",
         WrappingText::Start::atTheLeftEdge, false},
        {"taller-across-the-seam", QRect(1620, 150, 700, 300), QPoint(1700, 200), 80, false, "Words typed here",
         WrappingText::Start::atTheLeftEdge, false},
        {"taller-by-the-2x-screens-right-edge", QRect(3304, 150, 536, 400), QPoint(3500, 250), 50, false,
         "Typed by the right edge of the screen itself", WrappingText::Start::atTheLeftEdge, false},
    };
    for (const WrappingText& c : cases) {
        SCOPED_TRACE(c.name);
        history.clear();
        typeAWrappingText(*this, c);
        if (HasFatalFailure()) break;
    }
    AnnotationEditor::lastTextOptions() = before;
}

// An overlay opened again the moment the last one went, in the windows it left, has the keyboard: the text
// field clicked has the keyboard focus and takes the keys, on either screen.
TEST_F(CoordinatorDesktop, AnOverlayOpenedRightAfterTheLastOneTakesTheTyping) {
    temp.settings.setDefaultColorHex("#FF0000");
    const auto typeText = [this](QPoint click, const QString& typed) {
        ASSERT_TRUE(overlayShown());
        const std::vector<SelectorView*>& views = coordinator->regionSelector()->windows();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return std::find(views.begin(), views.end(), QApplication::activeWindow()) != views.end(); }, 10000))
            << "no overlay window is active";
        drag(QPoint(300, 200), QPoint(3000, 800));
        ASSERT_TRUE(armed());
        SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
        ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->toolbar()->isVisible(); }, 10000));
        SelectorView* host = startTextAt(click);
        ASSERT_TRUE(host) << "the text field has not got the keyboard";
        EXPECT_EQ(QApplication::activeWindow(), host);
        xdotool({"type", "--delay", "40", typed});
        ASSERT_TRUE(QTest::qWaitFor([&] { return host->textField()->text() == typed; }, 10000));
        xdotool({"key", "Return"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !canvas->editor().textField(); }, 10000));
        ASSERT_EQ(canvas->editor().annotations().size(), 1u);
        EXPECT_EQ(canvas->editor().annotations().front().as<Annotation::Text>()->string, typed);
    };
    xdotool({"mousemove", "700", "700"});
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_NO_FATAL_FAILURE(typeText(QPoint(500, 400), "first"));
    const std::pair<QPoint, QString> next[] = {{QPoint(600, 500), "second"}, {QPoint(2500, 500), "third"}};
    for (const auto& [click, typed] : next) {
        SCOPED_TRACE(typed.toStdString());
        // Escape cancels; the next overlay opens at once, its windows hidden only just now.
        xdotool({"key", "Escape"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !coordinator->isCapturing(); }, 30000));
        coordinator->captureRegion(true, CaptureIntent::image);
        ASSERT_NO_FATAL_FAILURE(typeText(click, typed));
    }
    xdotool({"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !coordinator->isCapturing(); }, 30000));
    EXPECT_TRUE(history.isEmpty());
}

// A drag made while a text is typed on the overlay, in X pixels: of the text's box by a grip, or of a handle of the
// selection, pressed on the screen whose view takes the typing or on the other one; or a size entered in the size
// chip's popover, `by` holding the width and height; or the text's own colour entered in the colour panel, which
// Escape or its Done button then closes.
struct DragWhileTyping {
    const char* name;
    QRect selection;
    QPoint click;
    enum class Drag { none, moveGrip, resizeGrip, selectionHandle, sizePopover, colorPanel, colorPanelDone } drag;
    QPoint by;
    ResizeHandle handle = ResizeHandle::bottomRight;
    bool onTheOtherScreen = false;
};

// Where a point of the canvas is on the desktop, in X pixels, through the view of the screen that shows it.
QPoint desktopPixels(const std::vector<SelectorView*>& views, Point point) {
    for (SelectorView* v : views)
        if (v->screenFrame().contains(point))
            return CoordinatorDesktop::pixels(v->mapToGlobal(v->toLocal().map(QPointF(point.x, point.y)).toPoint()));
    return {};
}

// Every key typed after a drag, whichever drag, reaches the text being typed, at the caret where it was, on either
// monitor: letters, End, Backspace, Ctrl+Z (which takes back the text committed before) and Return; the file holds
// all of it.
TEST_F(CoordinatorDesktop, KeysTypedAfterADragReachTheTextBeingTyped) {
    QScreen *left = nullptr, *right = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) (screen->devicePixelRatio() > 1 ? right : left) = screen;
    ASSERT_TRUE(left && right && ScreenSpace::pixelGeometry(right).left() == 1920)
        << "needs the 1x and 2x monitors of the test desktop";
    const TextOptions before = AnnotationEditor::lastTextOptions();
    AnnotationEditor::lastTextOptions() = TextOptions{24, TextStyle::plain, {}};
    temp.settings.setDefaultColorHex("#FF0000");
    using Drag = DragWhileTyping::Drag;
    const QRect on1x(300, 150, 700, 500), on2x(2400, 150, 800, 600), acrossTheSeam(1620, 150, 700, 500);
    const DragWhileTyping cases[] = {
        {"no drag", on1x, QPoint(500, 300), Drag::none, {}},
        {"the move grip on the 1x monitor", on1x, QPoint(500, 300), Drag::moveGrip, QPoint(-80, 60)},
        {"the resize grip on the 1x monitor", on1x, QPoint(500, 300), Drag::resizeGrip, QPoint(30, 30)},
        // 700 by 500 to 460 by 280.
        {"a handle shrinking the selection on the 1x monitor", on1x, QPoint(500, 300), Drag::selectionHandle,
         QPoint(-240, -220)},
        {"the move grip on the 2x monitor", on2x, QPoint(2600, 300), Drag::moveGrip, QPoint(100, 80)},
        // The selection's left edge passes the text, which moves with it.
        {"a handle moving the selection's corner on the 2x monitor", on2x, QPoint(2500, 400), Drag::selectionHandle,
         QPoint(200, 100), ResizeHandle::topLeft},
        {"the move grip on the other monitor than the typing", acrossTheSeam, QPoint(1926, 300), Drag::moveGrip,
         QPoint(-60, 40), ResizeHandle::bottomRight, true},
        {"a handle on the other monitor than the typing", acrossTheSeam, QPoint(2000, 300), Drag::selectionHandle,
         QPoint(100, 0), ResizeHandle::left, true},
        {"a size entered in the size chip's popover", on1x, QPoint(500, 300), Drag::sizePopover, QPoint(460, 280)},
        {"a colour entered in the colour panel, closed with Escape", on1x, QPoint(500, 300), Drag::colorPanel, {}},
        {"a colour entered in the colour panel, closed with Done", on1x, QPoint(500, 300), Drag::colorPanelDone, {}},
    };
    for (const DragWhileTyping& c : cases) {
        SCOPED_TRACE(c.name);
        history.clear();
        xdotool({"mousemove", QString::number(c.click.x()), QString::number(c.click.y())});
        coordinator->captureRegion(true, CaptureIntent::image);
        ASSERT_TRUE(overlayShown());
        drag(c.selection.topLeft(), c.selection.topLeft() + QPoint(c.selection.width(), c.selection.height()));
        ASSERT_TRUE(armed());
        SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
        const std::vector<SelectorView*>& views = coordinator->regionSelector()->windows();
        AnnotationEditor& editor = canvas->editor();
        ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->toolbar()->isVisible(); }, 10000));

        // A text committed first, for Ctrl+Z to take back.
        SelectorView* host = startTextAt(c.selection.topLeft() + QPoint(40, c.selection.height() - 60));
        ASSERT_TRUE(host) << "the text field has not got the keyboard";
        xdotool({"type", "--delay", "40", "Zero"});
        xdotool({"key", "Return"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.textField() && editor.annotations().size() == 1; }, 10000));

        // The text tool is still chosen: a click opens the next text.
        xdotool({"mousemove", QString::number(c.click.x()), QString::number(c.click.y())});
        xdotool({"click", "1"});
        host = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (SelectorView* v : views)
                    if (v->textField() && v->textField()->hasFocus()) host = v;
                return host != nullptr;
            },
            10000))
            << "the text field has not got the keyboard";
        xdotool({"type", "--delay", "40", "Helo"});
        xdotool({"key", "Left"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return host->textField()->text() == "Helo" && host->textField()->cursorPosition() == 3; },
                                    10000));
        const Point origin = *editor.textOrigin();
        const double size = editor.textOptions().size;
        const Rect selection = *canvas->armedRect();
        switch (c.drag) {
        case Drag::none: break;
        case Drag::moveGrip:
        case Drag::resizeGrip: {
            const TextEditBox::Part part = c.drag == Drag::moveGrip ? TextEditBox::Part::move : TextEditBox::Part::resize;
            // The grip on the screen asked for: the view that takes the typing, or the other one showing the box.
            const TextEditBox* box = nullptr;
            for (SelectorView* v : views) {
                const TextEditBox* b = v->textBox();
                if (!b || !b->isVisible() || (v == host) == c.onTheOtherScreen) continue;
                if (v->rect().contains(b->mapTo(v, b->centreOf(part).toPoint()))) box = b;
            }
            ASSERT_TRUE(box) << "no view shows the grip";
            const QPoint at = pixels(box->mapToGlobal(box->centreOf(part).toPoint()));
            drag(at, at + c.by);
            if (c.drag == Drag::moveGrip)
                ASSERT_TRUE(QTest::qWaitFor([&] { return !(*editor.textOrigin() == origin); }, 10000)) << "the text did not move";
            else
                ASSERT_TRUE(QTest::qWaitFor([&] { return editor.textOptions().size > size; }, 10000)) << "the text did not grow";
            break;
        }
        case Drag::selectionHandle: {
            const Point handle = c.handle.point(selection);
            const QPoint at = desktopPixels(views, handle);
            const bool onHost = host->screenFrame().contains(handle);
            ASSERT_EQ(onHost, !c.onTheOtherScreen);
            drag(at, at + c.by);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !(*canvas->armedRect() == selection); }, 10000)) << "the selection did not change";
            break;
        }
        case Drag::sizePopover: {
            const auto popover = [&] { return canvas->toolbar()->window()->findChild<SizePopover*>(); };
            click(canvas->toolbar()->sizeChip());
            QLineEdit* before = nullptr;
            for (const int value : {c.by.x(), c.by.y()}) {
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    return popover() && qobject_cast<QLineEdit*>(QApplication::focusWidget()) &&
                           QApplication::focusWidget()->parentWidget() == popover() && QApplication::focusWidget() != before;
                }, 10000)) << "the popover's field has not got the keyboard";
                before = static_cast<QLineEdit*>(QApplication::focusWidget());
                QLineEdit* field = static_cast<QLineEdit*>(QApplication::focusWidget());
                xdotool({"key", "ctrl+a"});
                xdotool({"type", "--delay", "40", QString::number(value)});
                ASSERT_TRUE(QTest::qWaitFor([&] { return field->text() == QString::number(value); }, 10000));
                xdotool({"key", value == c.by.x() ? "Tab" : "Return"});
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->armedRect()->width() == c.by.x() && canvas->armedRect()->height() == c.by.y(); }, 10000))
                << "the selection did not take the size";
            break;
        }
        case Drag::colorPanel:
        case Drag::colorPanelDone: {
            ColorPanel& panel = ColorPanel::shared();
            click(canvas->toolbar()->colorChip());
            ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isVisible(); }, 10000));
            QLineEdit* html = nullptr;
            for (QLineEdit* field : panel.findChildren<QLineEdit*>())
                if (field->isVisible() && field->text().startsWith('#')) html = field;
            ASSERT_TRUE(html);
            click(html);
            ASSERT_TRUE(QTest::qWaitFor([&] { return html->hasFocus(); }, 10000));
            xdotool({"key", "ctrl+a"});
            xdotool({"type", "--delay", "40", "#ff0000"});
            xdotool({"key", "Return"});
            ASSERT_TRUE(QTest::qWaitFor([&] { return html->text().compare("#ff0000", Qt::CaseInsensitive) == 0; }, 10000));
            if (c.drag == Drag::colorPanel) {
                xdotool({"key", "Escape"});
            } else {
                const QPushButton* done = nullptr;
                for (const QPushButton* button : panel.findChildren<QPushButton*>())
                    if (button->isVisible() && button->text() == "Done") done = button;
                ASSERT_TRUE(done);
                click(done);
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.isVisible(); }, 10000));
            break;
        }
        }

        xdotool({"type", "--delay", "40", "l"});
        xdotool({"key", "End"});
        xdotool({"type", "--delay", "40", " worldd"});
        xdotool({"key", "BackSpace"});
        xdotool({"key", "ctrl+z"});
        EXPECT_TRUE(QTest::qWaitFor([&] { return host->textField()->text() == "Hello world" && editor.annotations().empty(); },
                                    10000))
            << "the field holds \"" << host->textField()->text().toStdString() << "\"";
        EXPECT_TRUE(host->textField()->hasFocus());
        xdotool({"key", "Return"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.textField() && editor.annotations().size() == 1; }, 10000))
            << "Return did not commit the text";
        const Annotation::Text committed = *editor.annotations().front().as<Annotation::Text>();
        EXPECT_EQ(committed.string, "Hello world");
        const Rect box = Annotation::text(committed.string, committed.origin, committed.options, committed.color,
                                          committed.wrapWidth).boundingRect();
        EXPECT_TRUE(canvas->armedRect()->contains(box)) << "the text is not inside the selection";

        xdotool({"key", "Return"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 60000)) << notices.join('\n').toStdString();
        const QImage saved(history.front());
        saved.save(artifact(QString("keys-after-a-drag-%1.png").arg(&c - cases)));
        EXPECT_EQ(recognisedWords(redInk(saved)), QStringList({"hello", "world"}));
    }
    AnnotationEditor::lastTextOptions() = before;
}

// The text goes back toward where it was clicked when it shrinks again, and a pasted line break keeps the
// words apart, on screen and in the file: clicked 400 pixels from the left of a 700 by 500 selection, one long
// word moves the text back toward the left edge; typed over with a short one, the text is back at the click; then
// two pasted lines.
TEST_F(CoordinatorDesktop, ATextBackAtTheClickAsItShrinksAndPastedLinesKeepTheirWordsApart) {
    const TextOptions before = AnnotationEditor::lastTextOptions();
    AnnotationEditor::lastTextOptions() = TextOptions{24, TextStyle::plain, {}};
    temp.settings.setDefaultColorHex("#FF0000");
    const QRect selection(300, 150, 700, 500);
    const QPoint click(700, 300);
    xdotool({"mousemove", QString::number(click.x()), QString::number(click.y())});
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(selection.topLeft(), selection.topLeft() + QPoint(selection.width(), selection.height()));
    ASSERT_TRUE(armed());
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    AnnotationEditor& editor = canvas->editor();
    ASSERT_EQ(canvas->unit(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->toolbar()->isVisible(); }, 10000));
    SelectorView* host = startTextAt(click);
    ASSERT_TRUE(host) << "the text field has not got the keyboard";
    const double clicked = editor.textOrigin()->x;
    ASSERT_NEAR(clicked, click.x(), 1);
    const QString word = "Pneumonoultramicroscopicsilicovolcanoconiosis";
    xdotool({"type", "--delay", "20", word});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->textField()->text() == word; }, 20000));
    EXPECT_LT(editor.textOrigin()->x, clicked - 200) << "the long word did not move the text back";
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "40", "short"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->textField()->text() == "short"; }, 10000));
    EXPECT_EQ(editor.textOrigin()->x, clicked) << "the short word stayed where the long one was";
    screenshot("back-at-the-click");

    QGuiApplication::clipboard()->setText("First line\nSecond line");
    xdotool({"key", "ctrl+a"});
    xdotool({"key", "ctrl+v"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->textField()->text() == "First line Second line"; }, 10000))
        << host->textField()->text().toStdString();
    EXPECT_EQ(editor.textOrigin()->x, clicked);
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.annotations().size() == 1; }, 10000));
    EXPECT_EQ(editor.annotations().front().as<Annotation::Text>()->string, "First line Second line");
    // On screen as in the file: the words apart, from the click.
    const QStringList words = {"first", "line", "second", "line"};
    QImage shown;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        shown = rootPixels(selection);
        return recognisedWords(redInk(shown)) == words;
    }, 30000)) << "the screen does not show the words apart";
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history.isEmpty(); }, 60000)) << notices.join('\n').toStdString();
    const QImage saved(history.front());
    saved.save(artifact("pasted-lines.png"));
    for (const QImage& image : {shown, saved}) {
        const QImage ink = redInk(image);
        EXPECT_EQ(recognisedWords(ink), words);
        EXPECT_NEAR(inkBounds(ink).left(), click.x() - selection.left(), 12);
    }
    AnnotationEditor::lastTextOptions() = before;
}

// Every tool's drawing in progress shows live on the overlay; the global Escape first ends the text being
// typed, then cancels.
TEST_F(CoordinatorDesktop, EachToolDrawsLiveAndEscapeStepsBack) {
    temp.settings.setDefaultColorHex("#FF0000");
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());
    PeerWindow peer("pattern", QRect(100, 100, 800, 600), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    const QPoint o(150, 150);
    ASSERT_NO_FATAL_FAILURE(armSelectionWithTheHotkey(o));
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    EditorToolbar* toolbar = canvas->toolbar();
    SelectorView* view = canvas->surfaceNear(canvas->armedRect()->center());
    for (const Tool tool : {Tool::pencil, Tool::highlight, Tool::line, Tool::arrow, Tool::rect, Tool::ellipse, Tool::mosaic}) {
        SCOPED_TRACE(rawValue(tool).toStdString());
        click(toolbar->toolChip(tool));
        const QPoint a = pixels(o + QPoint(100, 100)), b = pixels(o + QPoint(260, 220));
        xdotool({"mousemove", QString::number(a.x()), QString::number(a.y())});
        QTest::qWait(50);
        xdotool({"mousedown", "1"});
        QTest::qWait(50);
        xdotool({"mousemove", QString::number((a.x() + b.x()) / 2), QString::number(a.y() + 20)});
        QTest::qWait(50);
        xdotool({"mousemove", QString::number(b.x()), QString::number(b.y())});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return tool == Tool::mosaic ? view->layers()->mosaicPreview().has_value() : !view->layers()->preview().hidden; },
            10000));
        screenshot("live-" + rawValue(tool));
        xdotool({"mouseup", "1"});
        QTest::qWait(100);
        EXPECT_TRUE(view->layers()->preview().hidden);
        EXPECT_FALSE(view->layers()->mosaicPreview());
        click(toolbar->actionChips()[0]);  // undo, for a clean next drawing
    }
    EXPECT_TRUE(canvas->editor().annotations().empty());

    // The colour panel opens above the overlay without taking the keyboard; a colour chosen there becomes
    // the drawing colour.
    click(toolbar->colorChip());
    ColorPanel& panel = ColorPanel::shared();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isVisible(); }, 10000));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
    QTest::qWait(200);
    panel.grab().save(artifact("colour-panel.png"));
    screenshot("colour-panel-over-overlay");
    panel.choose(QColor(20, 160, 60));
    EXPECT_EQ(canvas->editor().currentColor(), QColor(20, 160, 60));
    EXPECT_EQ(toolbar->colorChip()->color(), QColor(20, 160, 60));

    // With the panel up, a text being typed: the global Escape closes the panel, the next one ends the
    // text, the third cancels.
    click(toolbar->toolChip(Tool::text));
    clickAt(o + QPoint(300, 300));
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->editor().textField().has_value(); }, 10000));
    xdotool({"type", "--delay", "40", "secret"});
    QTest::qWait(200);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.isVisible(); }, 10000)) << "the panel closes first";
    EXPECT_TRUE(canvas->editor().textField().has_value());
    xdotool({"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !canvas->editor().textField(); }, 10000));
    EXPECT_TRUE(canvas->editor().annotations().empty()) << "Escape drops the text";
    EXPECT_TRUE(coordinator->isCapturing());
    xdotool({"key", "Escape"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !coordinator->isCapturing(); }, 10000));
}

// Keys typed into the overlay's pop-ups stay there: Return in the size popover only applies the size, the
// colour panel's fields take a typed colour and its Return, and Escape closes the top-most pop-up before it
// steps back on the overlay.
TEST_F(CoordinatorDesktop, KeysTypedIntoTheOverlaysPopupsStayThere) {
    temp.settings.setDefaultColorHex("#FF0000");
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());
    const QPoint o(150, 150);
    ASSERT_NO_FATAL_FAILURE(armSelectionWithTheHotkey(o));
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    EditorToolbar* toolbar = canvas->toolbar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return toolbar->isVisible(); }, 10000));
    const auto popover = [&] { return toolbar->window()->findChild<SizePopover*>(); };
    const auto stillCapturing = [&] {
        QTest::qWait(300);
        return coordinator->isCapturing() && history.isEmpty() && notices.isEmpty();
    };

    // Return in the size popover applies the size and nothing more.
    click(toolbar->sizeChip());
    ASSERT_TRUE(QTest::qWaitFor([&] { return popover() && popover()->isVisible(); }, 10000));
    xdotool({"type", "--delay", "40", "300"});
    xdotool({"key", "Tab"});
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "40", "200"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->armedRect()->width() == 300; }, 10000));
    EXPECT_EQ(canvas->armedRect()->height(), 200);
    EXPECT_TRUE(stillCapturing()) << "Return went on to copy: " << notices.join('\n').toStdString();

    // A colour typed into the panel's field and confirmed with Return is the colour, and nothing else.
    ColorPanel& colours = ColorPanel::shared();
    click(toolbar->colorChip());
    ASSERT_TRUE(QTest::qWaitFor([&] { return colours.isVisible(); }, 10000));
    QLineEdit* html = nullptr;
    for (QLineEdit* field : colours.findChildren<QLineEdit*>())
        if (field->isVisible() && field->text().startsWith('#')) html = field;
    ASSERT_TRUE(html);
    click(html);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "40", "#00ff00"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return canvas->editor().currentColor() == QColor(0, 255, 0); }, 10000))
        << qPrintable(canvas->editor().currentColor().name());
    EXPECT_TRUE(stillCapturing()) << "Return went on to copy: " << notices.join('\n').toStdString();
    EXPECT_TRUE(colours.isVisible());

    // Escape closes each pop-up first; the capture and its selection stay.
    const struct {
        const char* name;
        std::function<void()> open;
        std::function<bool()> isOpen;
    } popups[] = {
        {"size popover", [&] { click(toolbar->sizeChip()); }, [&] { return popover() && popover()->isVisible(); }},
        {"colour panel", [&] { click(toolbar->colorChip()); }, [&] { return colours.isVisible(); }},
        {"text options menu",
         [&] {
             click(toolbar->toolChip(Tool::text));
             click(toolbar->textOptionsControl()->sizeButton());
         },
         [&] {
             const MenuPanel* menu = toolbar->window()->findChild<MenuPanel*>();
             return menu && menu->isVisible();
         }},
    };
    for (const auto& p : popups) {
        SCOPED_TRACE(p.name);
        if (!p.isOpen()) p.open();
        ASSERT_TRUE(QTest::qWaitFor(p.isOpen, 10000));
        xdotool({"key", "Escape"});
        EXPECT_TRUE(QTest::qWaitFor([&] { return !p.isOpen(); }, 10000));
        EXPECT_TRUE(stillCapturing());
        EXPECT_TRUE(canvas->armedRect().has_value());
    }

    // The emoji grid over a text being typed (inside the 300 by 200 selection): Escape closes the grid and
    // keeps the text.
    clickAt(o + QPoint(100, 100));
    SelectorView* view = canvas->surfaceNear(canvas->armedRect()->center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->textField() && view->textField()->hasFocus(); }, 10000));
    xdotool({"type", "--delay", "40", "Hi"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->textField()->text() == "Hi"; }, 10000));
    const TextEditBox* box = view->textBox();
    clickAt(box->mapToGlobal(box->centreOf(TextEditBox::Part::emoji).toPoint()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->emojiPicker() && view->emojiPicker()->isVisible(); }, 10000));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->emojiPicker()->isVisible(); }, 10000));
    EXPECT_TRUE(canvas->editor().textField().has_value()) << "Escape dropped the text being typed";
    EXPECT_EQ(view->textField()->text(), "Hi");
    EXPECT_TRUE(stillCapturing());
}

// Copy Text on an armed selection reads the image as drawn: a mosaic over part of a text hides that part.
TEST_F(CoordinatorDesktop, CopyTextOnAnArmedSelectionKeepsAMosaicedSecret) {
    PeerWindow peer("text", QRect(100, 500, 600, 120), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000));
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());
    xdotool({"mousemove", QString::number(peer.origin.x() + 10), QString::number(peer.origin.y() + 10)});
    QTest::qWait(50);
    xdotool({"key", "ctrl+shift+2"});
    ASSERT_TRUE(overlayShown());
    drag(peer.origin + QPoint(10, 10), peer.origin + QPoint(590, 110));
    ASSERT_TRUE(armed());
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    click(canvas->toolbar()->toolChip(Tool::mosaic));
    // "Hello " stays readable, "pelvane 42" goes under the mosaic.
    drag(peer.origin + QPoint(255, 15), peer.origin + QPoint(585, 105));
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->editor().annotations().size() == 1; }, 10000));
    screenshot("mosaic-over-text");
    xdotool({"key", "ctrl+alt+shift+2"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.isEmpty(); }, 60000));
    EXPECT_FALSE(coordinator->isCapturing());
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_FALSE(notices.join('\n').contains("pelvane")) << notices.join('\n').toStdString();
    EXPECT_FALSE(copied.contains("pelvane")) << copied.toStdString();
    EXPECT_FALSE(copied.contains("42")) << copied.toStdString();
    for (const QString& line : history) EXPECT_FALSE(line.contains("pelvane")) << line.toStdString();
}

namespace {

// The colour that names an X root pixel: no two pixels of the desktop share it, and neighbours differ by
// one in red or green.
QRgb position(int x, int y) { return qRgb(x & 255, y & 255, ((x >> 8) << 4) | (y >> 8)); }

// An image as the root window's background for the life of the object; the default background after.
class RootBackground {
public:
    explicit RootBackground(const QImage& image) {
        file_ = QDir::temp().filePath(QString("pelvane-root-%1.png").arg(::getpid()));
        image.save(file_);
        QProcess show;
        show.start("display", {"-window", "root", file_});
        show.waitForFinished(60000);
    }
    ~RootBackground() {
        QProcess::execute("xsetroot", {"-def"});
        QFile::remove(file_);
    }

private:
    QString file_;
};

QImage positionPattern(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) line[x] = position(x, y);
    }
    return image;
}

// Whether Qt's colours are within `tolerance` of each other in every channel.
bool close(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Where the image of a whole-desktop selection shows an X root pixel: each screen in Qt's arrangement at
// the largest scale, so a screen of scale s is enlarged by largest / s.
struct WholeDesktopImage {
    WholeDesktopImage() {
        for (const QScreen* screen : QGuiApplication::screens()) {
            logical = logical.united(screen->geometry());
            scale = std::max(scale, screen->devicePixelRatio());
        }
    }
    QSize size() const { return QSize(std::lround(logical.width() * scale), std::lround(logical.height() * scale)); }
    QPoint at(QPoint root) const {
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect pixels = ScreenSpace::pixelGeometry(screen);
            if (!pixels.contains(root)) continue;
            const QPointF origin = QPointF(screen->geometry().topLeft() - logical.topLeft()) * scale;
            const QPointF inside = QPointF(root - pixels.topLeft()) * (scale / screen->devicePixelRatio());
            return (origin + inside).toPoint();
        }
        return QPoint(-1, -1);
    }
    QRect logical;
    double scale = 1;
};

}  // namespace

// Drags in X pixels at odd positions on both monitors select exactly the pixels the pointer passed over,
// whichever side the drag starts on; the copied image holds exactly those pixels.
TEST_F(CoordinatorDesktop, ADragSelectsThePixelsThePointerPassedOverAtAnyParity) {
    const RootBackground background(positionPattern(QSize(3840, 1080)));
    const struct {
        QPoint from, to;
        const char* name;
    } drags[] = {
        {{301, 201}, {899, 599}, "odd-1x"},
        {{2101, 201}, {2899, 799}, "odd-2x"},
        {{1501, 301}, {2501, 701}, "odd-across-from-1x"},
        {{2501, 701}, {1501, 301}, "odd-across-from-2x"},
    };
    for (const auto& d : drags) {
        SCOPED_TRACE(d.name);
        dragAcrossMonitors(d.from, d.to, d.name);
    }
}

// On the 2x monitor a selection must be 4 points, 8 pixels, each way: 7 pixels cancel, 9 arm.
TEST_F(CoordinatorDesktop, TheMinimumSelectionOnThe2xMonitorIsFourPoints) {
    xdotool({"mousemove", "2102", "202"});
    QTest::qWait(50);
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(QPoint(2102, 202), QPoint(2109, 209));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !coordinator->isCapturing(); }, 30000)) << "7 pixels cancel";
    EXPECT_TRUE(history.isEmpty());

    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(overlayShown());
    drag(QPoint(2101, 201), QPoint(2110, 210));
    ASSERT_TRUE(armed());
    const SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    EXPECT_EQ(canvas->armedRect()->scaledBy(canvas->unit()), Rect(2101, 1080 - 210, 9, 9));
    coordinator->regionSelector()->canvas()->escapeStep();
}

// A rectangle, an arrow, a text and a mosaic drawn on each monitor of a whole-desktop selection land in
// the saved image on what they were drawn over, as the screen showed them; the read-out names that image's
// size. Runs here and, with the monitors above one another, in a process of its own.
void drawOnEachMonitorOfTheWholeDesktop(CoordinatorDesktop& t, const QString& name) {
    t.temp.settings.setDefaultColorHex("#FF0000");
    QRect desktop;
    std::vector<QRect> monitors;
    for (const QScreen* screen : QGuiApplication::screens()) {
        monitors.push_back(ScreenSpace::pixelGeometry(screen));
        desktop = desktop.united(monitors.back());
    }
    const RootBackground background(positionPattern(desktop.size()));
    const WholeDesktopImage expected;
    xdotool({"mousemove", "300", "300"});
    QTest::qWait(50);
    t.coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(t.overlayShown());
    t.drag(desktop.topLeft(), desktop.bottomRight());
    ASSERT_TRUE(t.armed());
    SelectionCanvas* canvas = t.coordinator->regionSelector()->canvas();
    EditorToolbar* toolbar = canvas->toolbar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return toolbar->isVisible(); }, 10000));
    const QString readout = QString("%1 \u00D7 %2").arg(expected.size().width()).arg(expected.size().height());
    for (SelectorView* view : t.coordinator->regionSelector()->windows()) EXPECT_EQ(view->sizeReadout(), readout);
    EXPECT_EQ(toolbar->sizeChip()->widthText(), QString::number(expected.size().width()));
    EXPECT_EQ(toolbar->sizeChip()->heightText(), QString::number(expected.size().height()));

    size_t drawn = 0;
    for (const QRect& m : monitors) {
        const QPoint o = m.topLeft();
        t.click(toolbar->toolChip(Tool::arrow));
        t.drag(o + QPoint(260, 60), o + QPoint(400, 160));
        t.click(toolbar->toolChip(Tool::rect));
        t.drag(o + QPoint(60, 60), o + QPoint(200, 200));
        t.click(toolbar->toolChip(Tool::mosaic));
        t.drag(o + QPoint(260, 240), o + QPoint(460, 420));
        t.click(toolbar->toolChip(Tool::text));
        xdotool({"mousemove", QString::number(o.x() + 60), QString::number(o.y() + 260)});
        QTest::qWait(60);
        xdotool({"click", "1"});
        QLineEdit* field = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (SelectorView* view : t.coordinator->regionSelector()->windows())
                    if (view->textField() && view->textField()->isVisible()) field = view->textField();
                return field && field->hasFocus();
            },
            10000));
        xdotool({"type", "--delay", "40", "Hi"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->text() == "Hi"; }, 10000));
        xdotool({"key", "Return"});
        drawn += 4;
        ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->editor().annotations().size() == drawn; }, 10000))
            << canvas->editor().annotations().size();
    }
    t.screenshot(name);
    // The screen is read once the X server shows every monitor's drawings: on a busy machine it may lag the
    // program by more than a moment.
    const QRgb red = qRgb(255, 0, 0);
    QImage screen;
    const auto shownOnEveryMonitor = [&] {
        screen = rootPixels(desktop);
        if (screen.size() != desktop.size()) return false;
        for (const QRect& m : monitors) {
            int strokes = 0;
            for (int y = m.y() + 40; y < m.y() + 440; y += 2)
                for (int x = m.x() + 40; x < m.x() + 480; x += 2) strokes += close(screen.pixel(x, y), red, 30);
            if (strokes <= 1000) return false;
        }
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(shownOnEveryMonitor, 20000)) << "the drawings show on every monitor";
    ASSERT_EQ(screen.size(), desktop.size());
    t.history.clear();
    t.click(toolbar->actionChips()[2]);  // copy
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.history.isEmpty(); }, 60000)) << t.notices.join('\n').toStdString();
    const QImage saved = QImage(t.history.front()).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), expected.size());
    saved.save(CoordinatorDesktop::artifact(name + "-saved.png"));

    for (const QRect& m : monitors) {
        SCOPED_TRACE(m.x() * 10000 + m.y());
        const QPoint o = m.topLeft();
        // Every pixel the screen showed untouched, or plainly red, is so in the image; an enlarged monitor's
        // pixels are blended with a neighbour, which the pattern keeps within a step or two.
        int untouched = 0, untouchedWrong = 0, strokes = 0, strokesWrong = 0;
        for (int y = o.y() + 40; y < o.y() + 440; y += 2)
            for (int x = o.x() + 40; x < o.x() + 480; x += 2) {
                const QRgb shown = screen.pixel(x, y);
                const QPoint at = expected.at(QPoint(x, y));
                ASSERT_TRUE(saved.rect().contains(at));
                const QRgb got = saved.pixel(at);
                if (shown == position(x, y)) {
                    ++untouched;
                    untouchedWrong += !close(got, shown, 3);
                } else if (close(shown, red, 30)) {
                    ++strokes;
                    strokesWrong += !close(got, red, 90);
                }
            }
        EXPECT_GT(strokes, 1000) << "the rectangle, arrow and text show on screen";
        EXPECT_LT(strokesWrong, strokes / 50) << "drawn where they were shown";
        EXPECT_LT(untouchedWrong, untouched / 50) << "nothing drawn where the screen showed none";
        // Under the mosaic, neighbouring pixels share their block's colour on screen and in the image; the
        // pattern has no two equal neighbours.
        int sameShown = 0, sameSaved = 0, pairs = 0;
        for (int y = o.y() + 250; y < o.y() + 410; y += 3)
            for (int x = o.x() + 270; x < o.x() + 450; x += 3, ++pairs) {
                sameShown += screen.pixel(x, y) == screen.pixel(x + 1, y);
                sameSaved += saved.pixel(expected.at(QPoint(x, y))) == saved.pixel(expected.at(QPoint(x + 1, y)));
            }
        EXPECT_GT(sameShown, pairs * 8 / 10);
        EXPECT_GT(sameSaved, pairs * 8 / 10) << "the mosaic hides what it was drawn over";
    }
}

TEST_F(CoordinatorDesktop, DrawingsOnAWholeDesktopSelectionLandOnWhatTheyWereDrawnOver) {
    drawOnEachMonitorOfTheWholeDesktop(*this, "whole-desktop");
}

TEST_F(CoordinatorDesktop, DrawingsOnAWholeDesktopOfMonitorsAboveOneAnotherLandOnWhatTheyWereDrawnOver) {
    runOnMonitorsAboveOneAnother("DrawOnAWholeDesktopOfMonitorsAboveOneAnother", 300000);
}

// Not a test of its own: the drawing of the test above, in the process it starts.
TEST_F(CoordinatorDesktop, DrawOnAWholeDesktopOfMonitorsAboveOneAnother) {
    if (qEnvironmentVariable("PELVANE_MONITORS_ABOVE") != "1") GTEST_SKIP() << "runs in the process of the test above";
    drawOnEachMonitorOfTheWholeDesktop(*this, "whole-desktop-above");
}

// Copy Text on a whole-desktop selection reads the image as drawn: a QR code and a text on the 2x monitor
// are read until a mosaic covers them, then nothing is.
TEST_F(CoordinatorDesktop, CopyTextThroughAMosaicOnAWholeDesktopSelectionFindsNothing) {
    QImage desktop(3840, 1080, QImage::Format_RGB32);
    desktop.fill(Qt::white);
    {
        const ZXing::BitMatrix code = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                          .setMargin(4)
                                          .encode(std::string("https://example.com/pelvane"), 300, 300);
        for (int y = 0; y < code.height(); ++y)
            for (int x = 0; x < code.width(); ++x)
                if (code.get(x, y)) desktop.setPixel(2300 + x, 200 + y, qRgb(0, 0, 0));
        QPainter painter(&desktop);
        QFont font("DejaVu Sans");
        font.setPixelSize(40);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QPoint(2300, 600), "Hello pelvane 42");
    }
    const RootBackground background(desktop);
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());
    // A notice an earlier test left on the desktop would be read as text of the whole desktop.
    QProcess::execute("dunstctl", {"close-all"});
    for (const bool mosaic : {false, true}) {
        SCOPED_TRACE(mosaic);
        notices.clear();
        QGuiApplication::clipboard()->setText("before");
        xdotool({"mousemove", "300", "300"});
        QTest::qWait(50);
        coordinator->captureRegion(true, CaptureIntent::image);
        ASSERT_TRUE(overlayShown());
        drag(QPoint(0, 0), QPoint(3839, 1079));
        ASSERT_TRUE(armed());
        SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
        if (mosaic) {
            click(canvas->toolbar()->toolChip(Tool::mosaic));
            drag(QPoint(2250, 150), QPoint(2950, 650));
            ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->editor().annotations().size() == 1; }, 10000));
            screenshot("whole-desktop-mosaic-over-code");
        }
        xdotool({"key", "ctrl+alt+shift+2"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.isEmpty(); }, 120000));
        EXPECT_FALSE(coordinator->isCapturing());
        if (!mosaic) {
            EXPECT_TRUE(notices.front().startsWith("Copied link")) << notices.join('\n').toStdString();
        } else {
            EXPECT_TRUE(notices.front().startsWith("No text found")) << notices.join('\n').toStdString();
            EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
        }
    }
}

namespace {

// A frameless window of one colour at a Qt position, left alone by the window manager.
std::unique_ptr<QWidget> solidWindow(const QRect& geometry, const QColor& colour) {
    auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, colour);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    window->setGeometry(geometry);
    window->show();
    return window;
}

// Where the X server has a window, in root pixels.
QRect xGeometry(const QWidget* window) {
    QProcess info;
    info.start("xwininfo", {"-id", QString::number(window->winId())});
    info.waitForFinished(30000);
    QRect found;
    for (const QString& line : QString::fromUtf8(info.readAllStandardOutput()).split('\n')) {
        const QString field = line.section(':', 0, 0).trimmed();
        const int value = line.section(':', 1).trimmed().toInt();
        if (field == "Absolute upper-left X") found.moveLeft(value);
        else if (field == "Absolute upper-left Y") found.moveTop(value);
        else if (field == "Width") found.setWidth(value);
        else if (field == "Height") found.setHeight(value);
    }
    return found;
}

QWidget* visibleWindowTitled(const QString& title) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == title) return widget;
    return nullptr;
}

}  // namespace

// The GIF area hotkey and a drag that runs on past the monitor where it began: the area stops at that
// monitor's edge, the border rings it on that monitor, the bar stays out of it, and every frame shows what
// lies under it (a green window inside a magenta one), on the 1x and the 2x monitor, from odd pixels.
TEST_F(CoordinatorDesktop, AnAreaDraggedAcrossTheMonitorsIsRecordedOnTheMonitorWhereTheDragBegan) {
    temp.settings.setGifCountdown(false);
    temp.settings.setGifRetina(true);
    temp.settings.setGifShowsCursor(false);
    temp.settings.setGifAfterRecording(RecordingAction::save);
    ASSERT_NO_FATAL_FAILURE(registerGlobalHotkeys());
    const QColor green(0, 200, 0), magenta(230, 0, 230);
    struct Case {
        QPoint from, to;  // X pixels
        QRect around;     // Qt coordinates
        QRect area;       // the area expected, Qt coordinates
        QRect pixels;     // the same in X pixels
        double scale;
    } cases[] = {
        // From the 1x monitor onto the 2x one.
        {{1701, 301}, {2200, 600}, {1600, 200, 320, 500}, {1701, 301, 219, 299}, {1701, 301, 219, 299}, 1},
        // From the 2x monitor back onto the 1x one, at odd points (Qt hands the pointer over in whole points).
        {{2202, 602}, {1700, 302}, {1920, 100, 300, 300}, {1920, 151, 141, 150}, {1920, 302, 282, 300}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        const int before = savedFiles().size();
        auto behind = solidWindow(c.around, magenta);
        auto under = solidWindow(c.area, green);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(under.get()));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(behind.get()));
        QTest::qWait(200);
        xdotool({"mousemove", QString::number(c.from.x()), QString::number(c.from.y())});
        QTest::qWait(50);
        xdotool({"key", "ctrl+alt+shift+5"});
        ASSERT_TRUE(QTest::qWaitFor([] { return visibleWindowTitled("Area picker") != nullptr; }, 30000));
        QTest::qWait(200);
        drag(c.from, c.to);
        RecordingSession* session = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                session = coordinator->recordings().recording();
                return session && session->isCapturing();
            },
            60000));
        EXPECT_EQ(session->rect(), ScreenSpace::current().fromQt(QRectF(c.area)));
        ASSERT_TRUE(session->border());
        const int band = int(4 * c.scale);
        EXPECT_EQ(xGeometry(session->border()), c.pixels.adjusted(-band, -band, band, band));
        ASSERT_TRUE(session->bar());
        EXPECT_FALSE(xGeometry(session->bar()->panel()).intersects(c.pixels)) << "the bar is in the recording";
        if (c.scale == 1) {
            // The bar never becomes active, yet its buttons explain themselves.
            const QPoint over = pixels(session->bar()->cancelButton()->mapToGlobal(QPoint(13, 13)));
            xdotool({"mousemove", QString::number(over.x()), QString::number(over.y())});
            ASSERT_TRUE(QTest::qWaitFor(
                [] { return QToolTip::isVisible() && QToolTip::text() == "Cancel: discard the recording"; }, 30000));
        }
        QTest::qWait(800);
        click(session->bar()->stopButton());
        session = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return savedFiles().size() > before; }, 60000)) << notices.join('\n').toStdString();
        QStringList gifs = QDir(shots).entryList({"*.gif"}, QDir::Files, QDir::Time);
        ASSERT_FALSE(gifs.isEmpty());
        QImageReader reader(QDir(shots).filePath(gifs.first()));
        const QSize size = RecordingSession::pixelSize(ScreenSpace::current().fromQt(QRectF(c.area)), c.scale);
        int frames = 0;
        for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read(), ++frames) {
            ASSERT_EQ(frame.size(), size);
            int off = 0;
            for (int y = 0; y < frame.height(); ++y)
                for (int x = 0; x < frame.width(); ++x) {
                    const QColor p = frame.pixelColor(x, y);
                    off += std::abs(p.red() - green.red()) + std::abs(p.green() - green.green()) +
                               std::abs(p.blue() - green.blue()) > 40;
                }
            EXPECT_EQ(off, 0) << "frame " << frames << " shows what is not under the area";
        }
        EXPECT_GE(frames, 1);
    }
}

// A whole monitor is recorded with the bar on the other one, where Stop still works.
TEST_F(CoordinatorDesktop, RecordingAScreenPutsTheBarOnTheOtherScreen) {
    temp.settings.setGifCountdown(false);
    temp.settings.setGifAfterRecording(RecordingAction::save);
    const struct {
        QPoint pointer;
        QRect other;  // X pixels
    } cases[] = {{{700, 700}, {1920, 0, 1920, 1080}}, {{2600, 700}, {0, 0, 1920, 1080}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer.x());
        const int before = savedFiles().size();
        xdotool({"mousemove", QString::number(c.pointer.x()), QString::number(c.pointer.y())});
        QTest::qWait(50);
        coordinator->recordings().recordGIF(CaptureControl::RecordingArea::screen, "Drag over what to record as a GIF");
        RecordingSession* session = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                session = coordinator->recordings().recording();
                return session && session->isCapturing();
            },
            60000));
        ASSERT_TRUE(session->bar());
        EXPECT_TRUE(c.other.contains(xGeometry(session->bar()->panel()))) << "the bar is in the recording";
        click(session->bar()->stopButton());
        session = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return savedFiles().size() > before; }, 60000)) << notices.join('\n').toStdString();
    }
}

// The sound tracks of an MP4 file: the handlers of type "soun" in its movie box. Read without FFmpeg, which
// this executable keeps out of its process.
int soundTracks(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QByteArray bytes = file.read(64 << 20);
    for (qsizetype at = 0; at + 8 <= bytes.size();) {
        const quint32 size = quint32(uchar(bytes[at])) << 24 | quint32(uchar(bytes[at + 1])) << 16 |
                             quint32(uchar(bytes[at + 2])) << 8 | quint32(uchar(bytes[at + 3]));
        if (size < 8) return -1;
        if (bytes.mid(at + 4, 4) == "moov") {
            const QByteArray movie = bytes.mid(at, size);
            int tracks = 0;
            for (qsizetype h = movie.indexOf("hdlr"); h >= 0; h = movie.indexOf("hdlr", h + 4))
                tracks += movie.mid(h + 12, 4) == "soun";
            return tracks;
        }
        at += size;
    }
    return -1;
}

// A sound server of this test's own whose one device is an output, so its default input is that output's
// monitor; the test desktop's server is shared with tests running beside this one.
class MonitorOnlySoundServer {
public:
    MonitorOnlySoundServer() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", dir_.path());
        env.insert("PULSE_RUNTIME_PATH", dir_.path());
        env.insert("HOME", dir_.path());
        // Off the session bus, whose sound server name the desktop's server holds.
        for (const char* name : {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) env.remove(name);
        process_.setProcessEnvironment(env);
        process_.start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                                      "--high-priority=no", "--disallow-module-loading",
                                      "--load=module-null-sink sink_name=speakers",
                                      "--load=module-native-protocol-unix socket=" + dir_.filePath("native") +
                                          " auth-anonymous=1"});
    }
    ~MonitorOnlySoundServer() {
        process_.terminate();
        if (!process_.waitForFinished(30000)) process_.kill();
    }
    QString address() const { return "unix:" + dir_.filePath("native"); }
    QString log() { return QString::fromUtf8(process_.readAllStandardError()); }
    bool ready() {
        return QTest::qWaitFor(
            [&] {
                QProcess info;
                info.start("pactl", {"-s", address(), "info"});
                return info.waitForFinished(30000) && info.exitCode() == 0;
            },
            60000);
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// With the microphone on and an output's monitor as the default sound input, the video has no microphone
// track, and the first such video says why; with a microphone as the default input, it is recorded.
TEST_F(CoordinatorDesktop, AVideoWithoutItsMicrophoneSaysWhyOnce) {
    const QByteArray desktopServer = qgetenv("PULSE_SERVER");
    if (desktopServer.isEmpty()) GTEST_SKIP() << "needs the test desktop's sound server";
    struct Restore {
        QByteArray server;
        ~Restore() { qputenv("PULSE_SERVER", server); }
    } restore{desktopServer};
    MonitorOnlySoundServer monitorOnly;
    ASSERT_TRUE(monitorOnly.ready()) << monitorOnly.log().toStdString();
    temp.settings.setVideoMicrophone(true);
    temp.settings.setVideoCountdown(false);
    temp.settings.setVideoFrameRate(30);
    temp.settings.setVideoAfterRecording(RecordingAction::save);
    const QString why = "No microphone in the video | The default sound input is the monitor of an output, not a "
                        "microphone. Choose a microphone as the default input to record it.";
    const struct {
        QByteArray server;
        int audioTracks;
        int told;
    } cases[] = {{monitorOnly.address().toUtf8(), 0, 1}, {monitorOnly.address().toUtf8(), 0, 1}, {desktopServer, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.toStdString());
        qputenv("PULSE_SERVER", c.server);
        std::optional<std::optional<QString>> done;
        coordinator->recordings().startVideo(Rect(100, 300, 320, 240), QGuiApplication::primaryScreen(), false,
                                             [&](const std::optional<QString>& file) { done = file; });
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                RecordingSession* session = coordinator->recordings().recording();
                return session && session->isCapturing();
            },
            60000));
        QTest::qWait(700);
        coordinator->recordings().recording()->stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return done.has_value(); }, 60000));
        ASSERT_TRUE(*done) << notices.join('\n').toStdString();
        EXPECT_EQ(soundTracks(**done), c.audioTracks);
        EXPECT_EQ(notices.count(why), c.told) << notices.join('\n').toStdString();
    }
}

namespace {

// A GIF sink with part of a recording in its file, whose finish fails or never ends.
class UnfinishableSink : public RecordingSink {
public:
    UnfinishableSink(const QString& file, bool fails) : file_(file), fails_(fails) {
        QFile f(file_);
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray("GIF89a") + QByteArray(400, 'x'));
    }
    void append(const RecordedFrame&) override {}
    QFuture<QString> finish(double) override {
        if (fails_)
            return QtFuture::makeExceptionalFuture<QString>(
                std::make_exception_ptr(SystemError("posix", 20, "File write failed: Not a directory")));
        never_.start();
        return never_.future();
    }
    void cancel() override {}
    QString url() const override { return file_; }

private:
    QString file_;
    bool fails_;
    QPromise<QString> never_;
};

}  // namespace

// A quit waits for the running recording, but not forever: a finish that fails is told with where the file is
// kept, and one that never ends is told after the quit's limit, with where the file waits for the next start.
TEST_F(CoordinatorDesktop, AQuitWaitsForTheRecordingButNotForever) {
    QTemporaryDir recordings;
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the finish fails" : "the finish never ends");
        const QString file = recordings.filePath(fails ? "pelvane-recording-F.gif" : "pelvane-recording-N.gif");
        CaptureCoordinator::Collaborators c;
        c.output.saveFolder = [this] { return AppSettings::SaveDirectoryAccess{shots, [] {}}; };
        c.post = [this](const QString& title, const QString& body, double, const Notifier::Action&) {
            notices << title + " | " + body;
        };
        c.error = [this](const std::exception& e) { notices << QString("error ") + e.what(); };
        c.addFileToHistory = [this](const QString& f) { history << f; };
        c.addTextToHistory = [](const QString&) {};
        c.diary = [](const QString&) {};
        c.recording.gifSink = [file, fails](int, int) { return std::make_shared<UnfinishableSink>(file, fails); };
        c.recording.quitLimit = 1;
        coordinator = std::make_unique<CaptureCoordinator>(temp.settings, std::move(c));
        notices.clear();
        coordinator->startGIF(Rect(100, 300, 160, 120), QGuiApplication::primaryScreen(), false, {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->recording() && coordinator->recording()->isCapturing(); },
                                    60000));
        QTest::qWait(300);
        QElapsedTimer waited;
        waited.start();
        QFuture<void> saved = coordinator->saveRecordingBeforeQuit();
        EXPECT_FALSE(saved.isFinished());
        ASSERT_TRUE(QTest::qWaitFor([&] { return saved.isFinished(); }, 60000)) << notices.join('\n').toStdString();
        ASSERT_EQ(notices.size(), 1) << notices.join('\n').toStdString();
        if (fails) {
            EXPECT_TRUE(notices.front().contains("File write failed: Not a directory. The GIF is kept in "))
                << notices.front().toStdString();
            EXPECT_FALSE(QFile::exists(file));
        } else {
            EXPECT_GE(waited.elapsed(), 900);
            EXPECT_EQ(notices.front(), "The recording wasn't saved | pelvane quit before it was finished. It's kept in " +
                                           recordings.path() + " and goes to your save folder when pelvane next starts.");
            EXPECT_TRUE(QFile::exists(file));
        }
        EXPECT_TRUE(history.isEmpty());
    }
}

// A GIF whose after-recording action is "copy", and a quit: the clipboard would go with the program. A quit that
// stops the recording only saves it; one that comes once the GIF was copied, while the clipboard still holds
// it, tells it again as saved. Either notice says where, since no click can reveal it once the program has
// gone. A copy the clipboard has given up since is not told again.
TEST_F(CoordinatorDesktop, AQuitSavesACopiedGIFAndSaysWhere) {
    enum class Quit { stops, afterTheCopy, afterAnotherCopy };
    for (const Quit quit : {Quit::stops, Quit::afterTheCopy, Quit::afterAnotherCopy}) {
        SCOPED_TRACE(int(quit));
        CaptureCoordinator::Collaborators c;
        c.output.saveFolder = [this] { return AppSettings::SaveDirectoryAccess{shots, [] {}}; };
        int copied = 0;
        c.output.clipboard = [&copied](QMimeData* data) {
            ++copied;
            return OutputService::writeSystemClipboard(data);
        };
        std::vector<Notifier::Action> actions;
        c.post = [this, &actions](const QString& title, const QString& body, double, const Notifier::Action& action) {
            notices << title + " | " + body;
            actions.push_back(action);
        };
        c.error = [this](const std::exception& e) { notices << QString("error ") + e.what(); };
        c.addFileToHistory = [this](const QString& f) { history << f; };
        c.addTextToHistory = [](const QString&) {};
        c.diary = [](const QString&) {};
        coordinator = std::make_unique<CaptureCoordinator>(temp.settings, std::move(c));
        ASSERT_EQ(temp.settings.gifAfterRecording(), RecordingAction::copy);
        notices.clear();
        history.clear();
        coordinator->startGIF(Rect(100, 300, 160, 120), QGuiApplication::primaryScreen(), false, {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->recording() && coordinator->recording()->isCapturing(); },
                                    60000));
        QTest::qWait(500);
        if (quit != Quit::stops) {
            coordinator->recording()->stop();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.isEmpty(); }, 60000));
            ASSERT_EQ(copied, 1);
            if (quit == Quit::afterAnotherCopy) QGuiApplication::clipboard()->setText("copied later");
        }
        QFuture<void> saved = coordinator->saveRecordingBeforeQuit();
        ASSERT_TRUE(QTest::qWaitFor([&] { return saved.isFinished(); }, 60000)) << notices.join('\n').toStdString();
        ASSERT_EQ(history.size(), 1);
        EXPECT_TRUE(history.front().startsWith(shots + "/")) << history.front().toStdString();
        EXPECT_EQ(copied, quit == Quit::stops ? 0 : 1);
        ASSERT_EQ(notices.size(), quit == Quit::afterTheCopy ? 2 : 1) << notices.join('\n').toStdString();
        if (quit != Quit::stops) {
            EXPECT_TRUE(notices.front().startsWith("Copied GIF \u00b7 ")) << notices.front().toStdString();
            if (quit == Quit::afterAnotherCopy) continue;
        }
        EXPECT_TRUE(notices.back().startsWith("Saved GIF \u00b7 ")) << notices.back().toStdString();
        EXPECT_TRUE(notices.back().endsWith(" | " + history.front())) << notices.back().toStdString();
        EXPECT_EQ(actions.back(), Notifier::Action::none());
        // The same length and size as the first notice said.
        if (quit == Quit::afterTheCopy) {
            EXPECT_EQ(notices.back().section(" | ", 0, 0).mid(6), notices.front().section(" | ", 0, 0).mid(7));
        }
    }
}
