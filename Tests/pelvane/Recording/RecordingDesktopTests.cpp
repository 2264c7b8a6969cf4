// Recordings of the test desktop, end to end: a second process animates a window, a session records part
// of it through the real capture path into the real MP4 and GIF sinks, and the files are decoded.
#include "Capture/GIF/GIFRecorder.h"
#include "Capture/Recording/ClickRings.h"
#include "Capture/Recording/LiveAreaPicker.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Capture/Recording/RecordingChrome.h"
#include "Capture/Recording/RecordingSession.h"
#include "Capture/Video/VideoRecorder.h"
#include "GifOracle.h"
#include "MediaProbe.h"
#include "Platform/HostClock.h"
#include "Platform/ScreenSpace.h"
#include "Platform/ScreenStream.h"
#include "Platform/UserDefaults.h"
#include "Support/NoticeMonitor.h"
#include "Support/ProgramEnd.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <csignal>
#include <sys/stat.h>
#include <thread>

using namespace pelvane;

namespace {

// Where the peer's window goes, in Qt's coordinates on the left (primary) monitor: its left half
// animates, its right half stays white.
const QRect peerGeometry(200, 200, 400, 300);

// A window of a second process that animates: a new picture every `interval` milliseconds.
class AnimationPeer {
public:
    explicit AnimationPeer(const QRect& geometry = peerGeometry, int interval = 15) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELVANE_ANIMATION_PEER", QString("%1:%2:%3:%4:%5")
                                                 .arg(geometry.x())
                                                 .arg(geometry.y())
                                                 .arg(geometry.width())
                                                 .arg(geometry.height())
                                                 .arg(interval));
        process_.setProcessEnvironment(env);
        process_.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AnimationPeer.*"});
    }
    ~AnimationPeer() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() {
        output_ += process_.readAllStandardOutput();
        return output_.contains("peer ready");
    }

private:
    QProcess process_;
    QByteArray output_;
};

bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

Rect global(const QRect& qt) { return ScreenSpace::current().fromQt(QRectF(qt)); }

struct Outcome {
    bool ended = false;
    RecordingSession::End end;
};

// Interruptions the test sends itself.
class InjectedInterruptions : public InterruptionSource {
public:
    static inline QPointer<InjectedInterruptions> current;
    InjectedInterruptions() { current = this; }
};

// The real program in a home of its own, its log read as it comes; killed if a test leaves it running.
class Program {
public:
    Program(const QTemporaryDir& home, const QMap<QString, QString>& variables) : dataHome(home.filePath("data")) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", dataHome);
        env.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
        for (auto it = variables.begin(); it != variables.end(); ++it) env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
        process.waitForStarted(30000);
    }
    ~Program() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(10000);
    }
    // Waits up to two minutes for `text` in the log; false if the program ended first or it never came.
    bool waitFor(const QByteArray& text) {
        for (QDeadlineTimer deadline(120000); !read().contains(text) && !deadline.hasExpired();) {
            if (process.state() == QProcess::NotRunning) break;
            process.waitForReadyRead(50);
        }
        return read().contains(text);
    }
    bool finished(int ms) {
        const bool done = process.waitForFinished(ms);
        read();
        return done;
    }
    const QByteArray& read() {
        log += process.readAll();
        return log;
    }
    pid_t pid() const { return static_cast<pid_t>(process.processId()); }
    // Ended by its own exit with status 0, leaving no crash record.
    ::testing::AssertionResult endedByItsOwnExit() {
        read();
        return test::endedByItsOwnExit(process, dataHome, log);
    }

    const QString dataHome;
    QProcess process;
    QByteArray log;
};

using test::NoticeMonitor;

QString output(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A home whose settings save into "Shots" and open recordings for trimming, which a quitting program must not
// wait on.
void prepareHome(const QTemporaryDir& home) {
    ASSERT_TRUE(QDir().mkpath(home.filePath("Shots")));
    UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
    AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
    settings.setSaveDirectoryPath(home.filePath("Shots"));
    settings.setGifAfterRecording(RecordingAction::trim);
    settings.setVideoAfterRecording(RecordingAction::trim);
}

// How long the recording in the file lasts: a GIF's delays added up, a video's stream.
double recordedSeconds(const QString& file) {
    const std::string path = QFile::encodeName(file).toStdString();
    if (file.endsWith(".gif")) {
        const test::DecodedGif gif = test::decodeWithGiflib(path);
        if (gif.canvases.empty()) return 0;
        double seconds = 0;
        for (int delay : gif.delays) seconds += delay / 100.0;
        return seconds;
    }
    const test::Probe probe = test::probeMedia(path);
    return probe.video() && probe.video()->decodedFrames > 0 ? probe.video()->duration : 0;
}

class RecordingDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("DISPLAY")) GTEST_SKIP() << "needs the test desktop";
        screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(screen);
        ASSERT_TRUE(QTest::qWaitFor([&] { return peer.ready(); }, 60000)) << "the animating window never showed";
        ASSERT_TRUE(run("xdotool", {"mousemove", "5", "5"}));
    }

    RecordingSession::Config config(int64_t fps) const {
        RecordingSession::Config c;
        c.framesPerSecond = fps;
        c.scale = 1;
        c.showsCursor = false;
        c.countdown = false;
        c.maxSeconds = 600;
        return c;
    }

    std::unique_ptr<RecordingSession> makeSession(const RecordingSession::Config& c, std::shared_ptr<RecordingSink> sink,
                                                  RecordingSession::Environment env = {}) {
        if (!env.interruptions) env.interruptions = [] { return std::make_unique<InjectedInterruptions>(); };
        if (!env.post) env.post = [this](const QString& title, const QString& body, double) { notices << title + ": " + body; };
        return std::make_unique<RecordingSession>(global(peerGeometry), screen, c, std::move(sink),
                                                  [this](const RecordingSession::End& end) {
                                                      EXPECT_FALSE(outcome.ended) << "a second outcome";
                                                      outcome.ended = true;
                                                      outcome.end = end;
                                                  },
                                                  std::move(env));
    }

    // Starts, waits for capture, runs `during` (given the seconds since capture began) every 100 ms, and
    // stops after `seconds`; `span` is how long it took from the start to the end, which bounds the
    // recording's own length on any machine.
    void record(RecordingSession& session, double seconds, const std::function<void(double)>& during = {}) {
        QElapsedTimer whole;
        whole.start();
        session.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session.isCapturing() || outcome.ended; }, 30000));
        ASSERT_FALSE(outcome.ended) << "the recording ended before it began";
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < seconds * 1000 && !outcome.ended) {
            if (during) during(clock.elapsed() / 1000.0);
            QTest::qWait(100);
        }
        session.stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ended; }, 60000));
        span = double(whole.nsecsElapsed()) / 1e9;
    }

    AnimationPeer peer;
    double span = 0;
    QScreen* screen = nullptr;
    Outcome outcome;
    QStringList notices;
};

// The mean of a luma plane's area.
double mean(const std::vector<uint8_t>& luma, int width, const QRect& area) {
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) sum += luma[size_t(y) * width + x];
    return sum / (area.width() * area.height());
}

// Where the peer's sweeping black bar (12 columns) starts in a picture of the recorded area, from the brightness
// of its pixels: the darkest 12 columns of the animated half and the bar's overhang past it. Nothing when they
// are no darker than the grey around them, as in a blank picture.
std::optional<int> barColumn(const std::function<int(int x, int y)>& brightness) {
    constexpr int bar = 12, reach = 200 + bar;
    std::array<int64_t, reach> columns{};
    for (int x = 0; x < reach; ++x)
        for (int y = 0; y < 300; y += 10) columns[size_t(x)] += brightness(x, y);
    int64_t half = 0;
    for (int x = 0; x < 200; ++x) half += columns[size_t(x)];
    int best = 0;
    int64_t darkest = INT64_MAX;
    for (int x = 0; x + bar <= reach; ++x) {
        int64_t sum = 0;
        for (int i = 0; i < bar; ++i) sum += columns[size_t(x + i)];
        if (sum < darkest) best = x, darkest = sum;
    }
    if (double(darkest) / bar > 0.6 * double(half) / 200) return std::nullopt;
    return best;
}

// Pixels of a ring around `centre` (radius 6 to 27) darker than the white around it.
int ringPixels(const std::vector<uint8_t>& luma, int width, QPoint centre) {
    int dark = 0;
    for (int y = centre.y() - 27; y <= centre.y() + 27; ++y)
        for (int x = centre.x() - 27; x <= centre.x() + 27; ++x) {
            const double r = std::hypot(x - centre.x(), y - centre.y());
            if (r >= 6 && r <= 27 && luma[size_t(y) * width + x] < 190) ++dark;
        }
    return dark;
}

}  // namespace

TEST(AnimationPeer, Animates) {
    const QStringList f = qEnvironmentVariable("PELVANE_ANIMATION_PEER").split(':');
    if (f.size() != 5) GTEST_SKIP() << "runs as the animated window of the recording desktop tests";
    class View : public QWidget {
    public:
        explicit View(int interval) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] {
                ++tick;
                update();
            });
            timer->start(interval);
        }
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            painter.fillRect(rect(), Qt::white);
            const int half = width() / 2;
            // A grey that cycles and a black bar that sweeps across the left half.
            const int level = 40 + (tick * 3) % 160;
            painter.fillRect(0, 0, half, height(), QColor(level, level, level));
            painter.fillRect((tick * 4) % half, 0, 12, height(), Qt::black);
        }
        int tick = 0;
    };
    View view(f[4].toInt());
    view.setGeometry(f[0].toInt(), f[1].toInt(), f[2].toInt(), f[3].toInt());
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) GTEST_SKIP() << "the window never showed";
    QTest::qWait(300);
    std::printf("peer ready\n");
    std::fflush(stdout);
    // Until the test that started it kills it.
    QTest::qWait(600000);
}

// Passes everything to the sink it wraps and notes the frames' times, the first frame's bar and the end time
// it is given.
class TimedSink : public RecordingSink {
public:
    // `warmUp` adds to the time the inner sink takes to get ready, as a slow encoder would.
    explicit TimedSink(std::shared_ptr<RecordingSink> inner, std::chrono::milliseconds warmUp = {})
        : inner_(std::move(inner)), warmUp_(warmUp) {}
    void prepare() override {
        std::this_thread::sleep_for(warmUp_);
        inner_->prepare();
        std::lock_guard guard(lock_);
        ready_ = hostTime();
    }
    void append(const RecordedFrame& frame) override {
        {
            std::lock_guard guard(lock_);
            if (!firstFrame_) {
                firstFrame_ = frame.time;
                const PixelBuffer* pixels = frame.pixelBuffer.get();
                if (pixels && pixels->width >= 212 && pixels->height >= 300 && pixels->bytesPerRow >= pixels->width * 4 &&
                    pixels->bytes.size() >= size_t(pixels->bytesPerRow) * size_t(pixels->height))
                    firstBar_ = barColumn([pixels](int x, int y) {
                        return int(pixels->bytes[size_t(y) * size_t(pixels->bytesPerRow) + size_t(x) * 4 + 1]);
                    });
            }
            frameTimes_.push_back(frame.time);
            if (!ready_) ++framesBeforeReady_;
        }
        inner_->append(frame);
    }
    std::vector<double> frameTimes() const {
        std::lock_guard guard(lock_);
        return frameTimes_;
    }
    int framesBeforeReady() const {
        std::lock_guard guard(lock_);
        return framesBeforeReady_;
    }
    std::optional<double> ready() const {
        std::lock_guard guard(lock_);
        return ready_;
    }
    QFuture<QString> finish(double endTime) override {
        {
            std::lock_guard guard(lock_);
            endTime_ = endTime;
        }
        return inner_->finish(endTime);
    }
    void cancel() override { inner_->cancel(); }
    QString url() const override { return inner_->url(); }
    std::optional<double> firstFrame() const {
        std::lock_guard guard(lock_);
        return firstFrame_;
    }
    std::optional<double> endTime() const {
        std::lock_guard guard(lock_);
        return endTime_;
    }
    // Where the peer's bar starts in the first frame.
    std::optional<int> firstBar() const {
        std::lock_guard guard(lock_);
        return firstBar_;
    }

private:
    std::shared_ptr<RecordingSink> inner_;
    std::chrono::milliseconds warmUp_;
    mutable std::mutex lock_;
    std::optional<double> ready_;
    std::vector<double> frameTimes_;
    int framesBeforeReady_ = 0;
    std::optional<double> firstFrame_;
    std::optional<int> firstBar_;
    std::optional<double> endTime_;
};

TEST_F(RecordingDesktop, VideoShowsTheAnimationAndTheClickRingsAtTheRightSizeAndLength) {
    VideoWriter::Options options{400, 300, 30, VideoWriter::Codec::h264, false, false};
    auto sink = std::make_shared<TimedSink>(std::make_shared<VideoRecorder>(options));
    RecordingSession::Config c = config(30);
    c.showClicks = true;
    auto session = makeSession(c, sink);
    bool clicked = false;
    // A click in the still right half, at (300, 150) of the area.
    const QPoint click = peerGeometry.topLeft() + QPoint(300, 150);
    // At least 3 s, and on a loaded machine until the sink has taken 1.5 s of frames, since grabs run late there.
    record(*session, 60, [&](double seconds) {
        if (!clicked && seconds >= 1.5)
            clicked = run("xdotool", {"mousemove", QString::number(click.x()), QString::number(click.y()), "click", "1"});
        if (clicked && seconds >= 3.0 && sink->frameTimes().size() >= 45) session->stop();
    });
    ASSERT_TRUE(clicked);
    ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
    EXPECT_GE(outcome.end.seconds, 3.0);
    EXPECT_LE(outcome.end.seconds, span) << "longer than it ran";
    EXPECT_TRUE(session->border() == nullptr && session->bar() == nullptr) << "windows left after the end";

    const test::Probe probe = test::probeMedia(outcome.end.url.toStdString(), true);
    ASSERT_TRUE(probe.opened);
    const test::ProbedStream* video = probe.video();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->tag, "avc1");
    EXPECT_EQ(video->width, 400);
    EXPECT_EQ(video->height, 300);
    // The file lasts from its first frame to the end of the recording. The recording's own length counts
    // from the moment capture began, which the first frame follows by however long the grab took.
    ASSERT_TRUE(sink->firstFrame() && sink->endTime());
    const double fromFirstFrame = *sink->endTime() - *sink->firstFrame();
    EXPECT_NEAR(video->duration, fromFirstFrame, 1.0 / 30 + 0.005);
    EXPECT_LE(fromFirstFrame, outcome.end.seconds + 1e-6) << "a frame from before the recording began";
    ASSERT_GE(video->pictures.size(), 20u);

    std::set<int> levels;
    for (const auto& picture : video->pictures) levels.insert(int(std::lround(mean(picture, 400, QRect(0, 0, 200, 300)))));
    EXPECT_GE(levels.size(), 10u) << "the animation does not show";

    EXPECT_EQ(ringPixels(video->pictures.front(), 400, QPoint(300, 150)), 0);
    int withRing = 0;
    for (const auto& picture : video->pictures) withRing += ringPixels(picture, 400, QPoint(300, 150)) > 30;
    EXPECT_GE(withRing, 1) << "no frame shows the click ring";
    QFile::remove(outcome.end.url);
}

// Without a countdown the stream waits for a slow sink, so no frame reaches it before it is ready and the file
// starts with the sink's first frame; frames follow the frame grid however late their grabs wake, in the stream
// and in the file, at a video rate and a GIF rate. How many frames a busy machine drops at the start is the
// recording benchmark's to tell.
TEST_F(RecordingDesktop, WithoutACountdownFramesStartWhenTheSinkIsReadyAndKeepTheirInterval) {
    for (const int fps : {60, 15}) {
        SCOPED_TRACE(fps);
        outcome = {};
        VideoWriter::Options options{400, 300, fps, VideoWriter::Codec::hevc, false, false};
        auto sink = std::make_shared<TimedSink>(std::make_shared<VideoRecorder>(options), std::chrono::milliseconds(400));
        auto session = makeSession(config(fps), sink);
        // At least 1.5 s, and on a loaded machine until the sink has taken 1.5 s of frames, since grabs run
        // late there.
        record(*session, 30, [&](double seconds) {
            if (seconds >= 1.5 && sink->frameTimes().size() >= size_t(fps * 1.5)) session->stop();
        });
        ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
        EXPECT_EQ(sink->framesBeforeReady(), 0);
        ASSERT_TRUE(sink->ready() && sink->firstFrame() && sink->endTime());
        EXPECT_GE(*sink->firstFrame() + 1.0 / fps, *sink->ready()) << "the first frame is from before the sink was ready";

        const std::vector<double> times = sink->frameTimes();
        ASSERT_GE(times.size(), 10u);
        for (size_t i = 1; i < times.size(); ++i) {
            const double intervals = (times[i] - times[i - 1]) * fps;
            EXPECT_GE(intervals, 1 - 1e-6) << "frames " << i - 1 << " and " << i;
            EXPECT_NEAR(intervals, std::round(intervals), 1e-6) << "frame " << i << " is off the grid";
        }
        const test::Probe probe = test::probeMedia(outcome.end.url.toStdString(), true);
        ASSERT_TRUE(probe.video());
        const std::vector<double>& packets = probe.video()->packetTimes;
        ASSERT_GE(packets.size(), 2u);
        for (size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i] - packets[i - 1], 1.0 / fps - 1e-9);
        // The writer may drop frames its encoder cannot take in time, at the start too; the file still begins
        // with the sink's first frame, which the sweeping bar tells from the frames after it, and lasts from it
        // to the end.
        EXPECT_NEAR(probe.video()->duration, *sink->endTime() - *sink->firstFrame(), 1.0 / fps + 0.005);
        const std::optional<int> firstBar = sink->firstBar();
        ASSERT_TRUE(firstBar) << "no bar in the first frame";
        const std::vector<uint8_t>& first = probe.video()->pictures.front();
        const std::optional<int> bar = barColumn([&first](int x, int y) { return int(first[size_t(y) * 400 + size_t(x)]); });
        ASSERT_TRUE(bar) << "no bar in the file's first picture";
        EXPECT_NEAR(*bar, *firstBar, 2) << "the file does not begin with the first frame";
        QFile::remove(outcome.end.url);
    }
}

// A WAV file of a 440 Hz tone, 48 kHz stereo 16-bit.
QString writeTone(const QString& path, double seconds) {
    const int frames = int(seconds * 48000);
    QByteArray data;
    for (int i = 0; i < frames; ++i) {
        const auto sample = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440 * i / 48000.0)));
        for (int channel = 0; channel < 2; ++channel) data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    QByteArray header("RIFF");
    const auto put32 = [&](uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](uint16_t v) { header.append(reinterpret_cast<const char*>(&v), 2); };
    put32(uint32_t(36 + data.size()));
    header.append("WAVEfmt ");
    put32(16), put16(1), put16(2), put32(48000), put32(48000 * 4), put16(4), put16(16);
    header.append("data");
    put32(uint32_t(data.size()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(header + data);
    return path;
}

TEST_F(RecordingDesktop, ATonePlayedDuringTheRecordingIsInItsSystemAudioTrack) {
    if (!qEnvironmentVariableIsSet("PULSE_SERVER")) GTEST_SKIP() << "needs the test desktop's sound server";
    QTemporaryDir temp;
    const QString tone = writeTone(temp.filePath("tone.wav"), 2.0);
    ASSERT_FALSE(tone.isEmpty());
    VideoWriter::Options options{400, 300, 30, VideoWriter::Codec::h264, true, false};
    auto sink = std::make_shared<VideoRecorder>(options);
    RecordingSession::Config c = config(30);
    c.systemAudio = true;
    auto session = makeSession(c, sink);
    QProcess player;
    record(*session, 3.0, [&](double) {
        if (player.state() == QProcess::NotRunning && player.exitCode() == 0 && !player.property("started").toBool()) {
            player.setProperty("started", true);
            player.start("paplay", {tone});
        }
    });
    player.waitForFinished(30000);
    ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
    const test::Probe probe = test::probeMedia(outcome.end.url.toStdString());
    ASSERT_EQ(probe.audio().size(), 1u);
    const test::ProbedStream& audio = *probe.audio().front();
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_GT(audio.rms, 0.05) << "no sound in the track";
    // A 440 Hz tone crosses zero 880 times a second; silence around it lowers the average.
    EXPECT_GT(audio.zeroCrossingsPerSecond, 880 * 0.3);
    EXPECT_LT(audio.zeroCrossingsPerSecond, 880 * 1.1);
    QFile::remove(outcome.end.url);
}

TEST_F(RecordingDesktop, GifShowsTheAnimationAtTheRightSizeAndLength) {
    auto sink = std::make_shared<TimedSink>(std::make_shared<GIFRecorder>(400, 300));
    auto session = makeSession(config(15), sink);
    // At least 3 s, and on a loaded machine until the sink has taken 2 s of frames, since grabs run late there.
    record(*session, 60, [&](double seconds) {
        if (seconds >= 3.0 && sink->frameTimes().size() >= 30) session->stop();
    });
    ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
    EXPECT_GE(outcome.end.seconds, 3.0);
    EXPECT_LE(outcome.end.seconds, span) << "longer than it ran";
    const test::DecodedGif gif = test::decodeWithGiflib(outcome.end.url.toStdString());
    EXPECT_EQ(gif.width, 400);
    EXPECT_EQ(gif.height, 300);
    ASSERT_GE(gif.canvases.size(), 10u);
    int hundredths = 0;
    for (int d : gif.delays) hundredths += d;
    // The GIF lasts from its first frame to the end of the recording. That frame lies on the recording's frame
    // grid, at its start or, where the grabs ran late, at a later tick.
    ASSERT_TRUE(sink->firstFrame() && sink->endTime());
    EXPECT_NEAR(hundredths / 100.0, *sink->endTime() - *sink->firstFrame(), 0.01);
    const double start = *sink->endTime() - outcome.end.seconds;
    EXPECT_GE(*sink->firstFrame(), start - 1e-6) << "a frame from before the recording began";
    const double ticks = (*sink->firstFrame() - start) * 15;
    EXPECT_NEAR(ticks, std::round(ticks), 1e-3) << "the first frame is off the recording's frame grid";
    std::set<int> levels;
    for (const RgbaImage& canvas : gif.canvases) {
        double sum = 0;
        for (int y = 0; y < 300; y += 4)
            for (int x = 0; x < 200; x += 4) sum += canvas.row(y)[x * 4];
        levels.insert(int(std::lround(sum / (75 * 50))));
    }
    EXPECT_GE(levels.size(), 5u) << "the animation does not show";
    QFile::remove(outcome.end.url);
}

// The real capture of a GIF whose frames are all held back from its writer, as when the stop comes before the
// first one gets there: the recording ends failed with "Nothing was recorded.", and its file is gone.
TEST_F(RecordingDesktop, AGifStoppedBeforeItsFirstFrameReachesTheWriterEndsAsNothingRecorded) {
    class HeldBack : public RecordingSink {
    public:
        explicit HeldBack(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
        void append(const RecordedFrame&) override { ++held; }
        QFuture<QString> finish(double endTime) override { return inner_->finish(endTime); }
        void cancel() override { inner_->cancel(); }
        QString url() const override { return inner_->url(); }
        std::atomic<int> held{0};

    private:
        std::shared_ptr<RecordingSink> inner_;
    };
    auto gif = std::make_shared<GIFRecorder>(400, 300);
    auto sink = std::make_shared<HeldBack>(gif);
    auto session = makeSession(config(15), sink);
    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return (session->isCapturing() && sink->held > 0) || outcome.ended; }, 30000));
    ASSERT_FALSE(outcome.ended) << "the recording ended before it began";
    session->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ended; }, 60000));
    ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::failed) << outcome.end.url.toStdString();
    try {
        std::rethrow_exception(outcome.end.error);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Nothing was recorded.");
    }
    EXPECT_EQ(outcome.end.url, gif->url());
    EXPECT_FALSE(QFile::exists(gif->url()));
}

// A frame the capture took before the stop, still on its way to the sink when the stop comes (its hand-over is
// held until the sink is told to finish, or a few seconds), reaches the GIF before it is finished: the recording
// is kept with that picture, not ended as "Nothing was recorded.".
TEST_F(RecordingDesktop, AFrameOnItsWayToTheSinkAtTheStopIsKept) {
    class Late : public RecordingSink {
    public:
        explicit Late(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
        void append(const RecordedFrame& frame) override {
            if (arrived++ == 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!finishing && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                inner_->append(frame);
            }
        }
        QFuture<QString> finish(double endTime) override {
            finishing = true;
            return inner_->finish(endTime);
        }
        void cancel() override { inner_->cancel(); }
        QString url() const override { return inner_->url(); }
        std::atomic<int> arrived{0};
        std::atomic<bool> finishing{false};

    private:
        std::shared_ptr<RecordingSink> inner_;
    };
    auto gif = std::make_shared<GIFRecorder>(400, 300);
    auto sink = std::make_shared<Late>(gif);
    auto session = makeSession(config(15), sink);
    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return (session->isCapturing() && sink->arrived > 0) || outcome.ended; }, 30000));
    ASSERT_FALSE(outcome.ended) << "the recording ended before it began";
    session->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ended; }, 60000));
    std::string failure;
    try {
        if (outcome.end.error) std::rethrow_exception(outcome.end.error);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished) << failure;
    EXPECT_EQ(test::decodeWithGiflib(QFile::encodeName(outcome.end.url).toStdString()).canvases.size(), 1u);
    QFile::remove(outcome.end.url);
}

TEST_F(RecordingDesktop, TheLimitStopsTheRecordingAndKeepsIt) {
    auto sink = std::make_shared<GIFRecorder>(400, 300);
    RecordingSession::Config c = config(15);
    c.maxSeconds = 1;
    auto session = makeSession(c, sink);
    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ended; }, 60000));
    ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
    EXPECT_GE(outcome.end.seconds, 1.0);
    EXPECT_TRUE(QFile::exists(outcome.end.url));
    QFile::remove(outcome.end.url);
}

TEST_F(RecordingDesktop, InterruptionsFinishTheRecordingAndHeatIsTold) {
    using Kind = InterruptionSource::Kind;
    for (const Kind kind : {Kind::sleep, Kind::sessionResigned, Kind::screensSlept, Kind::displaysChanged,
                            Kind::thermalCritical}) {
        SCOPED_TRACE(int(kind));
        outcome = {};
        notices.clear();
        auto sink = std::make_shared<GIFRecorder>(400, 300);
        auto session = makeSession(config(15), sink);
        session->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session->isCapturing(); }, 30000));
        QTest::qWait(300);
        ASSERT_TRUE(InjectedInterruptions::current);
        emit InjectedInterruptions::current->interrupted(kind);
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ended; }, 60000));
        EXPECT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
        EXPECT_FALSE(InjectedInterruptions::current) << "the watch outlived the recording";
        if (kind == Kind::thermalCritical)
            EXPECT_EQ(notices, QStringList{"Recording stopped: Your computer is very hot. What was recorded is kept."});
        else
            EXPECT_TRUE(notices.isEmpty());
        QFile::remove(outcome.end.url);
    }
}

TEST_F(RecordingDesktop, ADisplayChangeFinishesTheRecording) {
    auto sink = std::make_shared<GIFRecorder>(400, 300);
    RecordingSession::Environment env;
    env.interruptions = [] { return InterruptionSource::system(); };
    auto session = makeSession(config(15), sink, env);
    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->isCapturing(); }, 30000));
    QTest::qWait(300);
    ASSERT_TRUE(run("xrandr", {"--setmonitor", "EXTRA", "640/169x480/127+0+0", "none"}));
    const bool ended = QTest::qWaitFor([&] { return outcome.ended; }, 30000);
    run("xrandr", {"--delmonitor", "EXTRA"});
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
    QFile::remove(outcome.end.url);
    QTest::qWait(500);
}

TEST_F(RecordingDesktop, StopDuringTheCountdownCancelsAndCancelDiscards) {
    {
        auto sink = std::make_shared<GIFRecorder>(400, 300);
        RecordingSession::Config c = config(15);
        c.countdown = true;
        auto session = makeSession(c, sink);
        session->start();
        QTest::qWait(1200);
        ASSERT_TRUE(session->countdownWindow());
        session->stop();
        session->stop();
        session->cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ended; }, 30000));
        EXPECT_EQ(outcome.end.kind, RecordingSession::End::Kind::cancelled);
        EXPECT_FALSE(session->countdownWindow());
        EXPECT_FALSE(session->isCapturing());
        EXPECT_FALSE(QFile::exists(sink->url()));
    }
    outcome = {};
    {
        VideoWriter::Options options{400, 300, 30, VideoWriter::Codec::h264, false, false};
        auto sink = std::make_shared<VideoRecorder>(options);
        auto session = makeSession(config(30), sink);
        session->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session->isCapturing(); }, 30000));
        QTest::qWait(500);
        ASSERT_TRUE(session->bar());
        session->bar()->cancelButton()->setFocus();
        QTest::mouseClick(session->bar()->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.ended; }, 30000));
        EXPECT_EQ(outcome.end.kind, RecordingSession::End::Kind::cancelled);
        EXPECT_FALSE(QFile::exists(sink->url()));
    }
}

// The recording self-test through the real program: a clean home, the variables, and the report it writes.
TEST_F(RecordingDesktop, TheRecordingSelfTestReportsTheFile) {
    const Rect area = global(peerGeometry);
    struct Case {
        const char* kind;
        QStringList expected;  // line prefixes after "seconds: "
    } cases[] = {
        {"video", {"file: ", "bytes: ", "length: ", "size: 400x300", "codec: hvc1", "fps: ", "audioTracks: 0",
                   "playable: true"}},
        {"gif", {"file: ", "bytes: ", "frames: ", "length: ", "size: 400x300"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        QTemporaryDir home;
        const QString report = home.filePath("report.txt");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("PELVANE_TEST_RECORD", QString("%1:%2,%3,%4,%5:2").arg(c.kind).arg(area.minX()).arg(area.minY())
                                              .arg(area.width()).arg(area.height()));
        env.insert("PELVANE_TEST_RECORD_REPORT", report);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(test::binaryDir() + "/Sources/pelvane/pelvane");
        ASSERT_TRUE(program.waitForStarted(30000));
        const bool written = QTest::qWaitFor([&] { return QFile::exists(report); }, 120000);
        program.terminate();
        if (!program.waitForFinished(10000)) program.kill();
        ASSERT_TRUE(written) << program.readAllStandardError().toStdString();
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        ASSERT_EQ(lines.size(), c.expected.size() + 1) << lines.join('|').toStdString();
        EXPECT_TRUE(lines[0].startsWith("seconds: "));
        for (int i = 0; i < c.expected.size(); ++i) EXPECT_TRUE(lines[i + 1].startsWith(c.expected[i])) << lines[i + 1].toStdString();
        EXPECT_TRUE(QFile::exists(lines[1].mid(6))) << "the file is not where the report says";
        if (QString(c.kind) == "video") {
            // The rate the frames came at, a float in its shortest form, at most the 60 fps asked for.
            const double fps = lines[6].mid(5).toDouble();
            EXPECT_GT(fps, 1);
            EXPECT_LE(fps, 60.5);
            EXPECT_LE(lines[6].size(), 5 + 10) << lines[6].toStdString();
        }
    }
}

// Any record hotkey ends the recording that runs: the GIF one, as the default settings give it.
const char* const stopHotkey = "ctrl+alt+shift+5";

// Quitting the real program while it records, and 0.15 s after a stop by the hotkey, while the recording is
// finished, saved and copied: with Ctrl+Q in its editor window, by SIGTERM, and by the claim of a newer copy.
// A recording the quit stops ends as Stop ends it. Each lands whole in the save folder; no trim window opens for
// a program that quits, and since the clipboard goes with the program, the recording's last notice says where it
// was saved, not that it was copied. Then the program ends with status 0. The newer copy leaves the file to it.
TEST_F(RecordingDesktop, QuittingWhileRecordingSavesTheRecordingFirst) {
    const Rect area = global(peerGeometry);
    QTemporaryDir pictures;
    const QString png = pictures.filePath("shot.png");
    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(QColor(240, 240, 235));
    ASSERT_TRUE(image.save(png));
    const QString editorTitle = QString::fromUtf8("^pelvane — 640 × 360$");

    enum class Quit { ctrlQ, signal, newerCopy };
    // During the recording (which opens trim windows after it), or during the finish of one stopped by its
    // hotkey (which copies it).
    enum class When { recording, finish };
    const struct {
        const char* name;
        const char* kind;
        Quit quit;
        When when;
    } cases[] = {
        {"a GIF, Ctrl+Q in the editor", "gif", Quit::ctrlQ, When::recording},
        {"a GIF, SIGTERM", "gif", Quit::signal, When::recording},
        {"a GIF, a newer copy", "gif", Quit::newerCopy, When::recording},
        {"a video, Ctrl+Q in the editor", "video", Quit::ctrlQ, When::recording},
        {"a video, SIGTERM", "video", Quit::signal, When::recording},
        {"a video, a newer copy", "video", Quit::newerCopy, When::recording},
        {"a stopped GIF, Ctrl+Q in the editor", "gif", Quit::ctrlQ, When::finish},
        {"a stopped GIF, SIGTERM", "gif", Quit::signal, When::finish},
        {"a stopped GIF, a newer copy", "gif", Quit::newerCopy, When::finish},
        {"a stopped video, SIGTERM", "video", Quit::signal, When::finish},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool gif = QString(c.kind) == "gif";
        QTemporaryDir home;
        ASSERT_NO_FATAL_FAILURE(prepareHome(home));
        if (c.when == When::finish) {
            UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
            AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
            settings.setGifAfterRecording(RecordingAction::copy);
            settings.setVideoAfterRecording(RecordingAction::copy);
        }
        NoticeMonitor monitor;
        ASSERT_TRUE(monitor.listening);
        QElapsedTimer launched;
        launched.start();
        Program older(home, {{"PELVANE_TEST_RECORD", QString("%1:%2,%3,%4,%5:600").arg(c.kind).arg(area.minX())
                                                          .arg(area.minY()).arg(area.width()).arg(area.height())},
                             {"PELVANE_TEST_RECORD_REPORT", home.filePath("report.txt")},
                             {"PELVANE_OPEN_EDITOR", png}});
        ASSERT_TRUE(older.waitFor("recording started")) << older.log.constData();
        QElapsedTimer recording;
        recording.start();
        QString editor;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            editor = output("xdotool", {"search", "--onlyvisible", "--name", editorTitle}).section('\n', 0, 0);
            return !editor.isEmpty();
        }, 60000)) << "the editor never opened";
        QTest::qWait(std::max<int>(0, 3000 - int(recording.elapsed())));
        if (c.quit == Quit::ctrlQ) {
            ASSERT_TRUE(run("xdotool", {"windowactivate", "--sync", editor}));
        }

        const double stopped = double(recording.elapsed()) / 1000;
        if (c.when == When::finish) {
            test::xdotool({"key", stopHotkey});
            QTest::qWait(150);
        }
        std::optional<Program> newer;
        switch (c.quit) {
        case Quit::ctrlQ: test::xdotool({"key", "ctrl+q"}); break;
        case Quit::signal: ::kill(older.pid(), SIGTERM); break;
        case Quit::newerCopy: newer.emplace(home, QMap<QString, QString>{}); break;
        }
        ASSERT_TRUE(older.finished(120000)) << "the program kept running\n" << older.log.constData();
        const double ran = double(launched.elapsed()) / 1000;
        EXPECT_TRUE(older.endedByItsOwnExit());
        // The quit waited for the recording's own threads, which had ended: it did not leave them to a fast exit.
        EXPECT_FALSE(older.log.contains("still runs")) << older.log.constData();

        const QStringList saved = QDir(home.filePath("Shots")).entryList(QDir::Files);
        ASSERT_EQ(saved.size(), 1) << saved.join(", ").toStdString() << "\n" << older.log.constData();
        EXPECT_TRUE(saved.front().endsWith(gif ? ".gif" : ".mp4")) << saved.front().toStdString();
        const QString file = home.filePath("Shots/" + saved.front());
        // It decodes, and lasts as long as the recording ran: from its start, seen a moment late in the log,
        // to the stop, which comes after the quit was asked for and before the program's end.
        const double seconds = recordedSeconds(file);
        EXPECT_GE(seconds, stopped - 0.5);
        EXPECT_LE(seconds, ran);
        for (const char* folder : {"data/pelvane/Recordings", "data/pelvane/Recordings/GIF"})
            EXPECT_TRUE(QDir(home.filePath(folder)).entryList({"*.gif", "*.mp4"}, QDir::Files).isEmpty()) << folder;
        if (c.when == When::recording) {
            EXPECT_TRUE(older.log.contains("recording is finished and saved first")) << older.log.constData();
        }

        // The recording's last notice, once the bus has passed it on.
        const QString label = gif ? "GIF \u00b7 " : "video \u00b7 ";
        QString notices;
        const auto last = [&] {
            std::optional<NoticeMonitor::Notice> found;
            notices.clear();
            for (const NoticeMonitor::Notice& notice : monitor.notices()) {
                notices += notice.title + " | " + notice.body + "\n";
                if (notice.title.startsWith("Saved " + label) || notice.title.startsWith("Copied " + label)) found = notice;
            }
            return found;
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return last() && last()->body == file; }, 30000)) << notices.toStdString();
        const std::optional<NoticeMonitor::Notice> notice = last();
        ASSERT_TRUE(notice) << notices.toStdString();
        EXPECT_TRUE(notice->title.startsWith("Saved " + label)) << notices.toStdString();
        if (!newer) continue;
        ASSERT_TRUE(newer->waitFor("status item created")) << newer->log.constData();
        EXPECT_FALSE(newer->read().contains("recovered")) << newer->log.constData();
        ::kill(newer->pid(), SIGTERM);
        EXPECT_TRUE(newer->finished(60000));
        EXPECT_TRUE(newer->endedByItsOwnExit());
    }
}

// Quitting right after a video recording, while the shown history decodes the new video's first picture and its
// trim window opens: the decoding and the player end before the program does, which ends with status 0. The
// quit comes at a few moments after the decoding began, to meet it at different points. The recording is
// stopped once its stream runs, however long that takes to start, so there is a file to decode.
TEST_F(RecordingDesktop, QuittingWhileANewRecordingIsPreviewedEndsCleanly) {
    const Rect area = global(peerGeometry);
    for (const int delay : {0, 40, 150, 400}) {
        SCOPED_TRACE(delay);
        QTemporaryDir home;
        ASSERT_NO_FATAL_FAILURE(prepareHome(home));
        const QString report = home.filePath("report.txt");
        Program program(home, {{"PELVANE_TEST_RECORD", QString("video:%1,%2,%3,%4:600").arg(area.minX()).arg(area.minY())
                                                            .arg(area.width()).arg(area.height())},
                               {"PELVANE_TEST_RECORD_REPORT", report},
                               {"PELVANE_SHOW_HISTORY", "1"},
                               {"QT_LOGGING_RULES", "pelvane.*.info=true;pelvane.Thumbnails.debug=true"}});
        ASSERT_TRUE(program.waitFor("recording started")) << program.log.constData();
        QTest::qWait(1000);
        test::xdotool({"key", stopHotkey});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(report); }, 120000)) << program.read().constData();
        QFile reported(report);
        ASSERT_TRUE(reported.open(QIODevice::ReadOnly));
        const QString file = QString::fromUtf8(reported.readAll()).section('\n', 1, 1).mid(6);
        ASSERT_TRUE(QFileInfo(file).isFile()) << "no recording: " << file.toStdString();
        ASSERT_TRUE(program.waitFor("decoding the preview of " + file.toUtf8())) << program.log.constData();
        QTest::qWait(delay);
        ::kill(program.pid(), SIGTERM);
        ASSERT_TRUE(program.finished(60000)) << "the program kept running\n" << program.log.constData();
        EXPECT_TRUE(program.endedByItsOwnExit());
        EXPECT_TRUE(program.log.contains("pelvane quit")) << program.log.constData();
        EXPECT_FALSE(program.log.contains("still runs")) << program.log.constData();
    }
}

// A GIF recording of the real program killed mid-way: while it records, its file is private. The next start
// closes it after its last whole frame and moves it into the save folder; a GIF killed before its first frame
// goes, and so does the upload keys' temporary of a save cut off the same way.
TEST_F(RecordingDesktop, AKilledGIFRecordingIsPrivateAndRecoveredAtTheNextStart) {
    const Rect area = global(peerGeometry);
    QTemporaryDir home;
    ASSERT_NO_FATAL_FAILURE(prepareHome(home));
    ASSERT_TRUE(QDir().mkpath(home.filePath("tmp")));
    const QString support = home.filePath("data/pelvane");
    const QString folder = support + "/Recordings/GIF";
    const auto recordings = [&] { return QDir(folder).entryList({"*.gif"}, QDir::Files); };
    const auto mode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };

    QString file;
    QByteArray killed;
    {
        Program recorder(home, {{"TMPDIR", home.filePath("tmp")},
                                {"PELVANE_TEST_RECORD", QString("gif:%1,%2,%3,%4:600").arg(area.minX()).arg(area.minY())
                                                            .arg(area.width()).arg(area.height())},
                                {"PELVANE_TEST_RECORD_REPORT", home.filePath("report.txt")}});
        // Frames reach the file while the recording runs.
        const bool started = QTest::qWaitFor(
            [&] { return recordings().size() == 1 && QFileInfo(folder + "/" + recordings().first()).size() > 4096; }, 120000);
        file = started ? folder + "/" + recordings().first() : QString();
        if (started) {
            EXPECT_EQ(mode(file), 0600);
            for (const QString& f : {folder, support + "/Recordings", support}) EXPECT_EQ(mode(f), 0700) << f.toStdString();
            EXPECT_TRUE(QDir(home.filePath("tmp")).entryList({"pelvane-*"}).isEmpty());
        }
        recorder.process.kill();
        recorder.finished(30000);
        ASSERT_TRUE(started) << recorder.read().constData();
    }
    QFile left(file);
    ASSERT_TRUE(left.open(QIODevice::ReadOnly));
    killed = left.readAll();
    left.close();

    // A save of the upload keys cut off the same way, a GIF recording killed at once, and a GIF an earlier run
    // kept because it couldn't be saved.
    const auto plant = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    };
    plant(support + "/cloud-credentials.json.Xy12Ab", R"({"accessKeyID":"id","secretAccessKey":"secret"})");
    const QString kept = support + "/Recordings/pelvane-recording-KEPT.gif";
    plant(kept, "GIF89a");
    plant(folder + "/pelvane-recording-EMPTY.gif", {});  // killed before its header was written

    Program next(home, {{"TMPDIR", home.filePath("tmp")}});
    const auto saved = [&] { return QDir(home.filePath("Shots")).entryList({"*.gif"}, QDir::Files); };
    const bool recovered = QTest::qWaitFor([&] {
        return saved().size() == 1 && !QFile::exists(support + "/cloud-credentials.json.Xy12Ab");
    }, 60000);
    EXPECT_TRUE(next.waitFor("recovered the GIF recording")) << next.log.constData();
    ::kill(next.pid(), SIGTERM);
    next.finished(30000);
    ASSERT_TRUE(recovered) << next.log.constData();
    EXPECT_TRUE(recordings().isEmpty());
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_TRUE(next.log.contains("removed the unfinished GIF recording pelvane-recording-EMPTY.gif: it holds no whole "
                                  "frame")) << next.log.constData();

    // Every whole frame the killed recording wrote, then the trailer.
    QFile gif(home.filePath("Shots/" + saved().front()));
    ASSERT_TRUE(gif.open(QIODevice::ReadOnly));
    const QByteArray bytes = gif.readAll();
    ASSERT_GT(bytes.size(), 1);
    EXPECT_EQ(bytes.back(), char(0x3B));
    EXPECT_TRUE(killed.startsWith(bytes.left(bytes.size() - 1)));
    const test::DecodedGif decoded = test::decodeWithGiflib(QFile::encodeName(gif.fileName()).toStdString());
    EXPECT_GE(decoded.canvases.size(), 1u);
    EXPECT_EQ(QSize(decoded.width, decoded.height), peerGeometry.size());
}

// Where a window that changes once a second goes, beside the animated one.
const QRect clockGeometry(700, 200, 600, 400);

// A home whose settings record videos as H.264 when `h264`.
void prepareHome(const QTemporaryDir& home, bool h264) {
    prepareHome(home);
    UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
    AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
    settings.setVideoCompatible(h264);
}

// The next start in `home` recovers the one recording an earlier run left: how long the recovered file lasts.
double recoveredSeconds(const QTemporaryDir& home) {
    Program next(home, {});
    const bool recovered = next.waitFor("recovered the recording");
    ::kill(next.pid(), SIGTERM);
    next.finished(60000);
    EXPECT_TRUE(recovered) << next.log.constData();
    const QStringList saved = QDir(home.filePath("Shots")).entryList(QDir::Files);
    EXPECT_EQ(saved.size(), 1) << saved.join(", ").toStdString();
    return saved.size() == 1 ? recordedSeconds(home.filePath("Shots/" + saved.front())) : 0;
}

// How far the whole part of the one recording in progress in `home` reaches: a video's whole fragments'
// pictures, a GIF's whole frames' delays, in seconds; 0 while it can't be told.
double inProgressSeconds(const QTemporaryDir& home, bool gif) {
    const QString folder = home.filePath(gif ? "data/pelvane/Recordings/GIF" : "data/pelvane/Recordings");
    const QStringList files = QDir(folder).entryList({gif ? "*.gif" : "*.mp4"}, QDir::Files);
    if (files.size() != 1) return 0;
    const QString path = folder + "/" + files.front();
    if (!gif) return test::wholeSeconds(QFile::encodeName(path).toStdString(), true);
    // A copy closed after what was written; a frame cut off inside leaves it undecodable, until the next look.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    QTemporaryDir temp;
    QFile copy(temp.filePath("copy.gif"));
    if (!copy.open(QIODevice::WriteOnly) || copy.write(file.readAll() + char(0x3B)) < 0) return 0;
    copy.close();
    const test::DecodedGif decoded = test::decodeWithGiflib(QFile::encodeName(copy.fileName()).toStdString());
    double seconds = 0;
    for (int delay : decoded.delays) seconds += delay / 100.0;
    return decoded.canvases.empty() ? 0 : seconds;
}

// The real program killed while it records an area that changes once a second, early and late: the next start
// recovers all but the last two seconds at most, as a video in either codec and as a GIF. What was recorded is
// counted from the log's word that the recording started, which comes after its first frame, to the kill. The
// kill comes once the file holds that much, however long a busy machine takes to write it: how far the file
// trails the screen is the video writing benchmark's to tell.
TEST_F(RecordingDesktop, AKilledRecordingIsRecoveredUpToTwoSecondsBeforeTheKill) {
    AnimationPeer clock(clockGeometry, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.ready(); }, 60000)) << "the clock never showed";
    const Rect area = global(clockGeometry);
    const struct {
        const char* name;
        const char* kind;
        bool h264;
        int seconds;
    } cases[] = {
        {"HEVC, 8 s", "video", false, 8}, {"H.264, 8 s", "video", true, 8}, {"GIF, 8 s", "gif", false, 8},
        {"HEVC, 20 s", "video", false, 20}, {"H.264, 20 s", "video", true, 20}, {"GIF, 20 s", "gif", false, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_NO_FATAL_FAILURE(prepareHome(home, c.h264));
        double recorded = 0;
        {
            Program recorder(home, {{"PELVANE_TEST_RECORD", QString("%1:%2,%3,%4,%5:600").arg(c.kind).arg(area.minX())
                                                                 .arg(area.minY()).arg(area.width()).arg(area.height())},
                                    {"PELVANE_TEST_RECORD_REPORT", home.filePath("report.txt")}});
            ASSERT_TRUE(recorder.waitFor("recording started")) << recorder.log.constData();
            QElapsedTimer since;
            since.start();
            QTest::qWait(c.seconds * 1000);
            recorded = double(since.elapsed()) / 1000;
            const bool gif = QString(c.kind) == "gif";
            const bool caughtUp = QTest::qWaitFor([&] {
                recorder.read();
                return inProgressSeconds(home, gif) >= recorded - 2;
            }, 60000);
            recorder.process.kill();
            ASSERT_TRUE(recorder.finished(30000));
            ASSERT_TRUE(caughtUp) << "the file never held all but the last two seconds\n" << recorder.log.constData();
        }
        EXPECT_GE(recoveredSeconds(home), recorded - 2);
    }
}

// The display going away during a recording, as at the end of a session: the program ends with status 0, and its
// recording, of a still screen here, waits whole up to that moment for the next start.
TEST_F(RecordingDesktop, ARecordingWhoseDisplayGoesIsKeptForTheNextStart) {
    for (const char* kind : {"video", "gif"}) {
        SCOPED_TRACE(kind);
        QProcess xvfb;
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        for (int i = 0; i < 200 && !xvfb.canReadLine(); ++i) xvfb.waitForReadyRead(100);
        const QByteArray number = xvfb.readLine().trimmed();
        ASSERT_FALSE(number.isEmpty()) << "Xvfb did not start";
        QTemporaryDir home;
        ASSERT_NO_FATAL_FAILURE(prepareHome(home));
        double recorded = 0;
        {
            Program recorder(home, {{"DISPLAY", ":" + QString::fromLatin1(number)},
                                    {"PELVANE_TEST_RECORD", QString("%1:100,100,600,400:600").arg(kind)},
                                    {"PELVANE_TEST_RECORD_REPORT", home.filePath("report.txt")}});
            ASSERT_TRUE(recorder.waitFor("recording started")) << recorder.log.constData();
            QElapsedTimer since;
            since.start();
            QTest::qWait(5000);
            recorded = double(since.elapsed()) / 1000;
            xvfb.kill();
            xvfb.waitForFinished(10000);
            ASSERT_TRUE(recorder.finished(60000)) << "the program kept running";
            EXPECT_TRUE(recorder.endedByItsOwnExit());
            EXPECT_TRUE(recorder.log.contains("the recording is whole")) << recorder.log.constData();
        }
        EXPECT_GE(recoveredSeconds(home), recorded - 0.5);
    }
}

// Whether the process runs (a process that ended is no longer one, even before its parent has reaped it).
bool running(pid_t pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

// The processes `parent` started to read movies for it.
std::vector<pid_t> movieReadings(pid_t parent) {
    std::vector<pid_t> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number) continue;
        QFile stat("/proc/" + entry + "/stat"), environment("/proc/" + entry + "/environ");
        if (!stat.open(QIODevice::ReadOnly) || !environment.open(QIODevice::ReadOnly)) continue;
        // The parent's pid is the second field after the name, which closes with the line's last ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == parent && environment.readAll().contains("PELVANE_READ_MOVIE="))
            found.push_back(pid);
    }
    return found;
}

// A recording of 20 s in HEVC with sound left by a crash, its first track header's type damaged, written in the
// in-progress folder of `home`; its bytes are in `bytes`. FFmpeg parses it for many seconds between the moments it
// asks whether to stop.
void writeHostileLeftover(const QTemporaryDir& home, std::string& path, std::string& bytes) {
    ASSERT_NO_FATAL_FAILURE(prepareHome(home));
    const QString folder = home.filePath("data/pelvane/Recordings");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString leftover = folder + "/pelvane-recording-TKHD.mp4";
    path = QFile::encodeName(leftover).toStdString();
    test::StillRecording still;
    for (int i = 0; i < 600; ++i) still.pictures.push_back({i / 30.0, i});
    still.end = 20;
    still.tone = true;
    ASSERT_TRUE(test::writeStillRecording(path, still));
    bytes = test::fileBytes(path);
    const std::vector<test::BoxSpan> boxes = test::wholeBoxes(bytes);
    ASSERT_EQ(boxes.back().type, "mfra");
    bytes.resize(boxes.back().start);
    bytes[bytes.find("tkhd") + 3] ^= 1;
    QFile out(leftover);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
}

// A quit while it is read ends at once by the program's own exit, ends the reading and leaves the recording where it
// was, byte for byte; the next start keeps it as it is, without a length, whether FFmpeg's reading ends in time or
// not.
TEST(RecordingRecovery, AQuitNeverWaitsForTheReadingOfAHostileLeftover) {
    if (!qEnvironmentVariableIsSet("DISPLAY")) GTEST_SKIP() << "needs the test desktop";
    QTemporaryDir home;
    std::string path, bytes;
    ASSERT_NO_FATAL_FAILURE(writeHostileLeftover(home, path, bytes));

    {
        Program first(home, {});
        QElapsedTimer launched;
        launched.start();
        // Once its reading runs, or a few seconds after the start, while it is read whichever way it is.
        (void)QTest::qWaitFor([&] { return !movieReadings(first.pid()).empty(); }, 5000);
        const std::vector<pid_t> readings = movieReadings(first.pid());
        const qint64 after = launched.elapsed();
        QElapsedTimer quit;
        quit.start();
        ::kill(first.pid(), SIGTERM);
        ASSERT_TRUE(first.finished(60000)) << first.log.constData();
        std::printf("the quit %lld ms after the start took %lld ms\n", (long long)after, (long long)quit.elapsed());
        EXPECT_TRUE(first.endedByItsOwnExit());
        EXPECT_FALSE(first.log.contains("still runs")) << first.log.constData();
        EXPECT_FALSE(first.log.contains("recovered the recording")) << first.log.constData();
        // Whatever reads for the program ends with it.
        for (const pid_t reading : readings)
            EXPECT_TRUE(QTest::qWaitFor([&] { return !running(reading); }, 10000)) << "a reading still runs";
    }
    EXPECT_TRUE(test::fileBytes(path) == bytes) << "the leftover changed or went";
    EXPECT_TRUE(QDir(home.filePath("Shots")).entryList(QDir::Files).isEmpty());

    Program next(home, {});
    QElapsedTimer launched;
    launched.start();
    EXPECT_TRUE(next.waitFor("recovered the recording")) << next.log.constData();
    std::printf("the next start recovered it in %lld ms\n", (long long)launched.elapsed());
    EXPECT_TRUE(next.log.contains("of no length that can be told")) << next.log.constData();
    const QStringList saved = QDir(home.filePath("Shots")).entryList(QDir::Files);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(test::fileBytes(QFile::encodeName(home.filePath("Shots/" + saved.front())).toStdString()) == bytes);
    ::kill(next.pid(), SIGTERM);
    ASSERT_TRUE(next.finished(60000));
    EXPECT_TRUE(next.endedByItsOwnExit());
}

// The program killed outright while FFmpeg parses that recording for it: the reading ends with it rather than
// parse on for a minute without anyone to tell, and the recording stays as it was.
TEST(RecordingRecovery, AKilledProgramLeavesNoReadingOfAHostileLeftoverBehind) {
    if (!qEnvironmentVariableIsSet("DISPLAY")) GTEST_SKIP() << "needs the test desktop";
    QTemporaryDir home;
    std::string path, bytes;
    ASSERT_NO_FATAL_FAILURE(writeHostileLeftover(home, path, bytes));
    Program program(home, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !movieReadings(program.pid()).empty(); }, 30000)) << program.log.constData();
    const std::vector<pid_t> readings = movieReadings(program.pid());
    // Well inside the reading, which takes many seconds.
    QTest::qWait(500);
    ::kill(program.pid(), SIGKILL);
    ASSERT_TRUE(program.finished(60000));
    for (const pid_t reading : readings)
        EXPECT_TRUE(QTest::qWaitFor([&] { return !running(reading); }, 5000)) << "a reading outlives the program";
    EXPECT_TRUE(test::fileBytes(path) == bytes) << "the leftover changed or went";
}

TEST_F(RecordingDesktop, TheAreaPickerHandsOverTheDraggedAreaAndEscapeCancels) {
    LiveAreaPicker picker;
    std::optional<std::pair<std::optional<Rect>, QScreen*>> result;
    const auto completion = [&](std::optional<Rect> rect, QScreen* on) { result.emplace(rect, on); };
    ASSERT_TRUE(run("xdotool", {"mousemove", "700", "700"}));
    QSignalSpy presented(&AppEvents::shared(), &AppEvents::overlayDidPresent);
    QSignalSpy dismissed(&AppEvents::shared(), &AppEvents::overlayDidDismiss);
    picker.pick("Drag over what to record as a video", completion);
    ASSERT_TRUE(picker.isPicking());
    EXPECT_EQ(presented.size(), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.window()));
    // A drag from the lower right to the upper left; a click without a drag is ignored first.
    ASSERT_TRUE(run("xdotool", {"mousemove", "700", "700", "click", "1"}));
    QTest::qWait(300);
    EXPECT_FALSE(result);
    ASSERT_TRUE(run("xdotool", {"mousemove", "500", "450", "mousedown", "1", "mousemove", "350", "380", "mousemove",
                                "300", "350", "mouseup", "1"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 30000));
    ASSERT_TRUE(result->first);
    EXPECT_EQ(*result->first, global(QRect(300, 350, 200, 100)));
    EXPECT_EQ(result->second, QGuiApplication::primaryScreen());
    EXPECT_FALSE(picker.isPicking());
    EXPECT_EQ(dismissed.size(), 1);

    result.reset();
    picker.pick("Drag over what to record as a GIF", completion);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.window()));
    emit AppEvents::shared().overlayEscape();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->first);
    EXPECT_EQ(result->second, nullptr);
}

// On the 2x monitor, from odd pixels or even ones and either way round: the size text and the border show the
// area handed over, the whole points that hold the pixels the pointer pressed and let go at.
TEST_F(RecordingDesktop, TheAreaPickerShowsTheAreaItHandsOverOnThe2xMonitor) {
    QScreen* doubled = nullptr;
    for (QScreen* s : QGuiApplication::screens())
        if (s->devicePixelRatio() == 2) doubled = s;
    ASSERT_TRUE(doubled && ScreenSpace::pixelGeometry(doubled).left() == 1920) << "needs the test desktop's 2x monitor";
    const struct {
        QPoint from, to;  // X pixels
    } cases[] = {{{2201, 301}, {2481, 601}}, {{2202, 302}, {2482, 602}}, {{2481, 601}, {2201, 301}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.x());
        LiveAreaPicker picker;
        std::optional<std::pair<std::optional<Rect>, QScreen*>> result;
        ASSERT_TRUE(run("xdotool", {"mousemove", QString::number(c.from.x()), QString::number(c.from.y())}));
        picker.pick("Drag over what to record as a video",
                    [&](std::optional<Rect> rect, QScreen* on) { result.emplace(rect, on); });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.window()));
        QTest::qWait(100);
        const QPoint mid = (c.from + c.to) / 2;
        ASSERT_TRUE(run("xdotool", {"mousedown", "1", "mousemove", QString::number(mid.x()), QString::number(mid.y()),
                                    "mousemove", QString::number(c.to.x()), QString::number(c.to.y())}));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return picker.dragged() && LiveAreaPicker::sizeText(*picker.dragged()) == "140 \u00d7 150"; }, 10000))
            << (picker.dragged() ? LiveAreaPicker::sizeText(*picker.dragged()).toStdString() : "no drag");
        const Rect shown = *picker.dragged();
        ASSERT_TRUE(run("xdotool", {"mouseup", "1"}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
        ASSERT_TRUE(result->first);
        EXPECT_EQ(*result->first, shown);
        EXPECT_EQ(result->second, doubled);
        const QPoint corner(std::min(c.from.x(), c.to.x()), std::min(c.from.y(), c.to.y()));
        EXPECT_EQ(*result->first, global(QRect(1920 + (corner.x() - 1920) / 2, corner.y() / 2, 140, 150)));
    }
}

TEST_F(RecordingDesktop, AStillAreaGivesNoFramesUntilThePointerMovesIntoIt) {
    // The bare root to the right of the peer's window: nothing draws there.
    const QRect still(1000, 600, 120, 90);
    ScreenStream::Options options;
    options.monitor = screen->name();
    options.source = QRectF(still);
    options.scale = screen->devicePixelRatio();
    options.output = still.size() * screen->devicePixelRatio();
    options.framesPerSecond = 30;
    options.showsCursor = true;
    std::mutex mutex;
    std::vector<ScreenStream::Frame> frames;
    ScreenStream stream(
        options,
        [&](ScreenStream::Frame&& frame) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
        },
        {});
    QString error;
    ASSERT_TRUE(stream.start(&error)) << error.toStdString();
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return frames.size();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() >= 1; }, 30000));
    QTest::qWait(700);
    EXPECT_EQ(count(), 1u) << "frames of a still area";
    const QPoint inside = still.topLeft() + QPoint(40, 30);
    ASSERT_TRUE(run("xdotool", {"mousemove", QString::number(inside.x()), QString::number(inside.y())}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() >= 2; }, 30000));
    stream.stop();
    std::lock_guard lock(mutex);
    const ScreenStream::Frame& first = frames.front();
    const ScreenStream::Frame& moved = frames.back();
    ASSERT_EQ(moved.width, options.output.width());
    ASSERT_TRUE(moved.dirtyRects && !moved.dirtyRects->empty());
    // The pointer is drawn at its place, and only what it covers changed.
    const auto pixel = [](const ScreenStream::Frame& f, int x, int y) {
        const uint8_t* p = f.bytes.data() + size_t(y) * f.bytesPerRow + size_t(x) * 4;
        return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
    };
    int changed = 0;
    QRect changedArea;
    for (int y = 0; y < moved.height; ++y)
        for (int x = 0; x < moved.width; ++x)
            if (pixel(moved, x, y) != pixel(first, x, y)) {
                ++changed;
                changedArea |= QRect(x, y, 1, 1);
            }
    EXPECT_GT(changed, 10) << "no pointer in the frame";
    QRect dirty;
    for (const QRect& r : *moved.dirtyRects) dirty |= r;
    EXPECT_TRUE(dirty.contains(changedArea));
    EXPECT_EQ(pixel(moved, 0, 0)[3], 255);
    EXPECT_GT(moved.time, first.time);
    // Frames lie on the tick grid that begins at the stream's start, never before it.
    for (const ScreenStream::Frame& f : frames) {
        const double ticks = (f.time - stream.startTime()) * options.framesPerSecond;
        EXPECT_GE(ticks, -1e-6);
        EXPECT_NEAR(ticks, std::round(ticks), 1e-6);
    }
}

TEST_F(RecordingDesktop, AnAreaOnTheSecondDisplayIsRecordedAtItsScale) {
    QScreen* right = nullptr;
    for (QScreen* s : QGuiApplication::screens())
        if (s != QGuiApplication::primaryScreen()) right = s;
    if (!right) GTEST_SKIP() << "one display only";
    const Rect frame = ScreenSpace::current().display(right).frame;
    const Rect area(frame.minX() + 40, frame.maxY() - 140, 100, 80);
    for (const double scale : {1.0, right->devicePixelRatio()}) {
        SCOPED_TRACE(scale);
        outcome = {};
        const QSize size = RecordingSession::pixelSize(area, scale);
        auto sink = std::make_shared<GIFRecorder>(size.width(), size.height());
        RecordingSession::Config c = config(15);
        c.scale = scale;
        RecordingSession session(area, right, c, sink, [&](const RecordingSession::End& end) {
            outcome.ended = true;
            outcome.end = end;
        }, {[] { return std::make_unique<InjectedInterruptions>(); }, {}, {}});
        record(session, 1.0);
        ASSERT_EQ(outcome.end.kind, RecordingSession::End::Kind::finished);
        const test::DecodedGif gif = test::decodeWithGiflib(outcome.end.url.toStdString());
        EXPECT_EQ(QSize(gif.width, gif.height), QSize(int(100 * scale), int(80 * scale)));
        EXPECT_FALSE(gif.canvases.empty());
        QFile::remove(outcome.end.url);
    }
}

// Quitting the real program right after a recording ends, also one stopped before its first frame: nothing of
// the recording is left running, so the quit does not wait out its drain and end without exit handlers.
TEST_F(RecordingDesktop, QuittingRightAfterARecordingLeavesNothingOfItRunning) {
    const Rect area = global(peerGeometry);
    const struct {
        const char* kind;
        const char* seconds;
        RecordingAction action;
    } cases[] = {
        {"gif", "0", RecordingAction::copy},   {"video", "0", RecordingAction::save},
        {"gif", "1", RecordingAction::copy},   {"video", "1", RecordingAction::save},
        {"gif", "1", RecordingAction::trim},   {"video", "1", RecordingAction::trim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " stopped after " + c.seconds + " s");
        QTemporaryDir home;
        ASSERT_NO_FATAL_FAILURE(prepareHome(home));
        {
            UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
            AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
            settings.setGifAfterRecording(c.action);
            settings.setVideoAfterRecording(c.action);
        }
        const QString report = home.filePath("report.txt");
        Program program(home, {{"PELVANE_TEST_RECORD", QString("%1:%2,%3,%4,%5:%6").arg(c.kind).arg(area.minX())
                                                          .arg(area.minY()).arg(area.width()).arg(area.height())
                                                          .arg(c.seconds)},
                               {"PELVANE_TEST_RECORD_REPORT", report}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(report); }, 120000)) << program.read().constData();
        QTest::qWait(1000);
        ::kill(program.pid(), SIGTERM);
        ASSERT_TRUE(program.finished(60000)) << "the program kept running\n" << program.log.constData();
        EXPECT_TRUE(program.endedByItsOwnExit());
        EXPECT_FALSE(program.log.contains("still runs")) << program.log.constData();
    }
}

namespace {

// The tray icon's window, a child of the tray host's panel, with its centre in root pixels; nothing when the
// icon is not in the tray.
std::optional<QPoint> trayIconCentre() {
    const QString panel = output("xdotool", {"search", "--classname", "^panel$"}).section('\n', 0, 0);
    if (panel.isEmpty()) return std::nullopt;
    static const QRegularExpression icon(R"re("pelvane".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    for (const QString& line : output("xwininfo", {"-id", panel, "-tree"}).split('\n')) {
        const QRegularExpressionMatch m = icon.match(line);
        if (m.hasMatch())
            return QPoint(m.captured(3).toInt() + m.captured(1).toInt() / 2, m.captured(4).toInt() + m.captured(2).toInt() / 2);
    }
    return std::nullopt;
}

// The visible popup menus of a process: its override-redirect windows other than the tray icon, which Qt marks
// with the KDE override type.
int menusOf(pid_t pid) {
    int menus = 0;
    for (const QString& id : output("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts))
        if (output("xwininfo", {"-id", id}).contains("Override Redirect State: yes") &&
            !output("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).contains("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"))
            ++menus;
    return menus;
}

// The whole-screen video's hotkey, set by prepareSoundVideoHome; pressed while that video runs it stops it, as
// any record hotkey does.
const char* const soundVideoHotkey = "ctrl+alt+shift+7";

// A home whose whole-screen video, on its hotkey, records system sound and the microphone without a countdown
// and is saved.
void prepareSoundVideoHome(const QTemporaryDir& home) {
    ASSERT_NO_FATAL_FAILURE(prepareHome(home));
    UserDefaults defaults(home.filePath("config") + "/pelvane/settings.json");
    AppSettings settings(defaults, home.filePath("config") + "/autostart/pelvane.desktop");
    settings.setVideoAfterRecording(RecordingAction::save);
    settings.setVideoSystemAudio(true);
    settings.setVideoMicrophone(true);
    settings.setVideoCountdown(false);
    // The left display at 1× and H.264 at 30 fps: what is tested is the start, not the encoder.
    settings.setVideoRetina(false);
    settings.setVideoCompatible(true);
    settings.setVideoFrameRate(30);
    settings.setVideoShowsClicks(false);
    settings.setHotkeyVideoScreen(Hotkey{26, 0x1A0000});
}

}  // namespace

// A video of the whole screen with system sound and the microphone, without a countdown, started by its hotkey
// and stopped at once or a moment later, while its sound and screen captures start: by the hotkey, by a click
// on the tray icon, or by both at once. Each round ends with the program running and answering the next, and
// the recording cancelled or stopped before its first frame, with no file made, or saved whole; nothing else is
// reported as failed. After the rounds a recording of a second is saved with its sound, and the program quits
// by its own exit.
TEST_F(RecordingDesktop, AVideoWithSoundStoppedWhileItsCaptureStartsLeavesTheProgramRunning) {
    QTemporaryDir home;
    ASSERT_NO_FATAL_FAILURE(prepareSoundVideoHome(home));
    const QString hotkey = soundVideoHotkey;
    Program program(home, {});
    // The hotkey is grabbed after the tray icon is made: a press before that goes elsewhere.
    ASSERT_TRUE(program.waitFor("\u2192 Ctrl+Alt+Shift+7")) << program.log.constData();
    std::optional<QPoint> icon;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (icon = trayIconCentre()).has_value(); }, 60000)) << "no icon in the tray";
    const QDir shots(home.filePath("Shots"));
    const QDir inProgress(home.filePath("data/pelvane/Recordings"));
    const auto count = [&](const char* text) { return int(program.read().count(text)); };
    const auto ended = [&] {
        return count("recording was cancelled") + count("recording was saved") + count("recording failed");
    };
    // Waits until every recording begun has ended and nothing more happens for a second; closes the tray's menu
    // that a click after the end opened, and stops a recording that a hotkey after the end began.
    const auto settle = [&] {
        QElapsedTimer quiet;
        quiet.start();
        int seen = -1;
        for (QDeadlineTimer deadline(120000); !deadline.hasExpired();) {
            if (program.process.state() == QProcess::NotRunning) return false;
            const int begun = count("recording begins"), done = ended();
            if (begun * 1000 + done != seen) {
                seen = begun * 1000 + done;
                quiet.restart();
            }
            if (menusOf(program.pid()) > 0) {
                test::xdotool({"key", "Escape"});
                quiet.restart();
            }
            if (begun == done && quiet.elapsed() > 1000) return true;
            if (begun > done && quiet.elapsed() > 3000) {
                test::xdotool({"key", hotkey});
                quiet.restart();
            }
            QTest::qWait(100);
        }
        return false;
    };
    // Every file in the save folder decodes whole: each video packet gives a picture.
    const auto wholeFiles = [&](QStringList* names) {
        *names = shots.entryList({"*.mp4"}, QDir::Files);
        for (const QString& name : *names) {
            const test::Probe probe = test::probeMedia(QFile::encodeName(shots.filePath(name)).toStdString());
            const test::ProbedStream* video = probe.video();
            if (!probe.opened || !video || video->decodedFrames == 0 ||
                video->decodedFrames != int64_t(video->packetTimes.size()))
                return false;
        }
        return true;
    };

    enum class Stop { hotkey, tray, both };
    const char* const names[] = {"the hotkey", "the tray", "the hotkey and the tray"};
    const int delays[] = {0, 0, 10, 30, 60, 100, 150, 200, 300, 450, 700, 1000};
    int saved = 0, cancelled = 0, empty = 0;
    for (int round = 0; round < int(std::size(delays)) * 3 / 2; ++round) {
        const Stop stop = Stop(round % 3);
        const int delay = delays[round % std::size(delays)];
        SCOPED_TRACE(testing::Message() << "round " << round << ": stopped by " << names[int(stop)] << " after "
                                        << delay << " ms");
        const int savedBefore = count("recording was saved"), cancelledBefore = count("recording was cancelled");
        const int emptyBefore = count("Nothing was recorded.");
        // The pointer on the left display, whose screen is recorded, then the start and the stop in one go.
        QStringList keys{"mousemove", "400", "300", "key", hotkey, "sleep", QString::number(delay / 1000.0, 'f', 3)};
        if (stop != Stop::tray) keys << "key" << hotkey;
        if (stop != Stop::hotkey)
            keys << "mousemove" << QString::number(icon->x()) << QString::number(icon->y()) << "click" << "1";
        test::xdotool(keys);
        ASSERT_TRUE(settle()) << "the program is gone or never settled\n" << program.read().constData();
        // A stop after the capture started and before its first frame reached the sink leaves nothing to save,
        // which the writer reports; nothing else fails.
        EXPECT_EQ(count("recording failed"), count("recording failed: Nothing was recorded.")) << program.read().constData();
        EXPECT_EQ(count("couldn't start"), 0) << program.read().constData();
        saved += count("recording was saved") - savedBefore;
        cancelled += count("recording was cancelled") - cancelledBefore;
        empty += count("Nothing was recorded.") - emptyBefore;
        QStringList files;
        EXPECT_TRUE(wholeFiles(&files)) << files.join(", ").toStdString();
        EXPECT_EQ(files.size(), count("recording was saved")) << files.join(", ").toStdString();
        EXPECT_TRUE(inProgress.entryList({"*.mp4"}, QDir::Files).isEmpty()) << "a recording was left unfinished";
        if (HasFailure()) break;
    }
    std::printf("%d recordings cancelled, %d stopped before their first frame, %d saved\n", cancelled, empty, saved);
    EXPECT_GT(cancelled, 0);

    // The program answers: a recording of a second is saved with its sound.
    const int started = count("recording started"), savedBefore = count("recording was saved");
    test::xdotool({"mousemove", "400", "300", "key", hotkey});
    ASSERT_TRUE(QTest::qWaitFor([&] { return count("recording started") > started; }, 60000)) << program.read().constData();
    QTest::qWait(1000);
    test::xdotool({"key", hotkey});
    ASSERT_TRUE(settle()) << program.read().constData();
    ASSERT_EQ(count("recording was saved"), savedBefore + 1) << program.read().constData();
    QStringList files;
    EXPECT_TRUE(wholeFiles(&files)) << files.join(", ").toStdString();
    const QByteArray log = program.read();
    const QString last = QString::fromUtf8(log.mid(log.lastIndexOf("recording was saved as ") + 23).split('\n').front());
    const test::Probe probe = test::probeMedia(QFile::encodeName(last).toStdString());
    ASSERT_TRUE(probe.opened && probe.video()) << last.toStdString();
    EXPECT_GE(probe.video()->duration, 0.8);
    EXPECT_EQ(probe.audio().size(), 2u) << "system sound and microphone";

    ::kill(program.pid(), SIGTERM);
    ASSERT_TRUE(program.finished(60000)) << "the program kept running\n" << program.log.constData();
    EXPECT_TRUE(program.endedByItsOwnExit());
    EXPECT_FALSE(program.log.contains("Assertion")) << program.log.constData();
}

// Quitting (SIGTERM) at once or a moment after a video with system sound and the microphone is started by its
// hotkey, while its captures start: the program ends by its own exit with status 0, and the recording is either
// saved whole, as a quit saves a running recording first, or was never made.
TEST_F(RecordingDesktop, QuittingWhileAVideoWithSoundStartsEndsCleanly) {
    for (const int delay : {0, 0, 10, 30, 60, 100, 150, 250, 400}) {
        SCOPED_TRACE(testing::Message() << "SIGTERM " << delay << " ms after the hotkey");
        QTemporaryDir home;
        ASSERT_NO_FATAL_FAILURE(prepareSoundVideoHome(home));
        Program program(home, {});
        ASSERT_TRUE(program.waitFor("\u2192 Ctrl+Alt+Shift+7")) << program.log.constData();
        test::xdotool({"mousemove", "400", "300", "key", soundVideoHotkey});
        ASSERT_TRUE(program.waitFor("recording begins")) << program.log.constData();
        QTest::qWait(delay);
        ::kill(program.pid(), SIGTERM);
        ASSERT_TRUE(program.finished(60000)) << "the program kept running\n" << program.log.constData();
        EXPECT_TRUE(program.endedByItsOwnExit());
        EXPECT_TRUE(program.log.contains("pelvane quit")) << program.log.constData();
        EXPECT_FALSE(program.log.contains("Assertion")) << program.log.constData();
        EXPECT_EQ(program.log.count("recording failed"), program.log.count("recording failed: Nothing was recorded."))
            << program.log.constData();
        const QStringList saved = QDir(home.filePath("Shots")).entryList({"*.mp4"}, QDir::Files);
        EXPECT_EQ(saved.size(), program.log.count("recording was saved")) << program.log.constData();
        for (const QString& name : saved) {
            const test::Probe probe = test::probeMedia(QFile::encodeName(home.filePath("Shots/" + name)).toStdString());
            ASSERT_TRUE(probe.opened && probe.video()) << name.toStdString();
            EXPECT_EQ(probe.video()->decodedFrames, int64_t(probe.video()->packetTimes.size())) << name.toStdString();
        }
        EXPECT_TRUE(QDir(home.filePath("data/pelvane/Recordings")).entryList({"*.mp4"}, QDir::Files).isEmpty())
            << program.log.constData();
        std::printf("quit %d ms after the hotkey: capture %s, %s\n", delay,
                    program.log.contains("recording started") ? "started" : "not started",
                    program.log.contains("recording was saved") ? "saved"
                    : program.log.contains("recording was cancelled") ? "cancelled" : "nothing recorded");
    }
}
