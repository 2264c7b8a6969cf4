// The coordinator's flows with its collaborators replaced: routing, focus, dispatch, notices and guards.
#include "../Capture/Await.h"
#include "pelvane/Support/Fakes.h"
#include "Editor/EditorWindowController.h"
#include "Capture/Image/RegionSelector.h"
#include "Capture/Image/SelectionCanvas.h"
#include "Capture/Image/SelectorView.h"
#include "Capture/GIF/GIFRecorder.h"
#include "Capture/GIF/VideoToGIF.h"
#include "Capture/CaptureCoordinator.h"
#include "Capture/RecordingCoordinator.h"
#include "Capture/Video/VideoRecorder.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "History/HistoryScan.h"
#include "UI/History/HistoryRailModel.h"
#include "GIFEncoding/GIFWriter.h"
#include "VideoWriting/Mp4Fragments.h"
#include "Platform/ScreenSpace.h"
#include "Editor/EditorToolbar.h"
#include "Editor/SizeChip.h"
#include "Support/FileFaults.h"
#include "MediaProbe.h"
#include "Models/AppError.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Platform/KeyTable.h"
#include "Platform/UserDefaults.h"
#include "Platform/Shutdown.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QLoggingCategory>
#include <map>
#include <set>

using namespace pelvane;
using test::await;

namespace {

class FakeFocus : public FocusTracker {
public:
    explicit FakeFocus(QStringList& calls) : calls_(calls) {}
    std::optional<Frontmost> front = Frontmost{42, "Editor", false};
    std::optional<Frontmost> frontmost() override { return front; }
    bool activate(const Frontmost& app) override {
        calls_ << "activate " + app.name;
        return true;
    }

private:
    QStringList& calls_;
};

class FakeCapture : public CaptureServicing {
public:
    std::optional<AppError> failure;
    QFuture<QImage> captureDisplay(uint32_t) override { return grab(); }
    QFuture<QImage> captureDisplayHidingDesktopIcons(uint32_t, double) override { return grab(); }

private:
    QFuture<QImage> grab() {
        if (failure) return QtFuture::makeExceptionalFuture<QImage>(std::make_exception_ptr(*failure));
        const QScreen* screen = QGuiApplication::primaryScreen();
        QImage image(screen->geometry().size() * screen->devicePixelRatio(), QImage::Format_RGB32);
        image.fill(QColor(10, 120, 200));
        return QtFuture::makeReadyFuture(image);
    }
};

class FakeEditor : public EditorWindow {
public:
    FakeEditor(QStringList& calls, Output output, Closed closed)
        : calls_(calls), output(std::move(output)), closed(std::move(closed)) {}
    void present(QScreen*) override { calls_ << "editor shown"; }
    // Holds the quit's question until the test answers it.
    void askToDiscard(std::function<void(bool)> answer) override {
        ++asked;
        pending = std::move(answer);
    }
    QStringList& calls_;
    Output output;
    Closed closed;
    int asked = 0;
    std::function<void(bool)> pending;
};

// A sink that only says what reached it.
class ListSink : public RecordingSink {
public:
    explicit ListSink(QStringList& calls) : calls_(calls) {}
    void append(const RecordedFrame&) override {}
    QFuture<QString> finish(double) override {
        calls_ << "sink finish";
        return QtFuture::makeReadyFuture(QString());
    }
    void cancel() override { calls_ << "sink cancel"; }

private:
    QStringList& calls_;
};

// What every capture and recording command says where Qt does not run on X11.
const QString notOnX11 = "error pelvane captures the screen only in an X11 session. Log in to an X11 session, or "
                         "start pelvane with QT_QPA_PLATFORM=xcb to run it under XWayland, then press the hotkey "
                         "again.";

class CoordinatorFlow : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        settings->setEditMode(EditMode::afterCapture);
        QDir().mkpath(dir.filePath("Shots"));
    }

    // A coordinator whose every collaborator records into `calls`.
    std::unique_ptr<CaptureCoordinator> make() {
        CaptureCoordinator::Collaborators c;
        auto capture = std::make_unique<FakeCapture>();
        this->capture = capture.get();
        c.capture = std::move(capture);
        auto focus = std::make_unique<FakeFocus>(calls);
        this->focus = focus.get();
        c.focus = std::move(focus);
        c.screenAccess = [this] { return access; };
        c.displayID = [](const QScreen*) { return 7u; };
        c.output.clock = [] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)); };
        c.output.saveFolder = [this] { return AppSettings::SaveDirectoryAccess{saveFolder, [] {}}; };
        c.output.clipboard = [this](QMimeData* data) {
            calls << "clipboard";
            if (!clipboardTakes) {
                delete data;
                return false;
            }
            clipboard.reset(data);
            return true;
        };
        c.post = [this](const QString& title, const QString& body, double duration, const Notifier::Action& action) {
            actions.push_back(action);
            calls << QString("post %1 | %2 | %3%4").arg(title, body).arg(duration).arg(
                         action.kind == Notifier::Action::Kind::open ? " | open " + action.url.toString() : "");
        };
        c.error = [this](const std::exception& error) {
            const auto* e = dynamic_cast<const Error*>(&error);
            calls << "error " + (e ? e->localizedDescription() : QString(error.what()));
        };
        c.shutter = [this] { calls << "shutter"; };
        c.addFileToHistory = [this](const QString& file) { calls << "history " + QFileInfo(file).fileName(); };
        c.addTextToHistory = [this](const QString& text) { calls << "history text " + text; };
        c.upload = [this](const QImage&) {
            calls << "upload";
            if (uploadFails) throw AppError::uploadFailed("HTTP 403");
            if (uploadStopped) throw Shutdown::Stopped();
            return UploadResult{QUrl("https://cdn.example/abc.png"), "abc.png"};
        };
        c.copyString = [this](const QString& text) { calls << "copy string " + text; };
        c.recognize = [this](const QImage& read) {
            recognized = read;
            if (recognition) return QtFuture::makeReadyFuture(*recognition);
            return QtFuture::makeExceptionalFuture<TextRecognizer::Result>(
                std::make_exception_ptr(SystemError("pelvane", 1, "The language data is missing.")));
        };
        c.pickWindow = [this](WindowPicker::Completion completion) {
            calls << "pick";
            pickCompletion = std::move(completion);
        };
        c.captureWindow = [this](uint32_t id, const WindowCapture::Options& options) {
            calls << QString("capture window %1").arg(id);
            windowOptions = options;
            QImage image(40, 30, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::red);
            return QtFuture::makeReadyFuture(WindowCapture::Result{image, 2});
        };
        if (!realEditor)
            c.editor = [this](const QImage&, double scale, EditorWindow::Output output, EditorWindow::Closed closed) {
                calls << QString("editor %1").arg(scale);
                auto editor = std::make_unique<FakeEditor>(calls, std::move(output), std::move(closed));
                editors.push_back(editor.get());
                return editor;
            };
        c.diary = [this](const QString& text) { diary << text; };
        c.recording.leftovers = [this] { return leftovers; };
        c.recording.videoSink = [this](const VideoWriter::Options& options) -> std::shared_ptr<RecordingSink> {
            calls << QString("video sink %1x%2 %3").arg(options.width).arg(options.height).arg(VideoWriter::rawValue(options.codec));
            if (sinkFails) throw SystemError("pelvane", 1, "The disk is full.");
            return std::make_shared<ListSink>(calls);
        };
        c.recording.gifSink = [this](int width, int height) -> std::shared_ptr<RecordingSink> {
            calls << QString("gif sink %1x%2").arg(width).arg(height);
            if (sinkFails) throw SystemError("pelvane", 1, "The disk is full.");
            return std::make_shared<ListSink>(calls);
        };
        c.recording.defaultSource = [this] { return defaultSource; };
        c.recording.pickArea = [this](const QString& hint, LiveAreaPicker::Completion completion) {
            calls << "pick area " + hint;
            areaCompletion = std::move(completion);
        };
        c.recording.progress = [this](const QString& title, const QString& body) {
            calls << "progress " + title + " | " + body;
        };
        c.recording.convertToGIF = [this](const QString& video, std::optional<TimeRange> range, int64_t fps,
                                          bool retina) {
            calls << QString("convert %1 %2 %3 %4")
                         .arg(QFileInfo(video).fileName(), range ? QString("%1+%2").arg(range->start).arg(range->duration) : "all")
                         .arg(fps)
                         .arg(retina);
            return conversion();
        };
        return std::make_unique<CaptureCoordinator>(*settings, std::move(c));
    }

    QImage image(int w = 20, int h = 10) const {
        QImage made(w, h, QImage::Format_RGB32);
        made.fill(Qt::green);
        return made;
    }

    std::string joined() const { return calls.join(" / ").toStdString(); }

    // Runs the event loop until the list holds the line.
    bool waitFor(const QString& line) {
        return QTest::qWaitFor([&] { return calls.contains(line); }, 30000);
    }

    QTemporaryDir dir;
    QString saveFolder = dir.filePath("Shots");
    std::unique_ptr<QMimeData> clipboard;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    QStringList calls;
    QStringList diary;
    FakeCapture* capture = nullptr;
    FakeFocus* focus = nullptr;
    bool access = true;
    bool clipboardTakes = true;
    bool uploadFails = false;
    bool uploadStopped = false;  // as the transport stops when the program quits
    // The program's own editor window instead of the fake.
    bool realEditor = false;
    std::optional<TextRecognizer::Result> recognition = TextRecognizer::Result{};
    QImage recognized;
    WindowPicker::Completion pickCompletion;
    std::optional<WindowCapture::Options> windowOptions;
    std::vector<FakeEditor*> editors;
    QStringList leftovers;
    std::vector<Notifier::Action> actions;
    bool sinkFails = false;
    LiveAreaPicker::Completion areaCompletion;
    std::function<QFuture<QString>()> conversion;
    AudioCapture::DefaultSource defaultSource = AudioCapture::DefaultSource::none;
};

}  // namespace

TEST_F(CoordinatorFlow, DispatchPlaysTheShutterAndFillsTheHistory) {
    settings->setSaveCopies(false);
    auto coordinator = make();
    await(coordinator->dispatch(EditorAction::copy(), image(), 1));
    EXPECT_EQ(joined(), "shutter / clipboard / post Copied to clipboard | 20\u00D710 screenshot | 2") << "no file kept, nothing listed";

    calls.clear();
    settings->setSaveCopies(true);
    await(coordinator->dispatch(EditorAction::copy(), image(), 1));
    EXPECT_TRUE(calls.contains("history pelvane-2026-01-02-030405.png")) << calls.join('\n').toStdString();

    calls.clear();
    await(coordinator->dispatch(EditorAction::save(), image(), 1));
    EXPECT_EQ(calls.first(), "shutter");
    EXPECT_TRUE(calls.contains("history pelvane-2026-01-02-030405-2.png")) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls.contains("post Screenshot saved | pelvane-2026-01-02-030405-2.png | 2"))
        << calls.join('\n').toStdString();

    calls.clear();
    await(coordinator->dispatch(EditorAction::copyText(), image(), 1));
    await(coordinator->dispatch(EditorAction::undo(), image(), 1));
    EXPECT_TRUE(waitFor("post No text found | Try a larger area or sharper text. | 2"));
    EXPECT_FALSE(calls.contains("shutter"));
    EXPECT_EQ(diary.filter("Chose").join(", "), "Chose Copy, Chose Copy, Chose Save, Chose Copy Text");
}

// The editor hears that the drawing is kept once it is saved, before the transfer, which a quit does not wait for.
TEST_F(CoordinatorFlow, UploadSavesQuietlyThenPostsTheLink) {
    auto coordinator = make();
    await(coordinator->dispatch(EditorAction::upload(), image(), 1, [this] { calls << "kept"; }));
    EXPECT_EQ(joined(), "shutter / clipboard / history pelvane-2026-01-02-030405.png / kept / upload / "
                        "post Uploaded \u2014 link copied | https://cdn.example/abc.png | 2 | open https://cdn.example/abc.png");

    // A failed upload keeps the saved file listed and reaches the caller.
    calls.clear();
    uploadFails = true;
    QFuture<void> failed = await(coordinator->dispatch(EditorAction::upload(), image(), 1));
    EXPECT_THROW(failed.waitForFinished(), AppError);
    EXPECT_TRUE(calls.contains("history pelvane-2026-01-02-030405-2.png"));
    EXPECT_TRUE(QFile::exists(dir.filePath("Shots/pelvane-2026-01-02-030405-2.png")));
}

// A quit that cuts the transfer short tells where the capture is saved and that no link was made, with no click
// that needs the program; the end reaches the caller as the quit's, which tells nothing more.
TEST_F(CoordinatorFlow, AnUploadCutShortByTheQuitTellsWhereTheCaptureIsSaved) {
    auto coordinator = make();
    uploadStopped = true;
    QFuture<void> stopped = await(coordinator->dispatch(EditorAction::upload(), image(), 1));
    EXPECT_THROW(stopped.waitForFinished(), Shutdown::Stopped);
    const QString saved = QDir::toNativeSeparators(dir.filePath("Shots/pelvane-2026-01-02-030405.png"));
    EXPECT_TRUE(QFile::exists(saved));
    EXPECT_EQ(joined(), ("shutter / clipboard / history pelvane-2026-01-02-030405.png / upload / post Upload didn't work | "
                         "pelvane quit before the upload finished, so no link was made. The capture is saved as " +
                         saved + ". | 5").toStdString());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], Notifier::Action::none());
}

QStringList loggedMessages;
void keepLogged(QtMsgType, const QMessageLogContext&, const QString& text) { loggedMessages << text; }

// A failed Upload of an armed selection is logged as the upload's failure, not the crop's.
TEST_F(CoordinatorFlow, AFailedUploadOnTheOverlayIsLoggedAsSuch) {
    settings->setEditMode(EditMode::onScreen);
    auto coordinator = make();
    uploadFails = true;
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    const Rect screen = coordinator->regionSelector()->windows().front()->screenFrame();
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({screen.minX() + 10, screen.minY() + 10});
    canvas->mouseUp({screen.minX() + 50, screen.minY() + 50});
    loggedMessages.clear();
    const auto previous = qInstallMessageHandler(keepLogged);
    canvas->editor().handleToolbarAction(EditorAction::upload());
    const bool told = waitFor("error " + AppError::uploadFailed("HTTP 403").localizedDescription());
    qInstallMessageHandler(previous);
    EXPECT_TRUE(told) << joined();
    EXPECT_EQ(loggedMessages.filter("upload failed: ").size(), 1) << loggedMessages.join('\n').toStdString();
    EXPECT_TRUE(loggedMessages.filter("crop").isEmpty()) << loggedMessages.join('\n').toStdString();
}

TEST_F(CoordinatorFlow, ACaptureThatCannotBeSavedStaysOnTheClipboard) {
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    saveFolder = dir.filePath("blocker/Shots");
    auto coordinator = make();
    for (const EditorAction& action : {EditorAction::save(), EditorAction::upload()}) {
        calls.clear();
        clipboard.reset();
        QFuture<void> failed = await(coordinator->dispatch(action, image(), 1));
        try {
            failed.waitForFinished();
            ADD_FAILURE() << "saved into a file";
        } catch (const AppError& error) {
            // The notice tells both what to do and what the system said.
            EXPECT_TRUE(error.localizedDescription().startsWith(QString::fromUtf8("pelvane can't save to “Shots”.")));
            EXPECT_TRUE(error.localizedDescription().endsWith(" (Not a directory)"));
        }
        EXPECT_EQ(calls, QStringList({"shutter", "clipboard"})) << "no history, no upload";
        ASSERT_TRUE(clipboard);
        EXPECT_EQ(QImage::fromData(clipboard->data("image/png")).size(), image().size());
    }
}

TEST_F(CoordinatorFlow, CopyTextNotices) {
    using R = TextRecognizer::Result;
    struct Case {
        R result;
        QString clipboard;  // empty: left alone
        QString notice;
    };
    const Case cases[] = {
        {R{QString("ignored"), QString("HTTPS://Example.org/a?b=1")}, "HTTPS://Example.org/a?b=1",
         "post Copied link \u00B7 click to open | HTTPS://Example.org/a?b=1 | 4 | open https://example.org/a?b=1"},
        {R{std::nullopt, QString("ftp://example.org/file")}, "ftp://example.org/file",
         "post Copied code | ftp://example.org/file | 2"},
        {R{std::nullopt, QString("WIFI:S:home;;")}, "WIFI:S:home;;", "post Copied code | WIFI:S:home;; | 2"},
        {R{QString("Hello world"), std::nullopt}, "Hello world", "post Copied text | Hello world | 2"},
        {R{QString("one\n\ntwo\n\nthree"), std::nullopt}, "one\n\ntwo\n\nthree", "post Copied 3 lines | one | 2"},
        // Blank lines are no text: the clipboard keeps what it had.
        {R{QString("\n \n\t"), std::nullopt}, "", "post No text found | Try a larger area or sharper text. | 2"},
        {R{}, "", "post No text found | Try a larger area or sharper text. | 2"},
    };
    auto coordinator = make();
    for (const Case& c : cases) {
        calls.clear();
        recognition = c.result;
        coordinator->copyText(image());
        ASSERT_TRUE(waitFor(c.notice)) << calls.join('\n').toStdString();
        const QStringList copied = calls.filter("copy string ");
        if (c.clipboard.isEmpty()) {
            EXPECT_TRUE(copied.isEmpty()) << c.notice.toStdString();
            EXPECT_TRUE(calls.filter("history text").isEmpty());
        } else {
            EXPECT_EQ(copied, QStringList{"copy string " + c.clipboard});
            EXPECT_TRUE(calls.contains("history text " + c.clipboard));
        }
    }

    calls.clear();
    recognition.reset();
    coordinator->copyText(image());
    EXPECT_TRUE(waitFor("post Couldn't read the text | The language data is missing. | 2"))
        << calls.join('\n').toStdString();
    EXPECT_TRUE(calls.filter("copy string").isEmpty());
}

// A payload is outside input: it reaches the notice as the very characters, never as markup, and only a
// checked web link opens.
TEST_F(CoordinatorFlow, PayloadReachesTheNoticeAsPlainText) {
    test::FakeCenter center;
    test::FakeToast toast;
    test::FakeWorkspace workspace;
    Notifier notifier(*settings, *store, center, toast, workspace);
    CaptureCoordinator::Collaborators c;
    c.capture = std::make_unique<FakeCapture>();
    c.focus = std::make_unique<FakeFocus>(calls);
    c.copyString = [this](const QString& text) { calls << text; };
    c.addTextToHistory = [](const QString&) {};
    c.diary = [](const QString&) {};
    c.post = [&](const QString& title, const QString& body, double duration, const Notifier::Action& action) {
        notifier.post(title, body, duration, action);
    };
    const QString payload = "<b>bold</b> & <a href=\"https://evil.example\">x</a>";
    c.recognize = [&](const QImage&) { return QtFuture::makeReadyFuture(TextRecognizer::Result{std::nullopt, payload}); };
    CaptureCoordinator coordinator(*settings, std::move(c));
    coordinator.copyText(image());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !center.added.empty(); }, 30000));
    EXPECT_EQ(center.added.front().title, "Copied code");
    EXPECT_EQ(center.added.front().body, payload);
    EXPECT_TRUE(center.added.front().userInfo.isEmpty()) << "a code that is no web link does not open";
    EXPECT_EQ(calls, QStringList{payload});
    QTest::qWait(20);  // the centre's answer arrives on a later turn
}

TEST_F(CoordinatorFlow, DelayIsClampedBeforeItBecomesTime) {
    EXPECT_EQ(CaptureCoordinator::delayMilliseconds(5), 5000);
    EXPECT_EQ(CaptureCoordinator::delayMilliseconds(0), 0);
    EXPECT_EQ(CaptureCoordinator::delayMilliseconds(-3), 0);
    EXPECT_EQ(CaptureCoordinator::delayMilliseconds(std::numeric_limits<int64_t>::min()), 0);
    EXPECT_EQ(CaptureCoordinator::delayMilliseconds(std::numeric_limits<int64_t>::max()), 60000);
    EXPECT_EQ(CaptureCoordinator::delayMilliseconds(9223372036854776), 60000) << "would overflow in nanoseconds";

    // A negative stored delay fires at once, once.
    settings->setCaptureDelaySeconds(-9223372036854775807LL);
    auto coordinator = make();
    coordinator->captureRegionDelayed();
    EXPECT_TRUE(QTest::qWaitFor([&] { return diary.contains("Started a region capture"); }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    QTest::qWait(50);
    EXPECT_EQ(diary.count("Started a region capture"), 1);
    coordinator->regionSelector()->canvas()->escapeStep();
}

TEST_F(CoordinatorFlow, AreaCaptureRoutesEachResult) {
    auto coordinator = make();
    QSignalSpy presented(&AppEvents::shared(), &AppEvents::overlayDidPresent);
    QSignalSpy dismissed(&AppEvents::shared(), &AppEvents::overlayDidDismiss);

    // Cancelled: focus goes back, nothing else.
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    EXPECT_EQ(presented.count(), 1);
    coordinator->captureRegion(true, CaptureIntent::text);  // busy: ignored
    EXPECT_TRUE(coordinator->isCapturing());
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({10, 10});
    canvas->mouseUp({12, 300});  // 2 points wide
    EXPECT_EQ(joined(), "activate Editor");
    EXPECT_FALSE(coordinator->isCapturing());
    EXPECT_EQ(dismissed.count(), 1);

    // Image area: the editor opens and focus stays until it closes.
    calls.clear();
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    const Rect screen = coordinator->regionSelector()->windows().front()->screenFrame();
    canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({screen.minX() + 10, screen.minY() + 10});
    canvas->mouseDragged({screen.minX() + 60, screen.minY() + 40});
    EXPECT_EQ(coordinator->regionSelector()->windows().front()->sizeReadout(),
              QString("%1 \u00D7 %2").arg(std::lround(50 * qApp->devicePixelRatio())).arg(std::lround(30 * qApp->devicePixelRatio())));
    canvas->mouseUp({screen.minX() + 60, screen.minY() + 40});
    canvas->escapeStep();  // late: ignored
    EXPECT_EQ(calls, QStringList({QString("editor %1").arg(qApp->devicePixelRatio()), "editor shown"})) << joined();
    EXPECT_EQ(dismissed.count(), 2);

    // Text area: focus first, then the text.
    calls.clear();
    recognition = TextRecognizer::Result{QString("Invoice 42"), std::nullopt};
    coordinator->captureRegion(false, CaptureIntent::text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    EXPECT_EQ(coordinator->regionSelector()->windows().front()->hintText(),
              "Drag over text to copy it   \u00B7   ESC to cancel");
    canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({screen.minX() + 10, screen.minY() + 10});
    canvas->mouseUp({screen.minX() + 60, screen.minY() + 40});
    ASSERT_TRUE(waitFor("post Copied text | Invoice 42 | 2"));
    EXPECT_EQ(calls.first(), "activate Editor");
    EXPECT_FALSE(calls.contains("shutter"));

    // Escape through the hotkey's notification cancels.
    calls.clear();
    coordinator->captureRegion(true, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    emit AppEvents::shared().overlayEscape();
    EXPECT_EQ(joined(), "activate Editor");
    EXPECT_EQ(presented.count(), 4);
    EXPECT_EQ(dismissed.count(), 4);
    EXPECT_EQ(diary.filter("Started").join(", "),
              "Started a region capture, Started a text capture, Started a region capture, Started a text capture, "
              "Started an all-displays capture");
}

TEST_F(CoordinatorFlow, SnapshotFailuresEndTheCapture) {
    auto coordinator = make();
    access = false;
    coordinator->captureRegion(false, CaptureIntent::image);
    EXPECT_TRUE(waitFor(notOnX11));
    EXPECT_FALSE(coordinator->isCapturing());

    calls.clear();
    access = true;
    capture->failure = AppError::captureFailed(SystemError("pelvane", -100, "display grab failed"));
    coordinator->captureRegion(false, CaptureIntent::image);
    EXPECT_TRUE(waitFor("error " + AppError::captureFailed(SystemError("pelvane", -100, "display grab failed"))
                                       .localizedDescription()));
    EXPECT_FALSE(coordinator->isCapturing());
    EXPECT_EQ(coordinator->regionSelector(), nullptr);
    EXPECT_FALSE(calls.filter("activate").size()) << "the remembered application stays stored";
}

// Before a quit the editor windows are asked one after another; the first that keeps its drawing ends the
// round, and the windows after it are not asked.
TEST_F(CoordinatorFlow, AQuitAsksEachEditorInTurnUntilOneKeepsItsDrawing) {
    auto coordinator = make();
    for (int i = 0; i < 3; ++i) coordinator->openEditor(image(), 1);
    ASSERT_EQ(editors.size(), 3u);
    std::vector<bool> quits;
    const auto asked = [&] { return std::vector<int>{editors[0]->asked, editors[1]->asked, editors[2]->asked}; };

    coordinator->askToDiscardDrawings([&](bool quit) { quits.push_back(quit); });
    EXPECT_EQ(asked(), (std::vector<int>{1, 0, 0}));
    editors[0]->pending(true);
    EXPECT_EQ(asked(), (std::vector<int>{1, 1, 0}));
    editors[1]->pending(false);
    EXPECT_EQ(quits, std::vector<bool>{false});
    EXPECT_EQ(asked(), (std::vector<int>{1, 1, 0}));

    coordinator->askToDiscardDrawings([&](bool quit) { quits.push_back(quit); });
    for (FakeEditor* editor : editors) {
        EXPECT_EQ(quits.size(), 1u) << "answered before every window was asked";
        ASSERT_TRUE(editor->pending);
        std::exchange(editor->pending, nullptr)(true);
    }
    EXPECT_EQ(quits, (std::vector<bool>{false, true}));
    EXPECT_EQ(asked(), (std::vector<int>{2, 2, 1}));
}

TEST_F(CoordinatorFlow, FocusIsRestoredOnceAndOnlyWhenTheLastEditorCloses) {
    auto coordinator = make();
    coordinator->rememberFrontmost();
    coordinator->restorePreviousFrontmost();
    coordinator->restorePreviousFrontmost();
    EXPECT_EQ(joined(), "activate Editor");

    // Our own window in front is not remembered.
    calls.clear();
    focus->front = FocusTracker::Frontmost{5, "pelvane", true};
    coordinator->rememberFrontmost();
    coordinator->restorePreviousFrontmost();
    EXPECT_TRUE(calls.isEmpty());

    focus->front = FocusTracker::Frontmost{42, "Editor", false};
    coordinator->rememberFrontmost();
    coordinator->openEditor(image(), 2);
    coordinator->openEditor(image(), 1);
    ASSERT_EQ(editors.size(), 2u);
    editors[1]->output(EditorAction::save(), image(), {});
    EXPECT_TRUE(waitFor("history pelvane-2026-01-02-030405.png"));
    editors[0]->closed();
    QTest::qWait(20);
    EXPECT_FALSE(calls.contains("activate Editor"));
    editors[1]->closed();
    EXPECT_TRUE(waitFor("activate Editor"));
    EXPECT_EQ(coordinator->openEditors(), 0u);
}

// The real editor window on the coordinator's output: a save into an unusable folder and a failed
// upload keep the window and its drawing, with the error told; a save that goes through closes it.
TEST_F(CoordinatorFlow, TheEditorWindowClosesOnlyAfterItsOutputWentThrough) {
    realEditor = true;
    auto coordinator = make();
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct Case {
        const char* name;
        QString folder;
        bool uploadFails;
        EditorAction action;
        bool closes;
    };
    const Case cases[] = {
        {"unusable save folder", dir.filePath("blocker/Shots"), false, EditorAction::save(), false},
        {"failed upload", dir.filePath("Shots"), true, EditorAction::upload(), false},
        {"save", dir.filePath("Shots"), false, EditorAction::save(), true},
    };
    const auto openWindows = [] {
        std::vector<EditorWindowController*> found;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<EditorWindowController*>(widget); window && !window->isClosed())
                found.push_back(window);
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        saveFolder = c.folder;
        uploadFails = c.uploadFails;
        calls.clear();
        coordinator->openEditor(image(300, 200), 1);
        ASSERT_EQ(openWindows().size(), 1u);
        EditorWindowController* window = openWindows().front();
        window->confirm = [](QWidget*, std::function<void(bool)> answer) { answer(true); };
        AnnotationEditor& editor = window->editor();
        editor.mouseDown({20, 20});
        editor.mouseDragged({120, 90}, 0);
        editor.mouseUp({120, 90});
        ASSERT_EQ(editor.annotations().size(), 1u);
        const auto drawing = editor.annotations();

        editor.handleToolbarAction(c.action);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isHandingOut(); }, 30000));
        if (c.closes) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return coordinator->openEditors() == 0; }, 30000));
            EXPECT_EQ(calls.filter("history pelvane-").size(), 1) << joined();
            EXPECT_TRUE(calls.filter("error ").isEmpty()) << joined();
            continue;
        }
        QTest::qWait(50);
        EXPECT_FALSE(window->isClosed());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(editor.annotations(), drawing);
        EXPECT_EQ(coordinator->openEditors(), 1u);
        EXPECT_EQ(calls.filter("error ").size(), 1) << joined();
        window->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->openEditors() == 0; }, 30000));
    }
}

TEST_F(CoordinatorFlow, WindowCapture) {
    settings->setWindowTransparent(false);
    settings->setWindowBackgroundHex("not a colour");
    auto coordinator = make();

    // Cancelled pick: focus back, no capture.
    coordinator->captureWindow();
    coordinator->captureWindow();  // busy: ignored
    EXPECT_EQ(joined(), "pick");
    pickCompletion(std::nullopt, 0);
    EXPECT_EQ(joined(), "pick / activate Editor");
    EXPECT_FALSE(coordinator->isCapturing());

    // After capture: the editor, with white for an unreadable colour.
    calls.clear();
    coordinator->captureWindow();
    pickCompletion(WindowPicker::Target{99, "Term", Rect(0, 0, 40, 30)}, 0);
    ASSERT_TRUE(waitFor("editor 2"));
    EXPECT_EQ(windowOptions->background, QColor(Qt::white));
    EXPECT_EQ(windowOptions->padding, 48);
    EXPECT_FALSE(calls.contains("activate Editor"));

    // On screen: straight to the clipboard; Shift turns transparency around.
    calls.clear();
    settings->setEditMode(EditMode::onScreen);
    coordinator->captureWindow();
    pickCompletion(WindowPicker::Target{99, "Term", Rect(0, 0, 40, 30)}, KeyTable::shiftFlag);
    ASSERT_TRUE(waitFor("history pelvane-2026-01-02-030405.png"));
    EXPECT_EQ(joined(), "pick / capture window 99 / activate Editor / shutter / clipboard / "
                        "post Copied to clipboard | pelvane-2026-01-02-030405.png | 2 / history pelvane-2026-01-02-030405.png");
    EXPECT_FALSE(windowOptions->background.has_value());

    // No permission: the notice, no picker.
    calls.clear();
    access = false;
    coordinator->captureWindow();
    EXPECT_TRUE(waitFor(notOnX11));
    EXPECT_FALSE(calls.contains("pick"));
    EXPECT_FALSE(coordinator->isCapturing());
}

// Leftover videos move into the save folder in the list's order, and the notice gives how long each is. One that
// holds no picture is removed and told apart; one that can't be moved is passed over without a word.
TEST_F(CoordinatorFlow, RecoveredRecordingsMoveIntoTheSaveFolder) {
    const auto movie = [&](const char* name, int frames) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(test::writeMovie(QFile::encodeName(path).toStdString(), test::MovieOptions{.frames = frames}));
        return path;
    };
    QFile cut(dir.filePath("cut.mp4"));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write("a header and no picture");
    cut.close();
    leftovers = {movie("a.mp4", 60), dir.filePath("missing.mp4"), cut.fileName(), movie("b.mp4", 45)};
    auto coordinator = make();
    coordinator->recoverRecordings();
    ASSERT_TRUE(waitFor("post Recovered 2 recordings · 2.0 s, 1.5 s | They didn't finish last time; they're in your save "
                        "folder. | 5")) << joined();
    EXPECT_TRUE(calls.contains("post Couldn't recover a recording | It stopped before its first picture was saved. | 5"))
        << joined();
    EXPECT_FALSE(cut.exists());
    const QStringList history = calls.filter("history");
    ASSERT_EQ(history.size(), 2);
    EXPECT_TRUE(calls.filter("error").isEmpty());
    EXPECT_EQ(actions.back().kind, Notifier::Action::Kind::reveal);
    EXPECT_EQ(QFileInfo(actions.back().path).fileName(), history.first().mid(8));
    EXPECT_NEAR(test::probeMedia(QFile::encodeName(actions.back().path).toStdString()).video()->duration, 2.0, 0.01);
    EXPECT_EQ(QDir(saveFolder).entryList({"*.mp4"}).size(), 2);

    // One file, and none.
    calls.clear();
    leftovers = {movie("c.mp4", 150)};
    coordinator->recoverRecordings();
    EXPECT_TRUE(waitFor("post Recovered a recording · 5.0 s | It didn't finish last time; it's in your save folder. | 5"))
        << joined();
    calls.clear();
    leftovers = {dir.filePath("missing.mp4")};
    coordinator->recoverRecordings();
    leftovers.clear();
    coordinator->recoverRecordings();
    QTest::qWait(300);
    EXPECT_TRUE(calls.isEmpty()) << joined();
}

// Recordings a crash cut off inside a fragment's boxes, as the writer left them: each is cut back to its last whole
// fragment in the in-progress folder, saved, and announced with how far the pictures it keeps play. One cut
// before its first whole picture is removed.
TEST_F(CoordinatorFlow, RecordingsCutInsideAFragmentAreRecoveredUpToTheirLastWholeOne) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
    ASSERT_TRUE(QDir().mkpath(VideoRecorder::inProgressFolder()));
    const struct {
        const char* name;
        VideoWriter::Codec codec;
        bool tone;
        // Where the cut falls, given the file's top-level boxes; and where its whole fragments end.
        std::function<size_t(const std::vector<test::BoxSpan>&)> cutAt, wholeEnd;
    } cases[] = {
        {"pelvane-recording-TFHD.mp4", VideoWriter::Codec::hevc, false,
         [](const auto& boxes) { return boxes[boxes.size() - 2].start + 40; },  // in the last fragment's tfhd
         [](const auto& boxes) { return boxes[boxes.size() - 2].start; }},
        {"pelvane-recording-TRUN.mp4", VideoWriter::Codec::h264, true,
         [](const auto& boxes) { return boxes[4].end - 10; },  // in the second fragment's last sample entries
         [](const auto& boxes) { return boxes[4].start; }},
        {"pelvane-recording-EMPTY.mp4", VideoWriter::Codec::hevc, false,
         [](const auto& boxes) { return boxes[3].start + 20; },  // in the first fragment's media data
         [](const auto&) { return size_t(0); }},
    };
    QStringList lengths;
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        const QString path = VideoRecorder::inProgressFolder() + "/" + c.name;
        const std::string file = QFile::encodeName(path).toStdString();
        ASSERT_TRUE(test::writeInterruptedRecording(file, {c.codec, c.tone})) << c.name;
        const std::string bytes = test::fileBytes(file);
        const std::vector<test::BoxSpan> boxes = test::wholeBoxes(bytes);
        ASSERT_GE(boxes.size(), 8u);
        ASSERT_TRUE(QFile::resize(path, qint64(c.cutAt(boxes))));
        leftovers << path;
        if (c.wholeEnd(boxes) == 0) continue;
        kept.push_back(bytes.substr(0, c.wholeEnd(boxes)));
        const QString whole = dir.filePath(QString("whole-") + c.name);
        QFile out(whole);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(kept.back().data(), qint64(kept.back().size()));
        out.close();
        // How far its pictures play.
        const test::Probe probe = test::probeMedia(QFile::encodeName(whole).toStdString());
        ASSERT_TRUE(probe.opened && probe.video());
        lengths << RecordingCoordinator::durationText(probe.video()->duration);
    }
    auto coordinator = make();
    coordinator->recoverRecordings();
    ASSERT_TRUE(waitFor("post Recovered 2 recordings · " + lengths.join(", ") +
                        " | They didn't finish last time; they're in your save folder. | 5")) << joined();
    EXPECT_TRUE(calls.contains("post Couldn't recover a recording | It stopped before its first picture was saved. | 5"))
        << joined();
    EXPECT_FALSE(QFile::exists(leftovers.last()));
    const QStringList history = calls.filter("history");
    ASSERT_EQ(history.size(), 2);
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string saved = QFile::encodeName(QDir(saveFolder).filePath(history[qsizetype(i)].mid(8))).toStdString();
        EXPECT_EQ(test::fileBytes(saved), kept[i]) << i;
        const test::Probe probe = test::probeMedia(saved);
        ASSERT_TRUE(probe.opened && probe.video()) << i;
        EXPECT_EQ(size_t(probe.video()->decodedFrames), probe.video()->packetTimes.size());
    }
    EXPECT_TRUE(QDir(VideoRecorder::inProgressFolder()).entryList(QDir::Files).isEmpty());
}

namespace {

using test::get32;
using test::set32;

// A whole H.264 recording of `seconds` with sound (and the microphone), written picture by picture and left as a
// crash leaves it: without the index, which gives places in the file. Its bytes are in `bytes`.
bool writeAsACrashLeavesIt(const std::string& path, int seconds, bool microphone, std::string& bytes) {
    test::StillRecording still;
    for (int i = 0; i < 30 * seconds; ++i) still.pictures.push_back({i / 30.0, i});
    still.end = seconds;
    still.codec = VideoWriter::Codec::h264;
    still.tone = true;
    still.microphone = microphone;
    if (!test::writeStillRecording(path, still)) return false;
    bytes = test::fileBytes(path);
    const std::vector<test::BoxSpan> boxes = test::wholeBoxes(bytes);
    if (boxes.empty() || boxes.back().type != "mfra") return false;
    bytes.resize(boxes.back().start);
    return true;
}

// Writes `bytes` as the file at `path`.
bool writeFile(const QString& path, const std::string& bytes) {
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
}

}  // namespace

// Recordings of this build damaged before their first whole fragment, by a box too many or one changed field:
// none is removed, each is kept as it is, and the notice gives the length of each that FFmpeg plays. A link in
// the in-progress folder is no recording: it stays where it is, counted nowhere.
TEST_F(CoordinatorFlow, RecordingsDamagedBeforeTheirFirstWholeFragmentAreKept) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
    const QString folder = VideoRecorder::inProgressFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    // With sound, the first fragments hold only sound.
    std::map<bool, std::string> recordings;
    double longest = 0;  // of the undamaged recordings, as FFmpeg reads them
    for (const bool tone : {false, true}) {
        const std::string path = QFile::encodeName(dir.filePath(tone ? "sound.mp4" : "silent.mp4")).toStdString();
        ASSERT_TRUE(test::writeInterruptedRecording(path, {VideoWriter::Codec::hevc, tone}));
        recordings[tone] = test::fileBytes(path);
        const test::Probe probe = test::probeMedia(path);
        ASSERT_TRUE(probe.opened && probe.video());
        longest = std::max(longest, probe.video()->duration);
        for (const test::ProbedStream* audio : probe.audio()) longest = std::max(longest, audio->duration);
    }
    // Where the first box of this type after the header starts.
    const auto first = [](const std::string& bytes, const char* type) { return bytes.find(type, bytes.find("moof")) - 4; };
    const struct {
        const char* name;
        bool tone;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"TRUN", false, [&](std::string& b) { set32(b, first(b, "trun") + 12, get32(b, first(b, "trun") + 12) + 1); }},
        {"FREE", false, [&](std::string& b) { b.insert(first(b, "moof"), std::string("\0\0\0\x10" "free", 8) + std::string(8, '\0')); }},
        {"TFHD", false, [&](std::string& b) { set32(b, first(b, "tfhd") + 12, 7); }},
        {"FTYP", false,
         [&](std::string& b) {
             set32(b, 0, 1);
             set32(b, 8, 0);
             set32(b, 12, 0);
         }},
        // A bit of the decode time of the first fragment's sound: 0 becomes 2^24.
        {"TFDT", true,
         [&](std::string& b) {
             size_t sound = first(b, "tfhd");
             while (get32(b, sound + 12) != 2) sound = b.find("tfhd", sound + 8) - 4;
             b[b.find("tfdt", sound) + 12] ^= 1;
         }},
        // The same, in a file that ends inside the first fragment after it that holds pictures.
        {"TFDT-CUT", true,
         [&](std::string& b) {
             size_t sound = first(b, "tfhd");
             while (get32(b, sound + 12) != 2) sound = b.find("tfhd", sound + 8) - 4;
             b[b.find("tfdt", sound) + 12] ^= 1;
             for (size_t moof = b.find("moof", sound) - 4;; moof = b.find("moof", moof + 8) - 4) {
                 const size_t mdat = moof + get32(b, moof);
                 for (size_t tfhd = b.find("tfhd", moof) - 4; tfhd < mdat; tfhd = b.find("tfhd", tfhd + 8) - 4)
                     if (get32(b, tfhd + 12) == 1) return b.resize(mdat + get32(b, mdat) - 1);
             }
         }},
        // And of its pictures': FFmpeg then takes the file for half an hour long.
        {"VIDEO-TFDT", true, [&](std::string& b) { b[first(b, "tfdt") + 16] ^= 1; }},
        {"SOUND-TRUN", true, [&](std::string& b) { set32(b, first(b, "trun") + 12, get32(b, first(b, "trun") + 12) + 1); }},
    };
    std::map<QString, std::string> damaged;
    int playing = 0;
    for (const auto& c : cases) {
        std::string bytes = recordings[c.tone];
        c.damage(bytes);
        const QString path = folder + "/pelvane-recording-" + c.name + ".mp4";
        ASSERT_TRUE(writeFile(path, bytes));
        damaged[QFileInfo(path).fileName()] = bytes;
        const test::Probe probe = test::probeMedia(QFile::encodeName(path).toStdString());
        if (probe.opened && probe.video() && probe.video()->decodedFrames > 0) ++playing;
    }
    const QString link = folder + "/pelvane-recording-LINK.mp4";
    ASSERT_TRUE(QFile::link(dir.filePath("silent.mp4"), link));

    leftovers = VideoRecorder::leftovers();
    ASSERT_EQ(leftovers.size(), qsizetype(std::size(cases)));
    auto coordinator = make();
    coordinator->recoverRecordings();
    const auto notice = [&] {
        const QStringList posted = calls.filter(QRegularExpression("^post Recovered"));
        return posted.isEmpty() ? QString() : posted.first();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice().isEmpty(); }, 60000)) << joined();
    EXPECT_TRUE(notice().startsWith(QString("post Recovered %1 recordings").arg(std::size(cases)))) << joined();
    EXPECT_TRUE(calls.filter("Couldn't recover").isEmpty()) << joined();
    // A length for each that plays, and none for one FFmpeg finds no picture in, whatever key pictures its whole
    // fragments hold after a damaged start.
    const QString title = notice().section(" | ", 0, 0);
    const QString lengths = title.section(QString::fromUtf8(" \u00b7 "), 1);
    EXPECT_EQ(lengths.isEmpty() ? 0 : lengths.split(", ").size(), playing) << title.toStdString();
    EXPECT_GE(playing, 3);
    // None longer than the recording, whatever a damaged decode time says.
    for (const QString& length : lengths.split(", ", Qt::SkipEmptyParts))
        EXPECT_TRUE(length.endsWith(" s") && length.chopped(2).toDouble() <= longest + 0.06)
            << length.toStdString() << " of " << longest;

    // Each is in the save folder as it was.
    const QStringList history = calls.filter(QRegularExpression("^history "));
    ASSERT_EQ(history.size(), qsizetype(std::size(cases))) << joined();
    std::set<std::string> saved, expected;
    for (const QString& entry : history)
        saved.insert(test::fileBytes(QFile::encodeName(QDir(saveFolder).filePath(entry.mid(8))).toStdString()));
    for (const auto& [name, bytes] : damaged) expected.insert(bytes);
    EXPECT_TRUE(saved == expected);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::System).size(), 1);
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), dir.filePath("silent.mp4"));
    EXPECT_FALSE(QFileInfo::exists(QDir(saveFolder).filePath("pelvane-recording-LINK.mp4")));
}

// Recordings of this build with their sound or boxes damaged, as storage faults leave them: the notice and the
// history card give one length, how far each recording's pictures play, whatever its sound track or FFmpeg's
// container length says. Where the pictures' own timescale is lost, neither gives one.
TEST_F(CoordinatorFlow, ARecoveredRecordingsNoticeAndCardGiveTheLengthItsPicturesPlay) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
    const QString folder = VideoRecorder::inProgressFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    // Written picture by picture with sound and the microphone, and left as a crash leaves it: without the index.
    const std::string original = QFile::encodeName(dir.filePath("recording.mp4")).toStdString();
    std::string bytes;
    ASSERT_TRUE(writeAsACrashLeavesIt(original, 3, true, bytes));
    const std::vector<test::BoxSpan> boxes = test::wholeBoxes(bytes);
    // The `mdhd` boxes in the order of the tracks, the video's first, and where each gives its timescale.
    std::vector<size_t> timescales;
    for (size_t at = bytes.find("mdhd"); at < boxes[1].end; at = bytes.find("mdhd", at + 4))
        timescales.push_back(at + (bytes[at + 4] == 1 ? 24 : 16));
    ASSERT_EQ(timescales.size(), 3u);
    // The `tfhd` of every sound run.
    std::vector<size_t> soundTfhds;
    for (size_t at = bytes.find("tfhd", boxes[2].start); at != std::string::npos; at = bytes.find("tfhd", at + 4))
        if (get32(bytes, at + 8) != 1) soundTfhds.push_back(at - 4);
    ASSERT_FALSE(soundTfhds.empty());
    const test::Probe probe = test::probeMedia(original);
    ASSERT_TRUE(probe.opened && probe.video());
    const double plays = probe.video()->duration;
    ASSERT_NEAR(plays, 3, 0.1);

    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
        bool length;
    } cases[] = {
        // FFmpeg's container length was 5:50 for this on the card.
        {"SOUND-TFDT", [&](std::string& b) {
             const size_t tfdt = b.find("tfdt", soundTfhds.front()) - 4;
             b[tfdt + (b[tfdt + 8] == 1 ? 16 : 12)] ^= 1;
         }, true},
        {"SOUND-TIMESCALE", [&](std::string& b) { set32(b, timescales[1], 0); }, true},
        {"SOUND-DURATIONS", [&](std::string& b) {
             for (size_t tfhd : soundTfhds) {
                 const uint32_t flags = get32(b, tfhd + 8) & 0xFFFFFF;
                 if (flags & 0x08) set32(b, tfhd + 16 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0), 0x7FFFFFFF);
             }
         }, true},
        {"VIDEO-TIMESCALE", [&](std::string& b) { set32(b, timescales[0], 0); }, false},
    };
    leftovers.clear();
    for (const auto& c : cases) {
        std::string damaged = bytes;
        c.damage(damaged);
        ASSERT_NE(damaged, bytes) << c.name;
        const QString path = folder + "/pelvane-recording-" + c.name + ".mp4";
        ASSERT_TRUE(writeFile(path, damaged));
        leftovers << path;
    }
    auto coordinator = make();
    coordinator->recoverRecordings();
    const QString length = RecordingCoordinator::durationText(plays);
    ASSERT_TRUE(waitFor(QString("post Recovered 4 recordings · %1, %1, %1 | They didn't finish last time; they're in your "
                                "save folder. | 5").arg(length)))
        << joined();
    const QStringList history = calls.filter(QRegularExpression("^history "));
    ASSERT_EQ(history.size(), qsizetype(std::size(cases))) << joined();
    // The card, as the history reads the saved file.
    const auto seconds = [](long long s) { return QString::asprintf("%lld:%02lld", s / 60, s % 60); };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString saved = QDir(saveFolder).filePath(history[qsizetype(i)].mid(8));
        const HistoryItem card = HistoryScan::fileItem(saved, CaptureKind::video, 0);
        EXPECT_EQ(RecordingCoordinator::durationText(card.seconds), cases[i].length ? length : "0.0 s");
        EXPECT_EQ(HistoryRailModel::metaLine(card, false, 0).section(" · ", 1),
                  cases[i].length ? "Video · " + seconds((long long)plays) : QString("Video"));
    }
}

// Whole recordings of a second with sound, as they were written and with damage that leaves FFmpeg no picture
// though their fragments hold whole ones: a word of a data-reference box changed, so that FFmpeg can't read the
// header; where a fragment of sound alone comes first as in a live recording, that fragment's size made huge;
// the type of the first track's header changed, which leaves the header unread here too; and the type of the
// video's sample entry changed, for which FFmpeg has no decoder. Those are kept,
// without a length in the notice, the card or the log; the others keep theirs.
TEST_F(CoordinatorFlow, RecordingsInWhichFFmpegFindsNoPictureAreRecoveredWithoutALength) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
    const QString folder = VideoRecorder::inProgressFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    std::string bytes;
    ASSERT_TRUE(writeAsACrashLeavesIt(QFile::encodeName(dir.filePath("recording.mp4")).toStdString(), 1, false, bytes));
    // A fragment of one sound sample before the first one, whose sound then starts after it.
    const auto soundFirst = [&](std::string& b) {
        const size_t moof = b.find("moof") - 4;
        size_t tfhd = b.find("tfhd", moof);
        while (get32(b, tfhd + 8) != 2) tfhd = b.find("tfhd", tfhd + 4);
        const size_t tfdt = b.find("tfdt", tfhd);
        const size_t time = tfdt + (b[tfdt + 4] == 1 ? 12 : 8);
        ASSERT_EQ(get32(b, time), 0u);
        set32(b, time, 1024);
        const std::vector<uint8_t> sample(200, 0x21);
        const std::vector<uint8_t> fragment = Mp4Fragments::oneSampleFragment(1, 2, 0, 1024, true, sample);
        b.insert(moof, reinterpret_cast<const char*>(fragment.data()), fragment.size());
    };
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
        bool length;
    } cases[] = {
        {"WHOLE", [](std::string&) {}, true},
        // The count of its entries.
        {"DREF", [&](std::string& b) { set32(b, b.find("dref") + 12, 0); }, false},
        {"SOUND-FIRST", soundFirst, true},
        {"SOUND-FIRST-MOOF",
         [&](std::string& b) {
             soundFirst(b);
             set32(b, b.find("moof") - 4, 0x7FFFFFFF);
         },
         false},
        {"TKHD", [](std::string& b) { b[b.find("tkhd") + 3] ^= 1; }, false},
        // The type of the video's sample entry: FFmpeg reads the header and the samples, but knows no decoder.
        {"AVC0", [](std::string& b) { b[b.find("avc1", b.find("stsd")) + 3] ^= 1; }, false},
        // Header and samples read, and a decoder opens, but what it is told before the first picture is wrong: a
        // bit of the sequence parameter set, or the size of the samples' length fields.
        {"AVCC-SPS", [](std::string& b) { b[b.find("avcC") + 16] ^= 1; }, false},
        {"AVCC-LENGTHS", [](std::string& b) { b[b.find("avcC") + 8] ^= 1; }, false},
    };
    leftovers.clear();
    for (const auto& c : cases) {
        std::string damaged = bytes;
        c.damage(damaged);
        const QString path = folder + "/pelvane-recording-" + c.name + ".mp4";
        ASSERT_TRUE(writeFile(path, damaged));
        const test::Probe probe = test::probeMedia(QFile::encodeName(path).toStdString());
        EXPECT_EQ(probe.opened && probe.video() && probe.video()->decodedFrames > 0, c.length) << c.name;
        leftovers << path;
    }
    QLoggingCategory::setFilterRules("pelvane.*.info=true");
    static QStringList logged;
    logged.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        logged << text;
        if (previous) previous(type, context, text);
    });
    const auto handler = qScopeGuard([] { qInstallMessageHandler(previous); });
    auto coordinator = make();
    coordinator->recoverRecordings();
    ASSERT_TRUE(waitFor("post Recovered 8 recordings · 1.0 s, 1.0 s | They didn't finish last time; they're in your save "
                        "folder. | 5")) << joined();
    const QStringList history = calls.filter(QRegularExpression("^history "));
    ASSERT_EQ(history.size(), qsizetype(std::size(cases))) << joined();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString saved = QDir(saveFolder).filePath(history[qsizetype(i)].mid(8));
        const double seconds = HistoryScan::fileItem(saved, CaptureKind::video, 0).seconds;
        if (cases[i].length) EXPECT_NEAR(seconds, 1.0, 0.05);
        else EXPECT_EQ(seconds, 0.0);
        const QStringList told = logged.filter("recovered the recording " + QFileInfo(saved).fileName());
        ASSERT_EQ(told.size(), 1) << logged.join('\n').toStdString();
        EXPECT_TRUE(told.front().endsWith(cases[i].length ? ", 1.0 s long" : ", of no length that can be told"))
            << told.front().toStdString();
    }
}

// A GIF recording an earlier run left without its end is recovered with the videos: closed after its last whole
// frame, moved into the save folder as a GIF, and counted in the one notice.
TEST_F(CoordinatorFlow, AnUnfinishedGIFRecordingIsRecoveredWithTheVideos) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
    ASSERT_TRUE(QDir().mkpath(GIFRecorder::inProgressFolder()));
    const QString cut = GIFRecorder::inProgressFolder() + "/pelvane-recording-CUT.gif";
    {
        GIFWriter writer(QFile::encodeName(cut).toStdString(), 16, 16, 8);
        for (int i = 0; i < 3; ++i) {
            RgbaImage frame(16, 16);
            for (size_t p = 0; p < frame.pixels.size(); p += 4) {
                frame.pixels[p] = uint8_t(80 * i);
                frame.pixels[p + 1] = 200;
                frame.pixels[p + 3] = 255;
            }
            ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(frame), 1.0 + i));
            while (!writer.missedArea().isEmpty()) QTest::qWait(1);
        }
        writer.finish(4.0);
    }
    QFile gif(cut);
    ASSERT_TRUE(gif.open(QIODevice::ReadWrite));
    const QByteArray whole = gif.readAll();
    ASSERT_TRUE(gif.resize(whole.size() - 1));  // killed before the trailer
    gif.close();
    const QString video = dir.filePath("a.mp4");
    ASSERT_TRUE(test::writeMovie(QFile::encodeName(video).toStdString(), test::MovieOptions{.frames = 30}));
    leftovers = {video};

    auto coordinator = make();
    coordinator->recoverRecordings();
    // The GIF's three frames last a second each, the last one until the end.
    ASSERT_TRUE(waitFor("post Recovered 2 recordings · 1.0 s, 3.0 s | They didn't finish last time; they're in your save "
                        "folder. | 5")) << joined();
    EXPECT_FALSE(QFile::exists(cut));
    const QStringList gifs = QDir(saveFolder).entryList({"*.gif"});
    ASSERT_EQ(gifs.size(), 1);
    EXPECT_TRUE(calls.contains("history " + gifs.front())) << joined();
    QFile recovered(QDir(saveFolder).filePath(gifs.front()));
    ASSERT_TRUE(recovered.open(QIODevice::ReadOnly));
    EXPECT_EQ(recovered.readAll(), whole);
}

TEST_F(CoordinatorFlow, MakingAGIFShowsProgressThenSavesOrTellsTheFailure) {
    settings->setGifFrameRate(10);
    settings->setGifRetina(true);
    auto coordinator = make();
    const QString gif = dir.filePath("pelvane-make-1.gif");
    conversion = [gif] {
        QFile file(gif);
        if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(2500, 'g'));
        return QtFuture::makeReadyFuture(gif);
    };
    coordinator->makeGIF(dir.filePath("clip.mp4"), TimeRange{1, 1.5});
    ASSERT_TRUE(waitFor("post Made a GIF · 3 KB | pelvane-2026-01-02-030405.gif | 3")) << joined();
    EXPECT_EQ(joined(), "progress Making a GIF… | clip.mp4 / convert clip.mp4 1+1.5 10 1 / "
                        "history pelvane-2026-01-02-030405.gif / post Made a GIF · 3 KB | pelvane-2026-01-02-030405.gif | 3");
    EXPECT_EQ(actions.back().kind, Notifier::Action::Kind::reveal);
    EXPECT_EQ(actions.back().path, QDir(saveFolder).filePath("pelvane-2026-01-02-030405.gif"));
    EXPECT_FALSE(QFile::exists(gif));
    EXPECT_EQ(diary, QStringList{"Made a GIF from a video"});

    // A failed conversion: the notice with its reason, nothing saved.
    calls.clear();
    conversion = [] {
        return QtFuture::makeExceptionalFuture<QString>(
            std::make_exception_ptr(VideoToGIF::ConversionError(VideoToGIF::ConversionError::Code::noVideo)));
    };
    coordinator->makeGIF(dir.filePath("tone.mp4"), std::nullopt);
    ASSERT_TRUE(waitFor("post Couldn't make a GIF | The file has no video to make a GIF from. | 4")) << joined();
    EXPECT_EQ(calls.filter("convert tone.mp4 all").size(), 1);
    EXPECT_TRUE(calls.filter("history").isEmpty());

    // A conversion the quit stopped: no failure, neither told nor logged as one.
    calls.clear();
    QLoggingCategory::setFilterRules("pelvane.*.info=true");
    static QStringList logged;
    logged.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        logged << QString("%1 %2").arg(type == QtWarningMsg ? "error" : "other", text);
        if (previous) previous(type, context, text);
    });
    conversion = [] { return QtFuture::makeExceptionalFuture<QString>(std::make_exception_ptr(Shutdown::Stopped())); };
    coordinator->makeGIF(dir.filePath("clip.mp4"), std::nullopt);
    const bool dropped = QTest::qWaitFor([] { return !logged.filter("dropped the GIF being made").isEmpty(); }, 30000);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(dropped) << logged.join('\n').toStdString();
    EXPECT_TRUE(logged.filter(QRegularExpression("^error ")).isEmpty()) << logged.join('\n').toStdString();
    EXPECT_TRUE(calls.filter("post").isEmpty()) << joined();
}

// A GIF made of a video while the save folder is unusable (a file stands where the folder should be): the
// notice says where the GIF is kept and reveals it, and the next start's sweep leaves it alone while it clears
// what was cut off.
TEST_F(CoordinatorFlow, AGifMadeOfAVideoThatCannotBeSavedIsKeptAcrossTheNextStart) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
    QFile blocker(dir.filePath("Shots-file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    saveFolder = blocker.fileName() + "/GIFs";
    const QString video = dir.filePath("clip.mp4");
    ASSERT_TRUE(test::writeMovie(QFile::encodeName(video).toStdString(), test::MovieOptions{.frames = 20}));
    auto coordinator = make();
    conversion = [video] { return VideoToGIF::convert(video, std::nullopt, 10, false); };
    coordinator->makeGIF(video, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !calls.filter("post Couldn't make a GIF").isEmpty(); }, 30000)) << joined();
    const QString notice = calls.filter("post Couldn't make a GIF").front();
    // The reason and the sentence after it are two sentences.
    EXPECT_TRUE(notice.contains("(Not a directory). The GIF is kept in " + VideoRecorder::inProgressFolder() + ". | 4"))
        << notice.toStdString();
    ASSERT_EQ(actions.back().kind, Notifier::Action::Kind::reveal);
    const QString kept = actions.back().path;
    EXPECT_EQ(QFileInfo(kept).path(), VideoRecorder::inProgressFolder());
    ASSERT_TRUE(GIFRecorder::isFinishedGIF(kept)) << kept.toStdString();
    const qint64 bytes = QFileInfo(kept).size();
    EXPECT_TRUE(calls.filter("history").isEmpty());

    // The next start: a GIF recording cut off by a crash goes, the kept GIF and the video stay.
    QFile cut(GIFRecorder::inProgressFolder() + "/pelvane-recording-CUT.gif");
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(QByteArray("GIF89a\x10\x00\x10\x00", 10) + QByteArray(300, 'x'));
    cut.close();
    leftovers.clear();
    coordinator->recoverRecordings();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !cut.exists(); }, 30000));
    EXPECT_EQ(QFileInfo(kept).size(), bytes);
    EXPECT_TRUE(QFileInfo(video).isFile());
}

TEST_F(CoordinatorFlow, ARecordingStartsFromTheSettingsAndAnyRecordCommandStopsIt) {
    settings->setVideoCompatible(true);
    settings->setVideoFrameRate(24);
    auto coordinator = make();
    QSignalSpy changed(&AppEvents::shared(), &AppEvents::recordingChanged);
    std::vector<std::optional<QString>> done;
    QScreen* screen = QGuiApplication::primaryScreen();
    coordinator->startVideo(Rect(10, 20, 101, 33), screen, true, [&](const std::optional<QString>& file) { done.push_back(file); });
    ASSERT_TRUE(coordinator->recording());
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(coordinator->recording()->config().framesPerSecond, 24);
    EXPECT_TRUE(coordinator->recording()->config().countdown);
    EXPECT_TRUE(calls.contains("video sink 100x32 h264")) << joined();
    EXPECT_TRUE(diary.contains("Started a video recording"));

    // A record command during the countdown cancels; nothing new starts.
    coordinator->recordGIF(CaptureControl::RecordingArea::area, gifHint);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !done.empty(); }, 30000));
    EXPECT_EQ(done, (std::vector<std::optional<QString>>{std::nullopt}));
    EXPECT_FALSE(coordinator->recording());
    EXPECT_EQ(changed.size(), 2);
    EXPECT_TRUE(calls.contains("sink cancel"));
    EXPECT_FALSE(calls.contains("sink finish"));
    EXPECT_TRUE(calls.filter("pick area").isEmpty());
    EXPECT_TRUE(calls.filter("post").isEmpty());
}

TEST_F(CoordinatorFlow, ASinkThatCannotBeMadeIsToldAndEndsTheRequest) {
    auto coordinator = make();
    sinkFails = true;
    QSignalSpy changed(&AppEvents::shared(), &AppEvents::recordingChanged);
    std::vector<std::optional<QString>> done;
    coordinator->startGIF(Rect(0, 0, 50, 50), QGuiApplication::primaryScreen(), false,
                          [&](const std::optional<QString>& file) { done.push_back(file); });
    EXPECT_FALSE(coordinator->recording());
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(done, (std::vector<std::optional<QString>>{std::nullopt}));
    EXPECT_TRUE(calls.contains("error The disk is full.")) << joined();
}

TEST_F(CoordinatorFlow, PickingTheRecordingArea) {
    auto coordinator = make();
    QScreen* screen = QGuiApplication::primaryScreen();
    // The area picker: cancelling starts nothing and gives focus back.
    coordinator->recordGIF(CaptureControl::RecordingArea::area, gifHint);
    EXPECT_TRUE(calls.contains("pick area Drag over what to record as a GIF"));
    EXPECT_TRUE(coordinator->isCapturing());
    coordinator->recordVideo(CaptureControl::RecordingArea::area, videoHint);  // ignored while picking
    EXPECT_EQ(calls.filter("pick area").size(), 1);
    areaCompletion(std::nullopt, nullptr);
    EXPECT_FALSE(coordinator->isCapturing());
    EXPECT_TRUE(calls.contains("activate Editor"));
    EXPECT_TRUE(calls.filter("sink").isEmpty());

    // A window that is too small after clipping starts nothing.
    coordinator->recordVideo(CaptureControl::RecordingArea::window, videoHint);
    pickCompletion(WindowPicker::Target{5, "App", Rect(0, 0, 15, 200)}, 0);
    EXPECT_TRUE(calls.filter("sink").isEmpty());
    // A window is clipped to the screen that holds its centre.
    const Rect frame = ScreenSpace::current().display(screen).frame;
    coordinator->recordGIF(CaptureControl::RecordingArea::window, gifHint);
    pickCompletion(WindowPicker::Target{5, "App", Rect(frame.minX() - 20, frame.minY() + 10, 100.5, 50)}, 0);
    EXPECT_TRUE(calls.contains("gif sink 80x50")) << joined();
    ASSERT_TRUE(coordinator->recording());
    EXPECT_EQ(coordinator->recording()->rect(), Rect(frame.minX(), frame.minY() + 10, 81, 50));
    coordinator->recording()->cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !coordinator->recording(); }, 30000));

    // Without screen access nothing is picked.
    access = false;
    coordinator->recordVideo(CaptureControl::RecordingArea::screen, videoHint);
    ASSERT_TRUE(waitFor(notOnX11));
    EXPECT_FALSE(coordinator->recording());
}

TEST_F(CoordinatorFlow, AFinishedRecordingIsSavedAddedAndAnnounced) {
    auto coordinator = make();
    const auto recorded = [&](const char* name, int bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
        return file.fileName();
    };
    std::vector<std::optional<QString>> done;
    const auto tell = [&](const std::optional<QString>& file) { done.push_back(file); };

    coordinator->recordings().finishRecording(RecordingSession::End::finished(recorded("a.mp4", 880'000), 65.9),
                                              CaptureKind::video, RecordingAction::save, tell);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == 1; }, 30000));
    ASSERT_TRUE(done[0]);
    EXPECT_TRUE(done[0]->startsWith(saveFolder));
    EXPECT_TRUE(calls.contains("history " + QFileInfo(*done[0]).fileName()));
    EXPECT_TRUE(calls.contains(QString("post Saved video \u00b7 1:05 \u00b7 880 KB | %1 | 3").arg(QFileInfo(*done[0]).fileName())))
        << joined();
    EXPECT_EQ(actions.back().kind, Notifier::Action::Kind::reveal);
    EXPECT_EQ(actions.back().path, *done[0]);
    EXPECT_FALSE(calls.contains("clipboard"));

    calls.clear();
    coordinator->recordings().finishRecording(RecordingSession::End::finished(recorded("b.gif", 20'000'001), 4.24),
                                              CaptureKind::gif, RecordingAction::copy, tell);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == 2; }, 30000));
    EXPECT_TRUE(calls.contains("clipboard"));
    EXPECT_TRUE(calls.contains("post Copied GIF \u00b7 4.2 s \u00b7 20 MB | That's a large GIF: a smaller area or a lower "
                               "frame rate makes it smaller. | 3"))
        << joined();

    // A clipboard that refuses the copy: the notice says it was saved, not copied.
    calls.clear();
    clipboardTakes = false;
    coordinator->recordings().finishRecording(RecordingSession::End::finished(recorded("d.gif", 20'000), 5.2),
                                              CaptureKind::gif, RecordingAction::copy, tell);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == 3; }, 30000));
    EXPECT_TRUE(calls.contains("clipboard"));
    EXPECT_TRUE(calls.contains(QString("post Saved GIF \u00b7 5.2 s \u00b7 20 KB | %1 | 3").arg(QFileInfo(*done[2]).fileName())))
        << joined();
    clipboardTakes = true;
    done.pop_back();

    // Trim: done first, then the trim window; no notice.
    calls.clear();
    coordinator->recordings().finishRecording(RecordingSession::End::finished(recorded("c.mp4", 10), 2),
                                              CaptureKind::video, RecordingAction::trim, tell);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == 3; }, 30000));
    EXPECT_TRUE(calls.filter("post").isEmpty());
    EXPECT_TRUE(diary.contains("Stopped the recording"));
    ASSERT_EQ(VideoTrimWindow::open().size(), 1u);
    QPointer<VideoTrimWindow> trim = VideoTrimWindow::open().front();
    trim->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return trim.isNull(); }, 30000)) << "the closed trim window stays";

    // Failed and cancelled recordings give nothing; a failure is told.
    calls.clear();
    coordinator->recordings().finishRecording(RecordingSession::End::cancelled(), CaptureKind::gif, RecordingAction::copy,
                                              tell);
    coordinator->recordings().finishRecording(
        RecordingSession::End::failed(std::make_exception_ptr(AppError::displayNotFound())), CaptureKind::video,
        RecordingAction::save, tell);
    ASSERT_EQ(done.size(), 5u);
    EXPECT_FALSE(done[3]);
    EXPECT_FALSE(done[4]);
    ASSERT_TRUE(waitFor("error " + AppError::displayNotFound().localizedDescription()));
}

TEST_F(CoordinatorFlow, AGifThatCannotBeSavedIsKeptInTheSupportFolder) {
    const QString support = dir.filePath("support");
    qputenv("XDG_DATA_HOME", support.toUtf8());
    auto coordinator = make();
    saveFolder = "relative/folder";  // refused: the folder is unavailable
    QFile file(dir.filePath("pelvane-recording-X.gif"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("GIF89a");
    file.close();
    std::vector<std::optional<QString>> done;
    coordinator->recordings().finishRecording(RecordingSession::End::finished(file.fileName(), 3), CaptureKind::gif,
                                              RecordingAction::copy, [&](const std::optional<QString>& f) { done.push_back(f); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !actions.empty(); }, 30000)) << joined();
    EXPECT_EQ(done, (std::vector<std::optional<QString>>{std::nullopt}));
    EXPECT_FALSE(QFile::exists(file.fileName()));
    EXPECT_EQ(actions.back().kind, Notifier::Action::Kind::reveal);
    EXPECT_TRUE(actions.back().path.startsWith(VideoRecorder::inProgressFolder())) << actions.back().path.toStdString();
    EXPECT_TRUE(QFile::exists(actions.back().path));
    EXPECT_TRUE(calls.filter("post").front().contains(AppError::saveFolderUnavailable("relative/folder").localizedDescription()))
        << joined();
    qunsetenv("XDG_DATA_HOME");
}

// A GIF recording that fills the disk: the writer's reason reaches the notice through the sink's future, and
// what was recorded moves out of the folder the next start clears, to where the notice reveals it.
TEST_F(CoordinatorFlow, AGifThatFillsTheDiskIsToldWithItsReasonAndKept) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    test::SmallFileSystem disk(GIFRecorder::inProgressFolder());
    if (!disk.mounted()) {
        qunsetenv("XDG_DATA_HOME");
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    auto coordinator = make();
    auto sink = std::make_shared<GIFRecorder>(200, 100);
    for (int i = 0; i < 6; ++i) {
        auto pixels = std::make_shared<PixelBuffer>();
        pixels->width = 200;
        pixels->height = 100;
        pixels->bytesPerRow = 800;
        pixels->bytes.resize(80'000);
        for (size_t b = 0; b < pixels->bytes.size(); ++b) pixels->bytes[b] = uint8_t((b * 7 + size_t(i) * 40) ^ (b >> 9));
        if (i == 4) disk.fill();
        sink->append({pixels, std::nullopt, 1.0 + i * 0.1});
        QTest::qWait(50);
    }
    QFuture<QString> finished = sink->finish(2.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.isFinished(); }, 30000));
    std::exception_ptr error;
    try {
        finished.result();
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error) << "the full disk went unnoticed";
    const qint64 recorded = QFileInfo(sink->url()).size();
    ASSERT_GT(recorded, 0);

    std::vector<std::optional<QString>> done;
    coordinator->recordings().finishRecording(RecordingSession::End::failed(error, sink->url()), CaptureKind::gif,
                                              RecordingAction::save, [&](const std::optional<QString>& f) { done.push_back(f); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !calls.filter("post").isEmpty(); }, 30000)) << joined();
    EXPECT_EQ(done, (std::vector<std::optional<QString>>{std::nullopt}));
    const QString notice = calls.filter("post").front();
    EXPECT_TRUE(notice.contains("No space left on device")) << notice.toStdString();
    EXPECT_TRUE(notice.contains("The GIF is kept in " + VideoRecorder::inProgressFolder() + ".")) << notice.toStdString();
    ASSERT_EQ(actions.back().kind, Notifier::Action::Kind::reveal);
    EXPECT_EQ(QFileInfo(actions.back().path).path(), VideoRecorder::inProgressFolder());
    EXPECT_EQ(QFileInfo(actions.back().path).size(), recorded);
    EXPECT_FALSE(QFile::exists(sink->url()));
    EXPECT_TRUE(calls.filter("error").isEmpty()) << joined();
    qunsetenv("XDG_DATA_HOME");
}

// A GIF recording stopped before its first frame reached the writer, to be copied: its sink's end goes to the
// coordinator as the session hands it on. Nothing is saved, copied or added to the history, and no file stays
// anywhere; the user is told "Nothing was recorded." as for a video.
TEST_F(CoordinatorFlow, AGifStoppedBeforeItsFirstFrameIsNeitherSavedNorCopied) {
    qputenv("XDG_DATA_HOME", dir.filePath("support").toUtf8());
    const auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
    auto coordinator = make();
    auto sink = std::make_shared<GIFRecorder>(200, 100);
    QFuture<QString> finished = sink->finish(2.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.isFinished(); }, 30000));
    RecordingSession::End end;
    try {
        end = RecordingSession::End::finished(finished.result(), 0.1);
    } catch (...) {
        end = RecordingSession::End::failed(std::current_exception(), sink->url());
    }
    std::vector<std::optional<QString>> done;
    coordinator->recordings().finishRecording(end, CaptureKind::gif, RecordingAction::copy,
                                              [&](const std::optional<QString>& f) { done.push_back(f); });
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return !done.empty() && !(calls.filter("error") + calls.filter("post")).isEmpty();
    }, 30000)) << joined();
    QTest::qWait(200);
    EXPECT_EQ(done, (std::vector<std::optional<QString>>{std::nullopt}));
    EXPECT_EQ(calls.filter("error"), QStringList{"error Nothing was recorded."}) << joined();
    EXPECT_FALSE(calls.contains("clipboard")) << joined();
    EXPECT_TRUE(calls.filter("history").isEmpty()) << joined();
    EXPECT_TRUE(calls.filter("post").isEmpty()) << joined();
    EXPECT_TRUE(QDir(saveFolder).isEmpty());
    for (const QString& folder : {GIFRecorder::inProgressFolder(), VideoRecorder::inProgressFolder()})
        EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty()) << folder.toStdString();
}

// A video kept because it couldn't be saved, or because finishing it failed with part of it on disk, is told
// with where it waits for the next start; a failure that left nothing is an ordinary error.
TEST_F(CoordinatorFlow, AVideoThatIsKeptSaysWhere) {
    auto coordinator = make();
    const QString video = dir.filePath("pelvane-recording-V.mp4");
    QFile file(video);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1000, 'v'));
    file.close();
    const QString where = " The recording is kept in " + dir.path() + " and goes to your save folder when pelvane next starts.";
    const auto full = std::make_exception_ptr(SystemError("posix", 28, "No space left on device."));
    const struct {
        const char* name;
        RecordingSession::End end;
        QString saveFolder;
        QString expected;
    } cases[] = {
        {"not saved", RecordingSession::End::finished(video, 3), "relative/folder",
         "post pelvane can't save there | " + AppError::saveFolderUnavailable("relative/folder").localizedDescription() + where + " | 5"},
        {"disk filled", RecordingSession::End::failed(full, video), saveFolder,
         "post pelvane couldn't do that | No space left on device." + where + " | 5"},
        // The reason and the sentence after it are two sentences.
        {"a reason without a full stop",
         RecordingSession::End::failed(std::make_exception_ptr(SystemError("posix", 20, "File write failed: Not a directory")), video),
         saveFolder, "post pelvane couldn't do that | File write failed: Not a directory." + where + " | 5"},
        {"nothing left", RecordingSession::End::failed(full, dir.filePath("missing.mp4")), saveFolder,
         "error No space left on device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        actions.clear();
        saveFolder = c.saveFolder;
        coordinator->recordings().finishRecording(c.end, CaptureKind::video, RecordingAction::save, {});
        ASSERT_TRUE(waitFor(c.expected)) << joined();
        EXPECT_TRUE(QFile::exists(video));
        if (!actions.empty()) {
            EXPECT_EQ(actions.back().kind, Notifier::Action::Kind::reveal);
            EXPECT_EQ(actions.back().path, video);
        }
    }
}

TEST_F(CoordinatorFlow, AnArmedSelectionEndsWithItsAnnotations) {
    settings->setEditMode(EditMode::onScreen);
    settings->setDefaultColorHex("#FF0000");
    auto coordinator = make();
    const QColor backdrop(10, 120, 200);

    // Armed: the rectangle tool, the selection held; Escape first clears the annotation selection.
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    const Rect screen = coordinator->regionSelector()->windows().front()->screenFrame();
    const Point o{screen.minX(), screen.minY()};
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({o.x + 10, o.y + 10});
    canvas->mouseDragged({o.x + 110, o.y + 70});
    canvas->mouseUp({o.x + 110, o.y + 70});
    ASSERT_EQ(canvas->armedRect(), Rect(o.x + 10, o.y + 10, 100, 60));
    EXPECT_TRUE(coordinator->isCapturing());
    EXPECT_EQ(canvas->editor().currentTool(), Tool::rect);
    EXPECT_TRUE(coordinator->regionSelector()->windows().front()->isArmed());

    canvas->mouseDown({o.x + 30, o.y + 20});
    canvas->mouseDragged({o.x + 60, o.y + 50});
    canvas->mouseUp({o.x + 60, o.y + 50});
    ASSERT_EQ(canvas->editor().annotations().size(), 1u);
    canvas->editor().handleToolbarAction(EditorAction::selectTool(Tool::move));
    canvas->mouseDown({o.x + 30, o.y + 35});  // on the rectangle's left edge: selects it
    canvas->mouseUp({o.x + 30, o.y + 35});
    ASSERT_TRUE(canvas->editor().selectedAnnotationIndex());
    canvas->escapeStep();
    EXPECT_TRUE(coordinator->isCapturing()) << "the first Escape only cleared the selection";
    EXPECT_FALSE(canvas->editor().selectedAnnotationIndex());

    // A text still being typed, then Copy Text on the armed selection: the text is committed and the
    // recognizer reads the image with the drawing in it.
    canvas->editor().handleToolbarAction(EditorAction::selectTool(Tool::text));
    canvas->mouseDown({o.x + 75, o.y + 40});
    canvas->mouseUp({o.x + 75, o.y + 40});
    ASSERT_TRUE(canvas->editor().textField());
    canvas->editor().setTextFieldString("WWWW");
    calls.clear();
    coordinator->captureRegion(false, CaptureIntent::text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recognized.isNull(); }, 30000));
    EXPECT_FALSE(coordinator->isCapturing());
    const double s = recognized.width() / 100.0;
    ASSERT_EQ(recognized.size(), QSize(std::lround(100 * s), std::lround(60 * s)));
    // The rectangle's left edge, 20 points in from the left and 10 to 40 up from the bottom.
    EXPECT_EQ(recognized.pixelColor(std::lround(20 * s), std::lround(35 * s)), QColor(Qt::red));
    EXPECT_EQ(recognized.pixelColor(std::lround(5 * s), std::lround(5 * s)), backdrop);
    int textPixels = 0;
    for (int y = 0; y < std::lround(40 * s); ++y)
        for (int x = std::lround(60 * s); x < recognized.width(); ++x)
            if (recognized.pixelColor(x, y) != backdrop) ++textPixels;
    EXPECT_GT(textPixels, 0) << "the typed text is in the image";

    // Close cancels; Return copies the armed selection.
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({o.x + 10, o.y + 10});
    canvas->mouseUp({o.x + 50, o.y + 50});
    calls.clear();
    canvas->editor().handleToolbarAction(EditorAction::close());
    EXPECT_FALSE(coordinator->isCapturing());
    EXPECT_TRUE(calls.filter("clipboard").isEmpty());

    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({o.x + 10, o.y + 10});
    canvas->mouseUp({o.x + 50, o.y + 50});
    calls.clear();
    EXPECT_TRUE(canvas->keyDown(KeyInput{36, 0, "\r", false}));
    EXPECT_TRUE(waitFor("clipboard")) << joined();
}

TEST_F(CoordinatorFlow, TheArmedSelectionResizesMovesAndSizesInsideTheScreen) {
    settings->setEditMode(EditMode::onScreen);
    auto coordinator = make();
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    SelectorView* view = coordinator->regionSelector()->windows().front();
    const Rect screen = view->screenFrame();
    const Point o{screen.minX(), screen.minY()};
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({o.x + 100, o.y + 100});
    canvas->mouseUp({o.x + 300, o.y + 200});
    ASSERT_EQ(canvas->armedRect(), Rect(o.x + 100, o.y + 100, 200, 100));
    ASSERT_TRUE(canvas->toolbar());
    EXPECT_EQ(canvas->toolbar()->parentWidget(), view);
    EXPECT_EQ(canvas->toolbar()->selectedColor(), canvas->editor().currentColor());
    EXPECT_EQ(canvas->toolbarFrame()->width(), std::max(480, canvas->toolbar()->fittingWidth()));
    EXPECT_EQ(canvas->toolbarFrame()->maxY(), o.y + 100 - 18) << "below the selection";

    // A handle beats the editor's rectangle tool; dragging bottomRight past topLeft flips the selection.
    canvas->mouseDown({o.x + 300, o.y + 100});
    canvas->mouseDragged({o.x + 50, o.y + 150});
    canvas->mouseUp({o.x + 50, o.y + 150});
    EXPECT_EQ(canvas->armedRect(), Rect(o.x + 50, o.y + 150, 50, 50));
    EXPECT_TRUE(canvas->editor().annotations().empty());
    // Past the screen's edge: held inside.
    canvas->mouseDown({o.x + 50, o.y + 200});
    canvas->mouseDragged({o.x - 500, o.y + 200});
    canvas->mouseUp({o.x - 500, o.y + 200});
    EXPECT_EQ(canvas->armedRect(), Rect(o.x, o.y + 150, 100, 50));

    // With the move tool a press on an annotation moves it; one on an empty spot moves the selection.
    canvas->mouseDown({o.x + 20, o.y + 160});
    canvas->mouseDragged({o.x + 40, o.y + 190});
    canvas->mouseUp({o.x + 40, o.y + 190});
    ASSERT_EQ(canvas->editor().annotations().size(), 1u);
    const Annotation drawn = canvas->editor().annotations().front();
    canvas->editor().handleToolbarAction(EditorAction::selectTool(Tool::move));
    canvas->mouseDown({o.x + 20, o.y + 175});
    canvas->mouseDragged({o.x + 30, o.y + 175});
    canvas->mouseUp({o.x + 30, o.y + 175});
    EXPECT_EQ(canvas->editor().annotations().front(), drawn.translated({10, 0}));
    EXPECT_EQ(canvas->armedRect(), Rect(o.x, o.y + 150, 100, 50));
    canvas->mouseDown({o.x + 80, o.y + 165});
    canvas->mouseDragged({o.x + 5080, o.y + 165});
    canvas->mouseUp({o.x + 5080, o.y + 165});
    EXPECT_EQ(canvas->armedRect(), Rect(screen.maxX() - 100, o.y + 150, 100, 50));

    // A typed size keeps the top-left corner (at this screen's scale).
    const double s = view->snapshot().scale;
    canvas->setSize(std::lround(60 * s), std::lround(20 * s));
    EXPECT_EQ(canvas->armedRect(), Rect(screen.maxX() - 100, o.y + 180, 60, 20));
    EXPECT_EQ(canvas->toolbar()->sizeChip()->widthText(), QString::number(std::lround(60 * s)));

    // Copy ends the capture through the coordinator.
    calls.clear();
    canvas->editor().handleToolbarAction(EditorAction::copy());
    EXPECT_TRUE(waitFor("clipboard")) << joined();
}

// The selection resized by a handle while a text is typed in it: the text takes its place in the new selection,
// its lines wrapping at the new right edge, and is committed as shown.
TEST_F(CoordinatorFlow, ATextBeingTypedKeepsInsideTheSelectionAsItIsResized) {
    settings->setEditMode(EditMode::onScreen);
    auto coordinator = make();
    coordinator->captureRegion(false, CaptureIntent::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->regionSelector() != nullptr; }, 30000));
    const Rect screen = coordinator->regionSelector()->windows().front()->screenFrame();
    const Point o{screen.minX(), screen.minY()};
    SelectionCanvas* canvas = coordinator->regionSelector()->canvas();
    canvas->mouseDown({o.x + 100, o.y + 100});
    canvas->mouseUp({o.x + 500, o.y + 400});
    ASSERT_EQ(canvas->armedRect(), Rect(o.x + 100, o.y + 100, 400, 300));

    AnnotationEditor& editor = canvas->editor();
    editor.handleToolbarAction(EditorAction::selectTool(Tool::text));
    editor.applyTextOptions(TextOptions{24, TextStyle::plain, {}});
    canvas->mouseDown({o.x + 330, o.y + 250});
    canvas->mouseUp({o.x + 330, o.y + 250});
    ASSERT_TRUE(editor.textField());
    editor.setTextFieldString(QStringLiteral("Keep these words in"));
    const auto box = [&] {
        const Annotation::Text& t = editor.textField()->text;
        return Annotation::text(t.string, t.origin, t.options, t.color, t.wrapWidth).boundingRect();
    };
    const auto inside = [&] {
        const Rect b = box(), a = *canvas->armedRect();
        return b.minX() >= a.minX() && b.maxX() <= a.maxX() && b.minY() >= a.minY() && b.maxY() <= a.maxY();
    };
    ASSERT_TRUE(inside());
    const double wrap = *editor.textField()->text.wrapWidth;

    // The bottom-right corner (y up) dragged up and left, past the text.
    canvas->mouseDown({o.x + 500, o.y + 100});
    canvas->mouseDragged({o.x + 340, o.y + 250});
    canvas->mouseUp({o.x + 340, o.y + 250});
    ASSERT_EQ(canvas->armedRect(), Rect(o.x + 100, o.y + 250, 240, 150));
    ASSERT_TRUE(editor.textField()) << "the text is still being typed";
    EXPECT_TRUE(inside()) << box().minX() << "," << box().minY() << " " << box().width() << "x" << box().height();
    EXPECT_LT(*editor.textField()->text.wrapWidth, wrap);
    // The right edge dragged out again: the lines run on to it.
    canvas->mouseDown({o.x + 340, o.y + 325});
    canvas->mouseDragged({o.x + 700, o.y + 325});
    canvas->mouseUp({o.x + 700, o.y + 325});
    ASSERT_EQ(canvas->armedRect(), Rect(o.x + 100, o.y + 250, 600, 150));
    EXPECT_TRUE(inside());
    EXPECT_GT(*editor.textField()->text.wrapWidth, wrap);

    const Annotation::Text shown = editor.textField()->text;
    editor.commitPendingText();
    ASSERT_EQ(editor.annotations().size(), 1u);
    EXPECT_EQ(*editor.annotations().front().as<Annotation::Text>(), shown) << "committed as shown";
}
