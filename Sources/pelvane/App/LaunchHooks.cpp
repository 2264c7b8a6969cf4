/*
 * Runs self-tests and opens windows on request, as environment variables ask, and leaves their
 * results as small text reports on disk. run() reads the variables, has the parse functions turn
 * their text into typed requests, and starts the matching test. Slow work goes to background
 * tasks, while continuations that touch windows or the coordinator return to the GUI thread.
 * Report files go through replaceFile. The functions at the end serve a separate set of variables,
 * which act only when they name the running version.
 */
#include "App/LaunchHooks.h"

#include "App/AppDelegate.h"
#include "Capture/GIF/GIFTrimWindow.h"
#include "Capture/GIF/VideoToGIF.h"
#include "Capture/Image/WindowCapture.h"
#include "Capture/Shared/Background.h"
#include "Models/CaptureKind.h"
#include "Capture/Shared/ImageEncoder.h"
#include "Capture/Recording/RecordingSession.h"
#include "Capture/Text/TextRecognizer.h"
#include "GIFEncoding/GIFReader.h"
#include "History/MediaProbe.h"
#include "Platform/ScreenSpace.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/MediaInfo.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "Models/AppError.h"
#include "Platform/BundleInfo.h"
#include "Platform/Log.h"
#include "Platform/NumberText.h"
#include "VideoWriting/MediaDuration.h"
#include "VideoWriting/VideoReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace pelvane::LaunchHooks {

namespace {

QStringList pieces(const QString& value, QChar separator) { return value.split(separator, Qt::SkipEmptyParts); }

std::optional<double> finiteNumber(const QString& text) {
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok || !std::isfinite(d)) return std::nullopt;
    return d;
}

// Writes a new file beside the target (0600, never through a link) and renames it over the target, so a
// reader sees the old file or the whole new one. A failure leaves the target as it was.
bool replaceFile(const QString& path, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(path);
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // mkostemp overwrites the six X characters in this buffer, so from then on it holds the real
    // name that rename and unlink need.
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of the bytes, so the loop goes on from what is done. An interrupted
    // call is tried again; any other error, or a write of zero bytes, ends the loop as a failure.
    // Empty input skips the loop and produces an empty file.
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (wrote > 0) done += wrote;
        else ok = wrote < 0 && errno == EINTR;
    }
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. An error reported by close counts as a failure too, which keeps a doubtful file from
    // replacing the target.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// Reports are written off the GUI thread; a failed write is ignored.
void writeReport(const QString& path, const QString& text) {
    // The text is converted before the task starts, and the task owns its copies of path and
    // bytes, so the caller's strings may go away at once.
    runInBackground([path, bytes = text.toUtf8()] { replaceFile(path, bytes); });
}

// "frames N, WxH, T.TT s" of a GIF: the first frame's size and the sum of the stored delays.
QString gifInfo(const QString& path) {
    const std::unique_ptr<GIFReader> reader = GIFReader::open(QFile::encodeName(path).toStdString());
    if (!reader) return QStringLiteral("unreadable");
    double total = 0;
    // Delays are stored in hundredths of a second and a frame without one adds nothing: 15 frames
    // of 7 hundredths give 1.05 s.
    for (int i = 0; i < reader->frameCount(); ++i) total += reader->frameInfo(i).delayHundredths.value_or(0) / 100.0;
    // The size comes from decoding the first frame. If that fails the size reads 0x0, while the
    // frame count and total time are still reported.
    const auto first = reader->frame(0);
    return QString::asprintf("frames %d, %dx%d, %.2f s", reader->frameCount(), first ? first->width : 0,
                             first ? first->height : 0, total);
}

// The recording pipeline's cut, GIF and GIF-trim steps on a video, reported beside it.
void runPhase3Test(const QString& video) {
    runInBackground([video] {
        QStringList lines;
        // Writes the lines gathered so far. The early exits below go through it as well, so a run
        // that fails midway still leaves a report ending with its error.
        const auto finish = [&] { replaceFile(video + QStringLiteral(".phase3.txt"), lines.join('\n').toUtf8()); };
        QString gif;
        try {
            VideoToGIF::Job job;
            job.video = video;
            job.framesPerSecond = 15;
            gif = VideoToGIF::convertNow(job);
        } catch (const std::exception& error) {
            lines << QStringLiteral("error: ") + describe(error);
            return finish();
        }
        lines << QStringLiteral("makeGIF: ") + gifInfo(gif);

        const QString copy = QFileInfo(video).dir().filePath(QStringLiteral("phase3-cut.mp4"));
        // QFile::copy refuses to overwrite, so a cut left by an earlier run has to go first. The
        // cut is made on this copy, which keeps the source video as it was.
        QFile::remove(copy);
        if (QFile source(video); !source.copy(copy)) {
            lines << QStringLiteral("error: ") + source.errorString();
            return finish();
        }
        try {
            // The range is a start and a length: from 1.0 s for 1.5 s, which ends at 2.5 s as the
            // report line says.
            VideoTrimWindow::cutNow(copy, TimeRange{1.0, 1.5});
        } catch (const std::exception& error) {
            lines << QStringLiteral("error: ") + describe(error);
            return finish();
        }
        const bool playable = VideoReader::firstPicture(QFile::encodeName(copy).toStdString()).has_value();
        lines << QString::asprintf("cut 1–2.5 s: %.2f s, playable %s", mediaDuration(QFile::encodeName(copy).toStdString()),
                                   playable ? "true" : "false");

        const std::unique_ptr<GIFReader> reader = GIFReader::open(QFile::encodeName(gif).toStdString());
        if (!reader) return finish();
        try {
            // Frames 5 up to, not including, 15: the closed range 5…14.
            GIFTrimWindow::rewriteNow(gif, reader->delays(), 5, 14);
            // The rewrite keeps the path, so reading the same file again describes the trimmed
            // GIF: frames 5 to 14 are ten frames.
            lines << QStringLiteral("trim GIF to frames 5–15: ") + gifInfo(gif);
        } catch (const std::exception& error) {
            lines << QStringLiteral("error: ") + describe(error);
        }
        finish();
    });
}

QString ocrReport(double seconds, const TextRecognizer::Result& result) {
    return QStringLiteral("seconds: ") + shortestDecimal(seconds) + '\n' + QStringLiteral("text: ") +
           result.text.value_or(QStringLiteral("nil")) + '\n' + QStringLiteral("code: ") +
           result.code.value_or(QStringLiteral("nil")) + '\n';
}

// Text recognition of an image file, reported beside it; the file is read on the pool.
void runTextTest(const QString& path) {
    const QString report = path + QStringLiteral(".ocr.txt");
    runInBackground([path] { return MediaProbe::image(path); })
        .then(QCoreApplication::instance(), [report](const QImage& image) {
            // An image that cannot be read ends the test here, without a report.
            if (image.isNull()) return;
            // The clock starts after the file has been read, so only recognition is timed. It is
            // shared because the success and the failure continuation both need it after this
            // function has returned.
            auto started = std::make_shared<QElapsedTimer>();
            started->start();
            TextRecognizer::recognize(image)
                .then(QCoreApplication::instance(),
                      [report, started](const TextRecognizer::Result& result) {
                          const double seconds = static_cast<double>(started->nsecsElapsed()) / 1e9;
                          writeReport(report, ocrReport(seconds, result));
                      })
                .onFailed(QCoreApplication::instance(), [report, started](const std::exception&) {
                    // A failed recognition is reported like an empty one.
                    const double seconds = static_cast<double>(started->nsecsElapsed()) / 1e9;
                    writeReport(report, ocrReport(seconds, {}));
                });
        });
}

// A single-precision number in its shortest form, with a fractional part for whole numbers ("30.0").
QString shortestFloat(float value) {
    char buffer[64];
    // The float overload gives the shortest text that reads back as the same float, so 29.97f
    // stays "29.97" instead of showing the extra digits it has as a double. A whole 30 comes out
    // as "30" and gets ".0" below; exponent forms, infinities and NaN are left alone.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
    if (std::isfinite(value) && !text.contains('.') && !text.contains('e')) text += QStringLiteral(".0");
    return text;
}

// The lines about a recorded file; "file: none" without one.
QString recordingReport(RecordingTest::Kind kind, double seconds, const std::optional<QString>& file) {
    QStringList lines{QStringLiteral("seconds: ") + shortestDecimal(seconds)};
    // A file that no longer exists counts as 0 bytes.
    const auto size = [](const QString& path) {
        const QFileInfo info(path);
        return info.exists() ? info.size() : 0;
    };
    if (file && kind == RecordingTest::Kind::video) {
        const std::string path = QFile::encodeName(*file).toStdString();
        const MediaInfo info = readMediaInfo(path);
        lines << QStringLiteral("file: ") + *file << QStringLiteral("bytes: %1").arg(size(*file))
              << QStringLiteral("length: ") + shortestDecimal(mediaDuration(path))
              << QStringLiteral("size: %1x%2").arg(info.width).arg(info.height)
              << QStringLiteral("codec: ") + QString::fromStdString(info.codecTag)
              << QStringLiteral("fps: ") + shortestFloat(info.framesPerSecond)
              << QStringLiteral("audioTracks: %1").arg(info.audioTracks)
              << QStringLiteral("playable: ") + (info.playable ? QStringLiteral("true") : QStringLiteral("false"));
    } else if (file && kind == RecordingTest::Kind::gif) {
        if (auto reader = GIFReader::open(QFile::encodeName(*file).toStdString())) {
            double length = 0;
            for (int i = 0; i < reader->frameCount(); ++i)
                length += reader->frameInfo(i).delayHundredths.value_or(0) / 100.0;
            // The GIF's size is reported only if its first frame decodes; otherwise the size line
            // says 0x0 while the other lines stay. A GIF that cannot be opened at all is reported
            // like a missing file.
            const bool decodes = reader->frameCount() > 0 && reader->frame(0).has_value();
            lines << QStringLiteral("file: ") + *file << QStringLiteral("bytes: %1").arg(size(*file))
                  << QStringLiteral("frames: %1").arg(reader->frameCount())
                  << QStringLiteral("length: ") + shortestDecimal(length)
                  << QStringLiteral("size: %1x%2").arg(decodes ? reader->width() : 0).arg(decodes ? reader->height() : 0);
        } else {
            lines << QStringLiteral("file: none");
        }
    } else {
        lines << QStringLiteral("file: none");
    }
    return lines.join('\n');
}

// Records an area for a while with no countdown and reports the file.
void runRecordingTest(CaptureControl& coordinator, const RecordingTest& test, const QString& report) {
    QScreen* screen = nullptr;
    // The first screen in Qt's list that the area touches is taken, so an area across two screens
    // goes to the one listed earlier. An area on no screen records nothing and writes no report.
    for (QScreen* candidate : QGuiApplication::screens())
        if (ScreenSpace::current().display(candidate).frame.intersects(test.rect)) {
            screen = candidate;
            break;
        }
    if (!screen) return;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    auto done = [kind = test.kind, report, started](const std::optional<QString>& file) {
        // The time is taken before the background task is queued, so probing the file and writing
        // the report do not count. It runs from just before the start request until the
        // coordinator hands over its result.
        const double seconds = static_cast<double>(started->nsecsElapsed()) / 1e9;
        runInBackground([kind, seconds, file, report] { replaceFile(report, recordingReport(kind, seconds, file).toUtf8()); });
    };
    if (test.kind == RecordingTest::Kind::video) coordinator.startVideo(test.rect, screen, false, done);
    else coordinator.startGIF(test.rect, screen, false, done);
    // The timer takes an int of milliseconds, so long requests are capped: 3,000,000 s would be
    // 3e9 ms, beyond the int range, and becomes 2e9 ms, about 23 days. The coordinator is held by
    // reference and must still exist when the timer fires.
    QTimer::singleShot(int(std::min(test.seconds * 1000, 2e9)), QCoreApplication::instance(), [&coordinator] {
        // The recording is looked up when the time is up rather than kept from the start, since it
        // may have ended by then and there is nothing left to stop.
        if (ActiveRecording* recording = coordinator.recording()) recording->stop();
    });
}

// A window captured with the given options, written as a PNG with a report beside it.
void runWindowTest(CaptureControl& coordinator, const WindowTest& test, const QString& out) {
    WindowCapture::Options options;
    if (test.background) options.background = test.background->toQColor();
    options.padding = test.padding;
    options.shadow = test.shadow;
    // The capture waits for the next pass of the event loop, so run() finishes its remaining hooks
    // first. The request is captured by value because the caller's copies are gone by then.
    QTimer::singleShot(0, [&coordinator, test, options, out] {
        coordinator.testWindowCapture(test.windowID, options)
            .then(QCoreApplication::instance(),
                  [out](const WindowTestCapture& captured) {
                      // The alpha line holds the number of the image's QImage::Format, not an
                      // opacity.
                      const QString report = QStringLiteral("window: %1\nsize: %2x%3\nalpha: %4\n")
                                                 .arg(captured.windowID)
                                                 .arg(captured.image.width())
                                                 .arg(captured.image.height())
                                                 .arg(static_cast<int>(captured.image.format()));
                      // The image first, so a report on disk means its image is there too.
                      runInBackground([out, image = captured.image, report = report.toUtf8()] {
                          if (const std::optional<QByteArray> png = ImageEncoder::png(image)) replaceFile(out, *png);
                          replaceFile(out + QStringLiteral(".txt"), report);
                      });
                  })
            .onFailed(QCoreApplication::instance(), [out](const std::exception& error) {
                writeReport(out + QStringLiteral(".txt"), QStringLiteral("error: ") + describe(error) + '\n');
            });
    });
}

}  // namespace

// "video:0,0,800,600:3" splits into three parts and gives a video of the 800 by 600 area at the
// origin, for 3 seconds. An unknown kind gives nothing, and a duration of 0 is accepted.
std::optional<RecordingTest> parseRecordingTest(const QString& value) {
    const QStringList parts = pieces(value, ':');
    if (parts.size() != 3) return std::nullopt;
    std::vector<double> numbers;
    // Text that is not a finite number is left out here and caught by the count: "0,0,x,600"
    // leaves three numbers and is refused.
    for (const QString& piece : pieces(parts[1], ','))
        if (const auto n = finiteNumber(piece)) numbers.push_back(*n);
    if (numbers.size() != 4) return std::nullopt;
    RecordingTest test{};
    if (parts[0] == QLatin1String("gif")) test.kind = RecordingTest::Kind::gif;
    else if (parts[0] == QLatin1String("video")) test.kind = RecordingTest::Kind::video;
    else return std::nullopt;
    // A timer cannot run for a negative, infinite or NaN time.
    const auto seconds = finiteNumber(parts[2]);
    if (!seconds || *seconds < 0) return std::nullopt;
    test.rect = Rect(numbers[0], numbers[1], numbers[2], numbers[3]);
    test.seconds = *seconds;
    return test;
}

// Unlike the other parsers this one has no failure result: a field that cannot be used falls back
// to a default, and an unreadable window ID becomes 0.
WindowTest parseWindowTest(const QString& value) {
    QStringList fields = pieces(value, ':');
    // Four empty fields are appended so that indexes 0 to 3 exist however short the value is, even
    // when it is empty.
    fields << QString() << QString() << QString() << QString();
    WindowTest test;
    bool ok = false;
    const uint id = fields[0].toUInt(&ok, 10);
    test.windowID = ok ? id : 0;
    if (fields[1] == QLatin1String("transparent")) test.background = std::nullopt;
    else test.background = Rgb::fromHex(fields[1]).value_or(Rgb{1, 1, 1});
    // The padding becomes an image size: only finite, non-negative values are taken.
    const auto padding = finiteNumber(fields[2]);
    test.padding = padding && *padding >= 0 ? *padding : 48;
    // Only the exact text "0" turns the shadow off; a missing field or a word such as "false"
    // leaves it on.
    test.shadow = fields[3] != QLatin1String("0");
    return test;
}

std::optional<std::variant<NotifyError, NotifyClick>> parseNotify(const QString& value) {
    const QStringList parts = pieces(value, ':');
    // Empty pieces are dropped by the split, so "error:" has one piece and is refused, as is
    // "click:a:b" with three.
    if (parts.size() != 2) return std::nullopt;
    if (parts[0] == QLatin1String("error")) return NotifyError{parts[1]};
    if (parts[0] == QLatin1String("click")) return NotifyClick{parts[1]};
    return std::nullopt;
}

std::optional<AppError> sampleError(const QString& name) {
    if (name == QLatin1String("consent")) return AppError::consentRevoked();
    if (name == QLatin1String("upload")) return AppError::uploadFailed("HTTP 403: Access Denied");
    if (name == QLatin1String("folder")) return AppError::saveFolderUnavailable("/Volumes/USB/Shots");
    if (name == QLatin1String("io")) return AppError::fileIOFailed(SystemError("test", 1, "The disk is full."));
    return std::nullopt;
}

void run(AppDelegate& delegate) {
    static const Log log = appLog("AppDelegate");
    const auto present = [](const char* name) { return qEnvironmentVariableIsSet(name); };
    const auto value = [](const char* name) { return qEnvironmentVariable(name); };
    // The coordinator is dereferenced without a check, so the delegate must have built it before
    // the hooks run.
    CaptureControl& coordinator = *delegate.captureCoordinator();
    const AppNeighbours& neighbours = delegate.neighbours();

    if (present("PELVANE_OPEN_EDITOR")) {
        // Read on the pool; the window opens on this thread once there is an image.
        QPointer<AppDelegate> owner(&delegate);
        runInBackground([path = value("PELVANE_OPEN_EDITOR")] { return MediaProbe::image(path); })
            .then(&delegate, [owner](const QImage& image) {
                if (owner && !image.isNull()) owner->captureCoordinator()->openEditor(image, 2.0);
            });
    }
    if (present("PELVANE_TEST_OCR")) runTextTest(value("PELVANE_TEST_OCR"));
    if (present("PELVANE_TEST_RECORD") && present("PELVANE_TEST_RECORD_REPORT")) {
        if (const auto test = parseRecordingTest(value("PELVANE_TEST_RECORD")))
            runRecordingTest(coordinator, *test, value("PELVANE_TEST_RECORD_REPORT"));
    }
    if (present("PELVANE_TEST_PHASE3")) runPhase3Test(value("PELVANE_TEST_PHASE3"));
    // The GUI thread held from now on, as by a library call that never returns.
    if (present("PELVANE_TEST_HOLD_GUI_THREAD")) {
        // Blocking from a queued call lets the hooks below still run; the thread is held once the
        // event loop reaches this timer.
        QTimer::singleShot(0, [] {
            log.info("holding the GUI thread");
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
    }
    if (present("PELVANE_TEST_TRIM")) {
        const QString path = value("PELVANE_TEST_TRIM");
        // A suffix that names no known capture kind is opened as a video.
        coordinator.openTrim(path, captureKindOf(QFileInfo(path).suffix()).value_or(CaptureKind::video));
    }
    if (present("PELVANE_TEST_NOTIFY")) {
        if (const auto notify = parseNotify(value("PELVANE_TEST_NOTIFY"))) {
            if (const auto* click = std::get_if<NotifyClick>(&*notify)) {
                // The click goes straight to the notifier, past the filtering in
                // routeNotificationClick, with the page as its only entry.
                delegate.notices().perform({{"settings", click->page}}, std::nullopt);
            } else if (const auto error = sampleError(std::get<NotifyError>(*notify).name)) {
                delegate.notices().error(*error);
            }
        }
    }
    if (present("PELVANE_TEST_WINDOW") && present("PELVANE_TEST_WINDOW_OUT")) {
        runWindowTest(coordinator, parseWindowTest(value("PELVANE_TEST_WINDOW")), value("PELVANE_TEST_WINDOW_OUT"));
    }
    if (present("PELVANE_SHOW_REPORT")) {
        const QString report = value("PELVANE_SHOW_REPORT");
        // The 5 is the length of "sent:", so what follows the prefix is handed to the preview. Any
        // other value, even an empty one, opens the report window.
        if (report.startsWith(QLatin1String("sent:"))) neighbours.showReceiptPreview(report.mid(5));
        else neighbours.showReportWindow();
    }
    if (present("PELVANE_SHOW_SETTINGS")) {
        if (const auto tab = fromRaw<SettingsTab>(value("PELVANE_SHOW_SETTINGS"))) neighbours.showSettings(*tab);
    }
    if (present("PELVANE_SHOW_HISTORY")) neighbours.history->show();
}

namespace {

// What the variable, "<version>:<what>", asks of this version; empty when it names another.
QString testAsked(const char* variable) {
    const QString value = qEnvironmentVariable(variable);
    // The last colon divides the value, so the version part may itself contain colons while the
    // request may not. An unset variable has no colon and asks for nothing.
    const qsizetype colon = value.lastIndexOf(':');
    if (colon < 0 || value.left(colon) != BundleInfo::shortVersion()) return {};
    return value.mid(colon + 1);
}

QString afterClaimTest() { return testAsked("PELVANE_TEST_AFTER_CLAIM"); }

}  // namespace

void stopAt(const char* moment) {
    // SIGSTOP cannot be caught or ignored. Once the process is continued, raise returns and the
    // start goes on from here.
    if (testAsked("PELVANE_TEST_STOP_AT") == QLatin1String(moment)) std::raise(SIGSTOP);
}

void afterClaim() {
    stopAt("claimed");
    const QString what = afterClaimTest();
    if (what == QLatin1String("crash")) std::raise(SIGSEGV);
    if (what == QLatin1String("stop")) std::raise(SIGSTOP);
    // pause returns after a signal handler has run, so the loop is what keeps the process hanging.
    if (what == QLatin1String("hang"))
        for (;;) ::pause();
}

// True unless this very version is asked to stay unconfirmed, so a normal start, with the variable
// unset, confirms.
bool confirmsStart() { return afterClaimTest() != QLatin1String("unconfirmed"); }

QString fixed2(double value) {
    // snprintf never writes past the buffer: a number too long for it is cut to 63 characters.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return QString::fromLatin1(buffer);
}

}  // namespace pelvane::LaunchHooks
