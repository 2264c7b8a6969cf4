// The text-recognition and window-capture self-tests, run by start-up from their variables.
#include "pelvane/Support/ShellFakes.h"
#include "App/AppDelegate.h"
#include "App/LaunchHooks.h"
#include "MediaProbe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Drives the real start-up hooks end to end: environment variables go in, and the assertions read
// the report files that come out. A `HookLaunch` sets the variables, builds an `AppDelegate`
// around fakes and, on `launch()`, lets `LaunchHooks::run` act on them. Reports can appear after
// `launch()` returns, so the tests spin the event loop until the file exists and then compare it
// line by line. Variables are process-wide, so a `HookLaunch` must be destroyed before the next
// one is made. The notices class here swallows whatever start-up posts.
class QuietNotices : public LaunchNotices {
public:
    void prepare() override {}
    void post(const QString&, const QString&, double, Action) override {}
    void perform(const QVariantMap&, const std::optional<QString>&) override {}
    void error(const std::exception&) override {}
};

// Start-up with a fake coordinator, running the real launch hooks under the given variables.
struct HookLaunch {
    using Variables = std::vector<std::pair<const char*, QString>>;
    // The names are kept as bare pointers until the destructor, so they must outlive this object;
    // string literals do. Several lambdas and parts hold `this` or addresses of members, so the
    // object must stay where it was built.
    explicit HookLaunch(Variables variables) : variables_(std::move(variables)) {
        for (const auto& [name, value] : variables_) qputenv(name, value.toUtf8());
        AppDelegate::Parts parts;
        parts.settings = &temp.settings;
        parts.notices = &notices;
        parts.diagnostics.start = [](auto, auto) {};
        parts.neighbours = fakeNeighbours(log, std::make_shared<FakeHistory>(log));
        // Runs when the delegate asks for its coordinator, not here. That delay lets a test assign
        // `configure` after construction and still have it applied, provided it does so before
        // `launch()`.
        parts.makeCoordinator = [this] {
            auto made = std::make_unique<FakeCoordinator>(log);
            // Ownership leaves with the returned pointer; this raw copy lets tests inspect the
            // fake and is valid only while its owner keeps it.
            coordinator = made.get();
            configure(*made);
            return made;
        };
        parts.hotkeyBackend = std::make_unique<FakeHotkeys>();
        parts.icons = [](const QString&, double, double) { return QIcon(); };
        parts.claimSingleInstance = [] {};
        parts.runLaunchHooks = [](AppDelegate& delegate) { LaunchHooks::run(delegate); };
        delegate = std::make_unique<AppDelegate>(std::move(parts));
    }
    ~HookLaunch() {
        // Removes the variables rather than restoring earlier values, so a later launch in the
        // same process doesn't run this one's hook.
        for (const auto& [name, value] : variables_) qunsetenv(name);
    }
    void launch() { delegate->applicationDidFinishLaunching(); }

    std::function<void(FakeCoordinator&)> configure = [](FakeCoordinator&) {};
    CallLog log;
    TempSettings temp;
    QuietNotices notices;
    FakeCoordinator* coordinator = nullptr;
    // Declared after the log, settings and notices it was given references to, because members are
    // destroyed in reverse order and the delegate must go before them.
    std::unique_ptr<AppDelegate> delegate;

private:
    std::vector<std::pair<const char*, QString>> variables_;
};

// A file that can't be opened reads as empty. Split on newlines that gives one element, so the
// line-count assertions fail before any indexing.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TEST(LaunchHookTests, TextRecognitionReportsBesideTheImage) {
    QTemporaryDir dir;
    QImage image(640, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The painter's scope ends before the save, since painting on an image must be finished
        // before the image is used elsewhere.
        QPainter painter(&image);
        QFont font("DejaVu Sans");
        font.setPixelSize(40);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(image.rect(), Qt::AlignCenter, "Hello pelvane 42");
    }
    const QString path = dir.filePath("text.png");
    ASSERT_TRUE(image.save(path));
    QImage blank(200, 100, QImage::Format_RGB32);
    blank.fill(Qt::white);
    ASSERT_TRUE(blank.save(dir.filePath("blank.png")));

    for (const auto& [imageFile, expected] : {std::pair{path, QString("Hello pelvane 42")}, {dir.filePath("blank.png"), "nil"}}) {
        // Plain locals, because the wait's lambda captures the path and C++17 doesn't allow
        // capturing a structured binding.
        const QString file = imageFile, text = expected;
        HookLaunch launch(HookLaunch::Variables{{"PELVANE_TEST_OCR", file}});
        launch.launch();
        // Recognition takes seconds on a busy machine; the wait only bounds a hang.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(file + ".ocr.txt"); }, 120000));
        const QStringList lines = readAll(file + ".ocr.txt").split('\n');
        // Three lines, each ended by a newline, split into four parts with the last one empty. The
        // assertion also guards the indexing below.
        ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
        EXPECT_TRUE(lines[0].startsWith("seconds: ") && lines[0].contains('.')) << lines[0].toStdString();
        EXPECT_EQ(lines[1], "text: " + text);
        EXPECT_EQ(lines[2], "code: nil");
        EXPECT_EQ(lines[3], "");
    }
}

// A recogniser without its language data fails: the report is the usual one with "nil" on both lines. The
// report replaces whatever was at its path, a link included, without writing through it.
TEST(LaunchHookTests, FailedRecognitionReportsNilAndReplacesTheReportWhole) {
    QTemporaryDir dir;
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QString path = dir.filePath("image.png");
    ASSERT_TRUE(image.save(path));
    const QString report = path + ".ocr.txt";
    const QString elsewhere = dir.filePath("elsewhere.txt");
    {
        QFile other(elsewhere);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("not ours");
    }
    // The report path starts as a link to an existing file, so writing through it would change
    // `elsewhere.txt`.
    ASSERT_TRUE(QFile::link(elsewhere, report));

    QTemporaryDir noData;
    // Points Tesseract at an empty directory, so it finds no language data. The setting stays
    // until the wait ends, as recognition may still be running after `launch()` returns.
    qputenv("TESSDATA_PREFIX", noData.path().toUtf8());
    HookLaunch launch(HookLaunch::Variables{{"PELVANE_TEST_OCR", path}});
    launch.launch();
    // `exists` follows links and is true from the start here, so the wait must also see that the
    // link has gone.
    const bool written = QTest::qWaitFor([&] { return !QFileInfo(report).isSymLink() && QFile::exists(report); }, 120000);
    // Cleared before the assertion, which returns from the test on failure and would otherwise
    // leave the variable set for later tests.
    qunsetenv("TESSDATA_PREFIX");
    ASSERT_TRUE(written);

    const QStringList lines = readAll(report).split('\n');
    ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[0].startsWith("seconds: ") && lines[0].contains('.')) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "text: nil");
    EXPECT_EQ(lines[2], "code: nil");
    EXPECT_EQ(readAll(elsewhere), "not ours");
    // Group and others may neither read nor write the report; the owner's bits aren't checked.
    EXPECT_EQ(QFileInfo(report).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    // The three are `image.png`, `elsewhere.txt` and `image.png.ocr.txt`.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 3) << "no temporary file left";
}

TEST(LaunchHookTests, WindowCaptureWritesTheImageAndItsReport) {
    QTemporaryDir dir;
    const QString out = dir.filePath("window.png");
    {
        HookLaunch launch(HookLaunch::Variables{{"PELVANE_TEST_WINDOW", "0:transparent:0:0"}, {"PELVANE_TEST_WINDOW_OUT", out}});
        launch.configure = [](FakeCoordinator& c) {
            c.windowImage = QImage(30, 20, QImage::Format_ARGB32_Premultiplied);
            // A new `QImage` has uninitialised pixels, so it is filled before use.
            c.windowImage.fill(Qt::transparent);
        };
        launch.launch();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(out + ".txt"); }, 30000));
        // The report gives window 77 although the variable asked for 0, so the number isn't just
        // echoed from the request.
        EXPECT_EQ(readAll(out + ".txt"), "window: 77\nsize: 30x20\nalpha: 6\n");
        EXPECT_EQ(QImage(out).size(), QSize(30, 20));
        ASSERT_TRUE(launch.coordinator->windowOptions);
        // The variable's parts after the window number map in order: `transparent` to no colour,
        // `0` to no padding, `0` to no shadow.
        EXPECT_EQ(*launch.coordinator->windowOptions, (WindowCapture::Options{std::nullopt, 0, false}));
    }
    {
        // The defaults: white, 48 points, a shadow; a failure is the report's one line.
        const QString failed = dir.filePath("failed.png");
        HookLaunch launch(HookLaunch::Variables{{"PELVANE_TEST_WINDOW", "12"}, {"PELVANE_TEST_WINDOW_OUT", failed}});
        launch.configure = [](FakeCoordinator& c) {
            c.windowFailure = AppError::captureFailed(
                SystemError("pelvane", -110, "That window closed before it could be captured."));
        };
        launch.launch();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(failed + ".txt"); }, 30000));
        EXPECT_EQ(readAll(failed + ".txt"),
                  "error: " + AppError::captureFailed(SystemError("pelvane", -110, "That window closed before it could be captured."))
                                  .localizedDescription() + "\n");
        // A failed capture leaves a report but no image.
        EXPECT_FALSE(QFile::exists(failed));
        EXPECT_EQ(*launch.coordinator->windowOptions, (WindowCapture::Options{QColor(Qt::white), 48, true}));
        EXPECT_TRUE(launch.log.calls.contains("testWindowCapture(12)"));
    }
    {
        // Without an output path nothing runs.
        HookLaunch launch(HookLaunch::Variables{{"PELVANE_TEST_WINDOW", "0"}});
        launch.launch();
        // Gives queued work a chance to run, so the absence of a call isn't merely a call that
        // hasn't happened yet.
        QTest::qWait(50);
        EXPECT_FALSE(launch.log.calls.join(' ').contains("testWindowCapture"));
    }
}

// The cut, GIF and GIF-trim self-test on a 3 s video: its three lines beside the video.
TEST(LaunchHookTests, CutAndGIFSelfTestReportsBesideTheVideo) {
    QTemporaryDir dir;
    const QString video = dir.filePath("clip.mp4");
    ASSERT_TRUE(writeMovie(QFile::encodeName(video).toStdString(), {.width = 320, .height = 180, .frames = 90}));
    HookLaunch launch(HookLaunch::Variables{{"PELVANE_TEST_PHASE3", video}});
    launch.launch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(video + ".phase3.txt"); }, 120000));
    const QStringList lines = readAll(video + ".phase3.txt").split('\n');
    // Three parts means no newline after the last line, unlike the recognition report.
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    // The 90 source frames over 3 s become 45, which is 15 a second.
    EXPECT_EQ(lines[0], "makeGIF: frames 45, 320x180, 3.00 s");
    EXPECT_EQ(lines[1], "cut 1–2.5 s: 1.50 s, playable true");
    // The end frame is excluded: 15 − 5 = 10 frames. At 15 a second that is about 0.67 s, and the
    // prefix match leaves the last digit open.
    EXPECT_TRUE(lines[2].startsWith("trim GIF to frames 5–15: frames 10, 320x180, 0.6")) << lines[2].toStdString();
    // The cut has a fixed name in the video's directory, not one derived from `clip.mp4`.
    EXPECT_TRUE(QFile::exists(dir.filePath("phase3-cut.mp4")));
}
