/*
 * Carries a recording from the record command to its place in the save folder. A picked rectangle
 * becomes a session config and a file sink built from the settings; the session's End then leads
 * to saving, copying, trimming or keeping the file. Pickers, sessions and file saves answer
 * through callbacks and futures, so most steps run later and guard against this object being gone.
 * Three members tie this to quitting: recording_ is the live session, handling_ the work on the
 * last ended one, and savedForQuit_ the promise that settleQuit finishes once both are done.
 * Recordings left by an earlier run take a separate path that ends in the same save service.
 */
#include "Capture/RecordingCoordinator.h"

#include "Capture/GIF/GIFRecorder.h"
#include "Capture/GIF/GIFTrimWindow.h"
#include "Capture/GIF/VideoToGIF.h"
#include "Capture/Shared/Background.h"
#include "Capture/Shared/OutputService.h"
#include "Capture/Video/VideoRecorder.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "History/HistoryStore.h"
#include "Models/AppError.h"
#include "Models/AppEvents.h"
#include "Models/AppSettings.h"
#include "Platform/AppPaths.h"
#include "Platform/AudioCapture.h"
#include "Platform/FileClaim.h"
#include "Platform/NumberText.h"
#include "Platform/ScreenSpace.h"
#include "Platform/Shutdown.h"

#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelvane {

namespace {

// A notice's reason followed by a sentence of ours, with a full stop between them.
QString followedBy(const QString& reason, const QString& sentence) {
    QString text = reason.trimmed();
    // The empty check must come first, because back() on an empty string is not allowed. "Disk
    // full" becomes "Disk full." while a reason already ending in a stop, "!", "?" or an ellipsis
    // keeps its own mark.
    if (!text.isEmpty() && !QStringLiteral(".!?\u2026").contains(text.back())) text += u'.';
    return text.isEmpty() ? sentence : text + u' ' + sentence;
}

}  // namespace

// Members of Collaborators that arrive empty are filled in here, so the methods below call them
// without checking. Two are left as they come: recordingEnvironment goes to the session, which
// fills its own gaps, and quitLimit gets its default in saveBeforeQuit.
RecordingCoordinator::RecordingCoordinator(AppSettings& settings, OutputService& output, Shared shared,
                                           Collaborators collaborators, QObject* parent)
    : QObject(parent),
      settings_(settings),
      output_(output),
      log_(appLog("RecordingCoordinator")),
      shared_(std::move(shared)),
      collaborators_(std::move(collaborators)) {
    if (!collaborators_.leftovers) collaborators_.leftovers = &VideoRecorder::leftovers;
    if (!collaborators_.gifLeftovers) collaborators_.gifLeftovers = &GIFRecorder::leftovers;
    if (!collaborators_.videoSink)
        collaborators_.videoSink = [](const VideoWriter::Options& options) {
            return std::make_shared<VideoRecorder>(options);
        };
    if (!collaborators_.gifSink)
        collaborators_.gifSink = [](int width, int height) { return std::make_shared<GIFRecorder>(width, height); };
    if (!collaborators_.defaultSource) collaborators_.defaultSource = [] { return AudioCapture::defaultSource(); };
    if (!collaborators_.pickArea) {
        // The picker is created only if no replacement was passed in. The lambda holds a raw
        // pointer to it, so a copy of the lambda must not be called after this object, which owns
        // the picker, is gone.
        areaPicker_ = std::make_unique<LiveAreaPicker>();
        collaborators_.pickArea = [picker = areaPicker_.get()](const QString& hint,
                                                               LiveAreaPicker::Completion completion) {
            picker->pick(hint, std::move(completion));
        };
    }
    if (!collaborators_.progress)
        collaborators_.progress = [](const QString& title, const QString& body) {
            Notifier::shared().showProgress(title, body);
        };
    if (!collaborators_.convertToGIF) collaborators_.convertToGIF = &VideoToGIF::convert;
}

RecordingCoordinator::~RecordingCoordinator() = default;

void RecordingCoordinator::note(const QString& text) const { shared_.diary(text); }

// The format must hold exactly one %s, which takes the described error.
void RecordingCoordinator::reportFailure(const char* format, const std::exception& error) {
    log_.error(format, qPrintable(describe(error)));
    shared_.error(error);
}

void RecordingCoordinator::recordGIF(RecordingArea area, const QString& hint) {
    QPointer<RecordingCoordinator> self(this);
    pickRecordingArea(area, hint, [self](const Rect& rect, QScreen* screen) {
        // The empty countdown means the setting decides, and the empty callback means nobody waits
        // for the file. The guard covers a pick that is answered after this object was destroyed.
        if (self) self->startGIF(rect, screen, std::nullopt, {});
    });
}

void RecordingCoordinator::recordVideo(RecordingArea area, const QString& hint) {
    // The codec libraries load while the area is picked; the writer reports it if they can't.
    if (!recording_)
        QThreadPool::globalInstance()->start([] {
            // An exception must not leave a pool task, so it is dropped here. While a recording
            // runs this task isn't started at all, because the command will just stop that
            // recording.
            try {
                VideoWriter::loadCodecs();
            } catch (const std::exception&) {
            }
        });
    QPointer<RecordingCoordinator> self(this);
    pickRecordingArea(area, hint, [self](const Rect& rect, QScreen* screen) {
        if (self) self->startVideo(rect, screen, std::nullopt, {});
    });
}

// Calls `then` with the rectangle and its screen: directly for a whole screen, from the picker's
// callback for a window or an area. When nothing was chosen, or the command ended a running
// recording, `then` is not called, so callers can't rely on it for cleanup.
void RecordingCoordinator::pickRecordingArea(RecordingArea area, const QString& hint,
                                             std::function<void(const Rect&, QScreen*)> then) {
    // Any record command while a recording runs ends that recording instead.
    if (recording_) {
        recording_->stop();
        return;
    }
    // These checks come after the stop above, so a running recording can be ended whatever they
    // would answer.
    if (shared_.isCapturing()) return;
    if (!shared_.screenAccess()) {
        // The error is raised from the event loop, after this call has returned. With `this` as
        // the timer's context it is dropped if the object is destroyed first.
        QTimer::singleShot(0, this, [this] { shared_.error(AppError::consentRevoked()); });
        return;
    }
    QPointer<RecordingCoordinator> self(this);
    switch (area) {
    case RecordingArea::screen: {
        // The cursor's position is in Qt's coordinates and has to be converted before ScreenSpace
        // can look up the display under it.
        QScreen* screen = ScreenSpace::screenAt(ScreenSpace::current().fromQt(QPointF(QCursor::pos())));
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        then(ScreenSpace::current().display(screen).frame, screen);
        return;
    }
    case RecordingArea::window:
        // Paired with the endPicking in the callback, which runs before the target is looked at,
        // so a cancelled pick ends the picking state too.
        shared_.beginPicking();
        shared_.pickWindow([self, then](const std::optional<WindowPicker::Target>& target, uint64_t) {
            if (!self) return;
            self->shared_.endPicking();
            if (!target) return;
            QScreen* screen = ScreenSpace::screenAt(target->frame.center());
            if (!screen) screen = QGuiApplication::primaryScreen();
            if (!screen) return;
            // A session records one display, so the window is cut to the display that holds its
            // centre. On a display spanning x 0 to 1920, a window from 1500 to 2100 has its centre
            // at 1800 and is recorded from 1500 to 1920, 420 points wide.
            const Rect clipped = target->frame.intersection(ScreenSpace::current().display(screen).frame).integral();
            // A remainder under 16 points on either side ends the command silently: a 420 × 10
            // strip starts nothing and shows no notice.
            if (clipped.isNull() || clipped.width() < 16 || clipped.height() < 16) return;
            then(clipped, screen);
        });
        return;
    case RecordingArea::area:
        shared_.beginPicking();
        collaborators_.pickArea(hint, [self, then](std::optional<Rect> rect, QScreen* screen) {
            if (!self) return;
            self->shared_.endPicking();
            // A missing rectangle or a missing screen counts as a cancelled pick. Unlike a
            // window's frame, the rectangle is passed on as it came, without clipping or a minimum
            // size.
            if (rect && screen) then(*rect, screen);
        });
        return;
    }
}

// Gives the pixels recorded per point: the screen's scale with retina on, otherwise 1. The
// rectangle must have a width and height above zero, since the cap divides by them.
double RecordingCoordinator::recordingScale(const Rect& rect, double screenScale, bool retina, bool h264Cap) {
    double scale = retina ? screenScale : 1;
    // The smallest of the three wins, so both sides fit in 4096 × 2304 and the proportions stay.
    // For 2560 × 1440 points at scale 2, both limits give 1.6, hence 4096 × 2304 pixels. The cap
    // can also go below 1: an area 5120 points wide gets at most 0.8.
    if (h264Cap) scale = std::min({scale, 4096 / rect.width(), 2304 / rect.height()});
    return scale;
}

// A countdown passed in overrides the setting. `done` may be empty; otherwise it gets the saved
// path, or nullopt if no file was saved, including when the sink can't be made.
void RecordingCoordinator::startVideo(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) {
    const double screenScale = screen ? screen->devicePixelRatio() : 1;
    RecordingSession::Config config;
    config.framesPerSecond = settings_.videoFrameRate();
    config.scale = recordingScale(rect, screenScale, settings_.videoRetina(), settings_.videoCompatible());
    config.showsCursor = settings_.videoShowsCursor();
    config.maxSeconds = settings_.videoMaxMinutes() * 60;
    config.countdown = countdown.value_or(settings_.videoCountdown());
    config.systemAudio = settings_.videoSystemAudio();
    // A default source that is an output's monitor would record the system's sound as the microphone.
    QString noMicrophone;
    if (settings_.videoMicrophone()) {
        const AudioCapture::DefaultSource source = collaborators_.defaultSource();
        config.microphone = source == AudioCapture::DefaultSource::input;
        // Finding a real input rearms the notice. While the input stays missing it is told once;
        // after a recording that had a microphone, a later loss is told again.
        if (config.microphone) toldNoMicrophone_ = false;
        else noMicrophone = noMicrophoneReason(source);
    }
    config.showClicks = settings_.videoShowsClicks();
    // The sink is sized with the session's own function, so the file's dimensions follow the same
    // rounding to even numbers as the frames that are streamed into it.
    const QSize size = RecordingSession::pixelSize(rect, config.scale);
    VideoWriter::Options options;
    options.width = size.width();
    options.height = size.height();
    options.framesPerSecond = config.framesPerSecond;
    // The same setting that picks H.264 here also turned on the size cap in recordingScale above.
    // The two have to change together, or H.264 could be given frames larger than the cap allows.
    options.codec = settings_.videoCompatible() ? VideoWriter::Codec::h264 : VideoWriter::Codec::hevc;
    options.systemAudio = config.systemAudio;
    // Taken from the config and not from the setting: when the microphone is wanted but there is
    // no real input, the writer isn't told to expect its sound.
    options.microphone = config.microphone;
    std::shared_ptr<RecordingSink> sink;
    try {
        sink = collaborators_.videoSink(options);
    } catch (const std::exception& error) {
        reportFailure("video recording couldn't start: %s", error);
        // No session exists yet and recording_ is untouched, so answering the caller is all that
        // is left to do.
        if (done) done(std::nullopt);
        return;
    }
    startRecording(rect, screen, config, std::move(sink), CaptureKind::video, std::move(done), noMicrophone);
}

QString RecordingCoordinator::noMicrophoneReason(AudioCapture::DefaultSource source) {
    // Called for any source other than a real input. The monitor has its own text, and whatever
    // else comes in is reported as having no input.
    if (source == AudioCapture::DefaultSource::monitor)
        return QStringLiteral("The default sound input is the monitor of an output, not a microphone. Choose a "
                              "microphone as the default input to record it.");
    return QStringLiteral("There's no sound input to record the microphone from.");
}

// Follows startVideo with three differences: the audio switches keep their default of off, the
// size cap isn't applied, and the length limit is already in seconds where the video's is in
// minutes.
void RecordingCoordinator::startGIF(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) {
    const double screenScale = screen ? screen->devicePixelRatio() : 1;
    RecordingSession::Config config;
    config.framesPerSecond = settings_.gifFrameRate();
    config.scale = recordingScale(rect, screenScale, settings_.gifRetina(), false);
    config.showsCursor = settings_.gifShowsCursor();
    config.maxSeconds = settings_.gifMaxSeconds();
    config.countdown = countdown.value_or(settings_.gifCountdown());
    config.showClicks = settings_.gifShowsClicks();
    const QSize size = RecordingSession::pixelSize(rect, config.scale);
    std::shared_ptr<RecordingSink> sink;
    try {
        sink = collaborators_.gifSink(size.width(), size.height());
    } catch (const std::exception& error) {
        reportFailure("GIF recording couldn't start: %s", error);
        if (done) done(std::nullopt);
        return;
    }
    startRecording(rect, screen, config, std::move(sink), CaptureKind::gif, std::move(done));
}

// Creates the session, makes it the current one and starts it. Its completion clears recording_,
// hands the End to finishRecording and lets a waiting quit go on. noMicrophone holds the reason to
// tell the user, and is empty when the microphone wasn't wanted or is being recorded.
void RecordingCoordinator::startRecording(const Rect& rect, QScreen* screen, const RecordingSession::Config& config,
                                          std::shared_ptr<RecordingSink> sink, CaptureKind kind, RecordingDone done,
                                          QString noMicrophone) {
    QPointer<RecordingCoordinator> self(this);
    const QString file = sink->url();
    // The sink holds its file against another copy's start until the file has left the in-progress folder.
    auto* session = new RecordingSession(
        rect, screen, config, sink,
        [self, kind, done, noMicrophone, sink](const RecordingSession::End& end) {
            if (!self) return;
            // The session is still running its own code when it calls this, so it is deleted from
            // the event loop and not here. recording_ has to be null before settleQuit below,
            // which otherwise takes the session for a live one.
            if (self->recording_) self->recording_->deleteLater();
            self->recording_ = nullptr;
            emit AppEvents::shared().recordingChanged();
            // Read when the recording ends, so a setting changed while it ran already counts.
            const RecordingAction action =
                kind == CaptureKind::gif ? self->settings_.gifAfterRecording() : self->settings_.videoAfterRecording();
            // Told after the recording and its own notice, so it is not in the video, and only about a saved video.
            RecordingDone told = done;
            if (!noMicrophone.isEmpty() && !self->toldNoMicrophone_)
                told = [self, done, noMicrophone](const std::optional<QString>& file) {
                    if (done) done(file);
                    // Saving takes time, and another recording may have told the reason in
                    // between, so the flag is checked a second time. Without a saved file nothing
                    // is said and the flag stays clear for the next recording.
                    if (!self || !file || self->toldNoMicrophone_) return;
                    self->toldNoMicrophone_ = true;
                    self->shared_.post(QStringLiteral("No microphone in the video"), noMicrophone, 5,
                                       Notifier::Action::none());
                };
            self->handling_ = self->finishRecording(end, kind, action, told);
            const auto settled = [self, sink] {
                if (self) self->settleQuit();
            };
            // A cancelled future skips then(), so both outcomes are hooked up; otherwise a quit
            // could wait until its time limit. The continuation also carries the sink, which keeps
            // it alive until the file has been dealt with.
            self->handling_.then(self, settled).onCanceled(self, settled);
            // Settles the quit at once when the work is already complete, as after a cancelled
            // recording. In other cases this call changes nothing and the continuation above does
            // it.
            self->settleQuit();
        },
        collaborators_.recordingEnvironment);
    // Makes this object the owner, so a session still running when the coordinator is destroyed
    // goes with it.
    session->setParent(this);
    recording_ = session;
    // Set before start(), so that the session is already the current one whatever start() sets
    // off. The path stays after the session has ended, because the notice for a quit that ran out
    // of time takes its folder from it.
    recordingFile_ = file;
    emit AppEvents::shared().recordingChanged();
    note(kind == CaptureKind::gif ? QStringLiteral("Started a GIF recording") : QStringLiteral("Started a video recording"));
    log_.info("a %s recording begins", kind == CaptureKind::gif ? "GIF" : "video");
    session->start();
}

// Below a minute the length has one decimal, from there on it is minutes and seconds with the
// fraction cut off: 12.34 gives "12.3 s", 75.9 gives "1:15". Minutes are not folded into hours, so
// 3600 gives "60:00".
QString RecordingCoordinator::durationText(double seconds) {
    char duration[64];
    if (seconds < 60) {
        std::snprintf(duration, sizeof duration, "%.1f s", seconds);
    } else {
        // The upper bound keeps a huge or infinite length within what the integer can hold, as
        // converting a larger double is undefined.
        const auto whole = static_cast<int64_t>(std::trunc(std::min(seconds, 1e15)));
        std::snprintf(duration, sizeof duration, "%lld:%02lld", static_cast<long long>(whole / 60),
                      static_cast<long long>(whole % 60));
    }
    return QString::fromLatin1(duration);
}

// Builds the title and body of the notice. A copied video of 75 seconds is titled "Copied video ·
// 1:15 · " and its size. Any action other than copy reads as "Saved", which also serves when the
// clipboard refused the file.
std::pair<QString, QString> RecordingCoordinator::recordingNotice(CaptureKind kind, RecordingAction action,
                                                                  double seconds, int64_t bytes,
                                                                  const QString& fileName) {
    const QString label = kind == CaptureKind::gif ? QStringLiteral("GIF") : QStringLiteral("video");
    const QString title = (action == RecordingAction::copy ? QStringLiteral("Copied ") : QStringLiteral("Saved ")) + label +
                          QStringLiteral(" \u00b7 ") + durationText(seconds) + QStringLiteral(" \u00b7 ") +
                          byteCountText(bytes);
    // Above 20,000,000 bytes a GIF's notice gives the advice in place of the file name; a video of
    // that size still shows its name.
    const QString body = kind == CaptureKind::gif && bytes > 20'000'000
                             ? QStringLiteral("That's a large GIF: a smaller area or a lower frame rate makes it smaller.")
                             : fileName;
    return {title, body};
}

// The returned future finishes when the result has been dealt with, which can be later than the
// answer to `done`: it includes moving a kept GIF or showing the error. The caller stores it in
// handling_, and that is what a quit waits for.
QFuture<void> RecordingCoordinator::finishRecording(const RecordingSession::End& end, CaptureKind kind,
                                                   RecordingAction action, RecordingDone done) {
    note(QStringLiteral("Stopped the recording"));
    const char* label = kind == CaptureKind::gif ? "GIF" : "video";
    const auto tell = [done](const std::optional<QString>& file) {
        if (done) done(file);
    };
    switch (end.kind) {
    case RecordingSession::End::Kind::cancelled:
        log_.info("the %s recording was cancelled", label);
        tell(std::nullopt);
        return QtFuture::makeReadyFuture();
    case RecordingSession::End::Kind::failed:
        try {
            std::rethrow_exception(end.error);
        } catch (const std::exception& error) {
            log_.error("%s recording failed: %s", label, qPrintable(describe(error)));
            // QFileInfo gives a missing file the size 0, so a missing and an empty file both go on
            // to the plain error below. A file with content is kept, and its notice carries the
            // error as well.
            if (!end.url.isEmpty() && QFileInfo(end.url).size() > 0) {
                QFuture<void> kept = keepRecording(kind, end.url, Notifier::errorNotice(error));
                tell(std::nullopt);
                return kept;
            }
            // The error is shown after this handler has ended and the caught exception may be
            // gone, so a copy has to live on. clone() keeps the type of the program's own errors;
            // other exceptions are reduced to their what() text.
            const std::shared_ptr<const Error> copy =
                dynamic_cast<const Error*>(&error) ? static_cast<const Error&>(error).clone()
                                                   : std::make_shared<SystemError>(QStringLiteral("pelvane"), 1,
                                                                                  QString::fromLocal8Bit(error.what()));
            // Finished only after the error has been shown, so a quit in progress waits for that
            // as well.
            auto told = std::make_shared<QPromise<void>>();
            told->start();
            QTimer::singleShot(0, this, [this, copy, told] {
                shared_.error(*copy);
                told->finish();
            });
            tell(std::nullopt);
            return told->future();
        } catch (...) {
            // Something that isn't a std::exception has no text to show, so it is logged without a
            // notice.
            log_.error("%s recording failed", label);
        }
        // Reached only from the catch-all, since the handler above returns on both of its paths.
        tell(std::nullopt);
        return QtFuture::makeReadyFuture();
    case RecordingSession::End::Kind::finished: break;
    }
    const QString file = end.url;
    const double seconds = end.seconds;
    // A promise of its own, because the two outcomes finish at different moments: a successful
    // save once it is announced or its trim window is open, a failed one after the recording has
    // been kept.
    auto handled = std::make_shared<QPromise<void>>();
    handled->start();
    output_.saveFile(file, kind)
        .then(this,
              [this, kind, action, seconds, tell, handled, label](const QString& saved) {
                  log_.info("the %s recording was saved as %s", label, qPrintable(saved));
                  shared_.addFileToHistory(saved);
                  // A program that is quitting, also since the recording stopped, opens no trim window, and what
                  // it copies goes with it (nothing keeps the clipboard once it has gone): the file is only saved.
                  const RecordingAction chosen = quitting_ ? RecordingAction::save : action;
                  if (chosen == RecordingAction::trim) {
                      tell(saved);
                      openTrim(saved, kind);
                      // Counts as handled as soon as the window is open, so a quit doesn't wait
                      // for the trimming. This path posts no "Saved" notice.
                      handled->finish();
                      return;
                  }
                  RecordingAction done = chosen;
                  if (chosen == RecordingAction::copy) {
                      // Remembered so that saveBeforeQuit can announce the file again as saved if
                      // the clipboard still holds it when the program quits.
                      if (output_.copyFile(saved, kind)) copied_ = Copied{saved, kind, seconds};
                      // A clipboard that refused it: the notice says only where the file was saved.
                      else done = RecordingAction::save;
                  }
                  announce(kind, done, seconds, saved);
                  tell(saved);
                  handled->finish();
              })
        .onFailed(this, [this, kind, file, tell, handled](const std::exception& error) {
            log_.error("saving the recording failed: %s", qPrintable(describe(error)));
            // Keeping a GIF may mean a slow move, so the promise waits for it, while the caller
            // hears at once that nothing was saved.
            keepRecording(kind, file, Notifier::errorNotice(error)).then([handled] { handled->finish(); });
            tell(std::nullopt);
        });
    return handled->future();
}

void RecordingCoordinator::announce(CaptureKind kind, RecordingAction action, double seconds, const QString& saved) {
    const QFileInfo info(saved);
    // The size is read from the disk at this moment; a file that has vanished since is announced
    // with 0 bytes.
    auto [title, body] = recordingNotice(kind, action, seconds, info.exists() ? info.size() : 0, info.fileName());
    // No click reveals it once the program has gone: the notice says where it is.
    if (quitting_) body = QDir::toNativeSeparators(info.absoluteFilePath());
    shared_.post(title, body, 3, quitting_ ? Notifier::Action::none() : Notifier::Action::reveal(saved));
}

// What was recorded stays where the user can find it, and the error notice says where and reveals it. A video
// waits in the in-progress folder, which the next launch empties into the save folder. A GIF moves out of the
// folder whose leftovers the next launch sorts out, into the in-progress folder, where it is left alone.
QFuture<void> RecordingCoordinator::keepRecording(CaptureKind kind, const QString& file,
                                                 const Notifier::ErrorNotice& notice) {
    // A video stays where it is, so its future is finished from the start. A GIF's future finishes
    // after the move and its notice.
    if (kind != CaptureKind::gif) {
        const QString kept = QStringLiteral("The recording is kept in %1 and goes to your save folder when "
                                            "pelvane next starts.")
                                 .arg(QFileInfo(file).absolutePath());
        shared_.post(notice.title, followedBy(notice.body, kept), 5, Notifier::Action::reveal(file));
        return QtFuture::makeReadyFuture();
    }
    return keepGIF(file, notice.title, notice.body, 5);
}

QFuture<void> RecordingCoordinator::keepGIF(const QString& file, const QString& title, const QString& body, double duration) {
    // A copy across file systems takes time: it runs off the GUI thread.
    return runInBackground([file] {
        const QString folder = VideoRecorder::inProgressFolder();
        std::error_code error;
        // The result is the path where the GIF really ended up. If the folder can't be made or the
        // move fails, that is the old path, and the notice then names the old folder.
        if (!AppPaths::ensurePrivateFolder(folder)) return file;
        const QString name = QFileInfo(file).fileName();
        // The first attempt keeps the name and later ones put their number in front: "clip.gif",
        // then "2 clip.gif". In front it leaves the .gif ending alone, by which recoverFrom tells
        // the kinds apart.
        const QString kept = FileClaim::moveToFreeName(
            file, folder, [name](int attempt) { return attempt == 1 ? name : QStringLiteral("%1 %2").arg(attempt).arg(name); },
            error);
        return error ? file : kept;
    }).then(this, [this, title, body, duration](const QString& where) {
        const QString kept = QStringLiteral("The GIF is kept in %1.").arg(QFileInfo(where).absolutePath());
        shared_.post(title, followedBy(body, kept), duration, Notifier::Action::reveal(where));
    });
}

void RecordingCoordinator::openTrim(const QString& path, CaptureKind kind) {
    note(kind == CaptureKind::gif ? QStringLiteral("Opened the GIF trim window")
                                  : QStringLiteral("Opened the video trim window"));
    if (kind == CaptureKind::gif) {
        GIFTrimWindow::show(path, [] { HistoryStore::shared().refresh(); });
    } else if (kind == CaptureKind::video) {
        QPointer<RecordingCoordinator> self(this);
        auto* window = new VideoTrimWindow(
            path,
            [self](const QString& video, std::optional<TimeRange> range) {
                // The trim window can ask for a GIF after this object is gone; the request is then
                // ignored.
                if (self) self->makeGIF(video, range);
            },
            [] { HistoryStore::shared().refresh(); });
        window->present();
    }
}

// Converts a video, or a range of it, and saves the result as a separate GIF. Frame rate and
// retina are read before the conversion starts, so changing them meanwhile has no effect.
// handling_ isn't touched, so saveBeforeQuit doesn't wait for this work.
void RecordingCoordinator::makeGIF(const QString& videoPath, std::optional<TimeRange> range) {
    note(QStringLiteral("Made a GIF from a video"));
    collaborators_.progress(QStringLiteral("Making a GIF…"), QFileInfo(videoPath).fileName());
    const int64_t fps = settings_.gifFrameRate();
    const bool retina = settings_.gifRetina();
    // The finished GIF, once there is one: a GIF that can't be saved is kept, not left to the next start's sweep.
    auto made = std::make_shared<QString>();
    // The first step returns the future of the save. unwrap() flattens the two, so the notice
    // waits for the save and a failure of either step reaches the one handler at the end.
    collaborators_.convertToGIF(videoPath, range, fps, retina)
        .then(this,
              [this, made](const QString& gif) {
                  log_.info("converted a video into %s", qPrintable(gif));
                  *made = gif;
                  return output_.saveFile(gif, CaptureKind::gif);
              })
        .unwrap()
        .then(this,
              [this](const QString& saved) {
                  shared_.addFileToHistory(saved);
                  const QFileInfo info(saved);
                  shared_.post(QStringLiteral("Made a GIF · ") + byteCountText(info.size()), info.fileName(), 3,
                               Notifier::Action::reveal(saved));
              })
        .onFailed(this, [this, made](const std::exception& error) {
            // Stopped by the quit: no failure, nothing to tell.
            if (dynamic_cast<const Shutdown::Stopped*>(&error) || Shutdown::begun()) {
                log_.info("dropped the GIF being made: %s", error.what());
                return;
            }
            log_.error("making a GIF failed: %s", qPrintable(describe(error)));
            const QString title = QStringLiteral("Couldn't make a GIF");
            // A set path means the conversion succeeded and a later step failed. The file is
            // checked as well, because the failed step may already have moved it; without a file,
            // just the error is told.
            if (!made->isEmpty() && QFileInfo(*made).isFile()) {
                keepGIF(*made, title, describe(error), 4);
                return;
            }
            shared_.post(title, describe(error), 4, Notifier::Action::none());
        });
}

// Works in three steps: it lists the leftovers here, reads and repairs them in the background,
// then saves them from this thread through recoverFrom. Files that stay in place are logged, and
// they count in neither of the two notices.
void RecordingCoordinator::recoverRecordings() {
    // Before any recording of this run can start in the same folders.
    const GIFRecorder::Leftovers gifs = collaborators_.gifLeftovers();
    for (const QString& removed : gifs.removed)
        log_.info("removed %s, which an earlier run left unfinished", qPrintable(QFileInfo(removed).fileName()));
    const QStringList videos = collaborators_.leftovers();
    if (gifs.recordings.isEmpty() && videos.isEmpty()) return;
    // Finding what a file holds reads it: a GIF's whole frames all of it, a video the boxes of its fragments.
    struct Found {
        QList<Leftover> recovered;
        QStringList empty;
    };
    // Runs off the GUI thread, so it takes the lists by value, uses no member and gets its own log
    // in place of log_.
    runInBackground([gifFiles = gifs.recordings, videos] {
        Found found;
        // Held apart from found.recovered so that the GIFs, though read first, can be appended
        // after the videos.
        QList<Leftover> gifsRecovered;
        // The quit stops the recovery between files, and inside a video's reading: what is left waits for the
        // next start.
        for (const QString& file : gifFiles) {
            if (Shutdown::begun()) break;
            const QByteArray name = QFileInfo(file).fileName().toUtf8();
            const GIFRecorder::Recovery recovery = GIFRecorder::recover(file);
            // The count has three meanings: above zero the file is worth saving, zero means it
            // held no whole frame and is gone, and below zero it was left untouched.
            if (recovery.frames > 0) {
                appLog("RecordingCoordinator").info("recovered the GIF recording %s with %lld whole frames", name.constData(),
                                                    (long long)recovery.frames);
                gifsRecovered.append({file, recovery.seconds});
            } else if (recovery.frames == 0) {
                appLog("RecordingCoordinator").info("removed the unfinished GIF recording %s: it holds no whole frame",
                                                    name.constData());
                found.empty << file;
            } else {
                appLog("RecordingCoordinator").error("left the GIF recording %s as it is: it can't be read or another copy "
                                                     "writes it", name.constData());
            }
        }
        for (const QString& file : videos) {
            if (Shutdown::begun()) break;
            const QByteArray name = QFileInfo(file).fileName().toUtf8();
            const VideoRecorder::Recovery recovery = VideoRecorder::recover(file);
            switch (recovery.kind) {
            case VideoRecorder::Recovery::Kind::recovered:
                if (recovery.cut)
                    appLog("RecordingCoordinator").info("cut the unfinished recording %s after its last whole fragment",
                                                        name.constData());
                found.recovered.append({file, recovery.seconds});
                break;
            case VideoRecorder::Recovery::Kind::removed:
                appLog("RecordingCoordinator").info("removed the unfinished recording %s: it holds no whole picture",
                                                    name.constData());
                found.empty << file;
                break;
            case VideoRecorder::Recovery::Kind::left:
                appLog("RecordingCoordinator").error("left the recording %s as it is: another copy writes it or it "
                                                     "can't be removed", name.constData());
                break;
            case VideoRecorder::Recovery::Kind::stopped:
                appLog("RecordingCoordinator").info("left the recording %s for the next start: pelvane quits",
                                                    name.constData());
                // This leaves just the switch. The check at the top of the loop ends the reading
                // once the quit has begun.
                break;
            }
        }
        // Sets the order of saving: a GIF A and a video B are saved as B, then A. The final notice
        // reveals the first one saved, so a video comes before a GIF there.
        found.recovered += gifsRecovered;
        return found;
    }).then(this, [this](const Found& found) {
        // Nothing moves while the program quits: the recordings stay in the in-progress folder.
        if (Shutdown::begun()) return;
        // Videos and GIFs are counted together: one of each without a picture gives "Couldn't
        // recover 2 recordings". This notice comes first and doesn't keep the others from being
        // saved.
        if (!found.empty.isEmpty()) {
            const bool one = found.empty.size() == 1;
            shared_.post(one ? QStringLiteral("Couldn't recover a recording")
                             : QStringLiteral("Couldn't recover %1 recordings").arg(found.empty.size()),
                         one ? QStringLiteral("It stopped before its first picture was saved.")
                             : QStringLiteral("They stopped before their first picture was saved."),
                         5, Notifier::Action::none());
        }
        recoverFrom(found.recovered, 0, {});
    });
}

// May be called repeatedly: the first call stops the recording and sets up the wait, and later
// ones return the future of the same promise.
QFuture<void> RecordingCoordinator::saveBeforeQuit() {
    if (!savedForQuit_) {
        // Must be set before what follows. The announcement below relies on it to give the full
        // path without a click action, and the recording stopped further down relies on it to be
        // saved without a trim window.
        quitting_ = true;
        // A recording the clipboard still holds from its copy goes with the program, also one copied a moment
        // before the quit: it is told again as saved, with where.
        if (const std::optional<Copied> copied = std::exchange(copied_, std::nullopt);
            copied && output_.holdsCopy(copied->file) && QFileInfo(copied->file).isFile())
            announce(copied->kind, RecordingAction::save, copied->seconds, copied->file);
        savedForQuit_ = std::make_shared<QPromise<void>>();
        savedForQuit_->start();
        if (recording_ || !handling_.isFinished()) {
            // The limit is quitLimit in seconds, or 30 when it isn't set, held between 0 and 3600
            // before it becomes milliseconds. The largest, 3,600,000, still fits an int.
            log_.info("quitting: the recording is finished and saved first");
            // A finish that never ends must not keep the program from quitting; what was recorded waits for the
            // next start.
            QTimer::singleShot(int(std::clamp(collaborators_.quitLimit.value_or(30), 0.0, 3600.0) * 1000), this, [this] {
                // The timer isn't stopped when the save succeeds in time, so it has to check for
                // that itself. Without this the user would be told of a failure that didn't
                // happen, and the promise would be finished twice.
                if (savedForQuit_->future().isFinished()) return;
                log_.error("the recording was not saved in time for the quit");
                shared_.post(QStringLiteral("The recording wasn't saved"),
                             QStringLiteral("pelvane quit before it was finished. It's kept in %1 and goes to your "
                                            "save folder when pelvane next starts.")
                                 .arg(QFileInfo(recordingFile_).absolutePath()),
                             6, Notifier::Action::none());
                // Lets the quit go on without cancelling the work still under way.
                savedForQuit_->finish();
            });
        }
        // Comes after the promise and the timer exist, because the session's completion calls
        // settleQuit, which does nothing without the promise.
        if (recording_) recording_->stop();
    }
    // With no recording and no work pending, this finishes the promise right here, so the caller
    // gets a future that is already complete.
    settleQuit();
    return savedForQuit_->future();
}

// Blocks the calling thread for up to limitSeconds. It neither saves the file nor posts a notice:
// a recording that had begun stays in its folder, where recoverRecordings finds it at the next
// launch.
void RecordingCoordinator::keepRecordingNow(double limitSeconds) {
    if (!recording_) return;
    log_.info("the display is gone: the recording is ended where it is, for the next start");
    if (recording_->closeNow(limitSeconds))
        log_.info("the recording is whole and waits for the next start");
    else
        log_.error("the recording was not whole in time");
}

// Called wherever one of its conditions may have changed, and does nothing until all of them hold.
// The last check keeps the promise from being finished again after the time limit. A
// default-constructed QFuture counts as finished, so a handling_ that was never assigned doesn't
// hold up the quit.
void RecordingCoordinator::settleQuit() {
    if (!savedForQuit_ || recording_ || !handling_.isFinished() || savedForQuit_->future().isFinished()) return;
    savedForQuit_->finish();
}

// One leftover at a time, in the list's order; one that cannot be moved stays for the next launch.
void RecordingCoordinator::recoverFrom(QList<Leftover> files, qsizetype index, QList<Leftover> saved) {
    // Past the last file the results are summed up. With lengths of 12.3 and 0 the title is
    // "Recovered 2 recordings · 12.3 s": the unknown length is missing, but its file still counts.
    // If nothing could be saved there is no notice.
    if (index >= files.size()) {
        if (saved.isEmpty()) return;
        QStringList lengths;
        // A length that couldn't be read is left out.
        for (const Leftover& recording : saved)
            if (recording.seconds > 0) lengths << durationText(recording.seconds);
        const bool one = saved.size() == 1;
        QString title = one ? QStringLiteral("Recovered a recording")
                            : QStringLiteral("Recovered %1 recordings").arg(saved.size());
        if (!lengths.isEmpty()) title += QStringLiteral(" \u00b7 ") + lengths.join(QStringLiteral(", "));
        shared_.post(title,
                     one ? QStringLiteral("It didn't finish last time; it's in your save folder.")
                         : QStringLiteral("They didn't finish last time; they're in your save folder."),
                     5, Notifier::Action::reveal(saved.first().file));
        return;
    }
    const Leftover leftover = files[index];
    // The kind is told by the file's ending alone, and the comparison is case-sensitive: anything
    // not ending in ".gif" is saved as a video.
    const CaptureKind kind = leftover.file.endsWith(QLatin1String(".gif")) ? CaptureKind::gif : CaptureKind::video;
    // The next file starts from one of the two continuations, so two saves never overlap. The
    // lists are captured by value because this call has returned by the time they run.
    output_.saveFile(leftover.file, kind)
        .then(this,
              [this, files, index, saved, leftover](const QString& file) mutable {
                  shared_.addFileToHistory(file);
                  const QByteArray name = QFileInfo(file).fileName().toUtf8();
                  if (leftover.seconds > 0)
                      log_.info("recovered the recording %s, %s long", name.constData(),
                                qPrintable(durationText(leftover.seconds)));
                  else
                      log_.info("recovered the recording %s, of no length that can be told", name.constData());
                  saved.append({file, leftover.seconds});
                  recoverFrom(files, index + 1, saved);
              })
        .onFailed(this, [this, files, index, saved, leftover](const std::exception& error) {
            log_.error("recovering %s failed: %s", qPrintable(leftover.file), qPrintable(describe(error)));
            // `saved` is passed on unchanged, so the failed file is absent from the final count
            // and title, and the remaining ones still get their turn.
            recoverFrom(files, index + 1, saved);
        });
}

}  // namespace pelvane
