/*
 * Carries a capture from the request to its output: the screens are grabbed, an overlay returns a
 * region or a picker a window, and the pixels are copied, saved, uploaded, read as text or opened
 * in an editor window. Outside services are function objects; the constructor fills the empty ones
 * with the system's own. isCapturing_ is the lock shared by area captures, window picks and the
 * recording side's picking, so a path that sets it has to clear it again. The application in front
 * is remembered before the overlay or picker appears and activated when the session or the last
 * editor window ends. Late results that touch this object are bound to it or checked through a
 * QPointer.
 */
#include "Capture/CaptureCoordinator.h"

#include "Annotation/AnnotationRenderer.h"
#include "Editor/EditorWindowController.h"
#include "Capture/Image/RegionSelector.h"
#include "Capture/Image/SelectionCanvas.h"
#include "Capture/Image/SelectorView.h"
#include "Capture/Shared/ImageEncoder.h"
#include "Capture/Shared/RegionCompositor.h"
#include "HalvorReports/Reports.h"
#include "History/HistoryStore.h"
#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Models/Color.h"
#include "Platform/KeyTable.h"
#include "Platform/ScreenSpace.h"
#include "Platform/Shutdown.h"
#include "Services/ShutterSound.h"
#include "Services/Upload/UploadService.h"

#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace pelvane {

namespace {

// The longest a hotkey holds back an encode running beside it.
constexpr std::chrono::milliseconds overlayPauseLimit{250};

const char* actionName(EditorAction::Kind kind) {
    switch (kind) {
    case EditorAction::Kind::selectTool: return "selectTool";
    case EditorAction::Kind::selectColor: return "selectColor";
    case EditorAction::Kind::setSize: return "setSize";
    case EditorAction::Kind::setTextOptions: return "setTextOptions";
    case EditorAction::Kind::undo: return "undo";
    case EditorAction::Kind::redo: return "redo";
    case EditorAction::Kind::copy: return "copy";
    case EditorAction::Kind::save: return "save";
    case EditorAction::Kind::upload: return "upload";
    case EditorAction::Kind::copyText: return "copyText";
    case EditorAction::Kind::close: return "close";
    }
    // Reached only by a value outside the listed kinds. The switch has no default label, so a
    // compiler that checks enum switches can point out a kind added later.
    return "unknown";
}

// The text is a printf format with exactly one %s, which reportFailure fills with the error.
// String literals live as long as the program, so the bare pointer may be kept by a continuation
// that runs later.
const char* outputFailure(EditorAction::Kind kind) {
    switch (kind) {
    case EditorAction::Kind::copy: return "copy failed: %s";
    case EditorAction::Kind::save: return "save failed: %s";
    case EditorAction::Kind::upload: return "upload failed: %s";
    case EditorAction::Kind::copyText: return "copy text failed: %s";
    default: return "output failed: %s";
    }
}

// A null string counts as blank too.
bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// The string a Copy Text result puts on the clipboard: a code wins over text, and text without a
// visible character counts as none.
std::optional<QString> copiedString(const TextRecognizer::Result& result) {
    // The order and the blank test match those in textNotice, so the notice describes what went to
    // the clipboard. Change both together.
    if (result.code) return result.code;
    if (result.text && !isBlank(*result.text)) return result.text;
    return std::nullopt;
}

}  // namespace

// The order of the body matters. The output's notify copies post, and the functions lent to the
// recordings are copies as well, so the defaults have to be in place before either is built; a
// copy taken too early would be empty and throw when called.
CaptureCoordinator::CaptureCoordinator(AppSettings& settings, Collaborators collaborators, QObject* parent)
    : QObject(parent),
      settings_(settings),
      log_(appLog("CaptureCoordinator")),
      collaborators_(std::move(collaborators)) {
    if (!collaborators_.capture) collaborators_.capture = std::make_unique<CaptureService>();
    if (!collaborators_.focus) collaborators_.focus = FocusTracker::system();
    // Screen content is read only where Qt runs on X11. On another platform, such as Wayland or
    // offscreen, captures end with an error for the user instead of a grab.
    if (!collaborators_.screenAccess)
        collaborators_.screenAccess = [] { return QGuiApplication::platformName() == QLatin1String("xcb"); };
    if (!collaborators_.post)
        collaborators_.post = [](const QString& title, const QString& body, double duration,
                                 const Notifier::Action& action) {
            Notifier::shared().post(title, body, duration, action);
        };
    if (!collaborators_.error)
        collaborators_.error = [](const std::exception& error) { Notifier::shared().error(error); };
    if (!collaborators_.shutter) collaborators_.shutter = [] { ShutterSound::play(); };
    if (!collaborators_.addFileToHistory)
        collaborators_.addFileToHistory = [](const QString& file) { HistoryStore::shared().addFile(file); };
    if (!collaborators_.addTextToHistory)
        collaborators_.addTextToHistory = [](const QString& text) { HistoryStore::shared().addText(text); };
    if (!collaborators_.upload) {
        // Made on first use, so a coordinator that never uploads never reads the upload settings.
        auto uploader = std::make_shared<std::unique_ptr<UploadService>>();
        // The lambda holds the uploader through a shared pointer, so its copies use one
        // UploadService between them; a lambda holding the unique_ptr itself could not be copied.
        collaborators_.upload = [uploader](const QImage& image) {
            if (!*uploader) *uploader = std::make_unique<UploadService>();
            return (*uploader)->upload(image);
        };
    }
    if (!collaborators_.copyString)
        collaborators_.copyString = [](const QString& text) {
            auto* data = new QMimeData;
            data->setText(text);
            OutputService::writeSystemClipboard(data);
        };
    if (!collaborators_.recognize)
        collaborators_.recognize = [](const QImage& image) { return TextRecognizer::recognize(image); };
    if (!collaborators_.displayID) collaborators_.displayID = &CaptureService::displayID;
    if (!collaborators_.pickWindow) {
        // The lambda keeps a plain pointer to the picker, and the recordings get a copy of that
        // lambda further down, so windowPicker_ has to live as long as either can call it.
        windowPicker_ = std::make_unique<WindowPicker>(settings_);
        collaborators_.pickWindow = [picker = windowPicker_.get()](WindowPicker::Completion completion) {
            picker->pick(std::move(completion));
        };
    }
    if (!collaborators_.captureWindow) collaborators_.captureWindow = &WindowCapture::capture;
    if (!collaborators_.editor)
        collaborators_.editor = [this](const QImage& image, double scale, EditorWindow::Output output,
                                       EditorWindow::Closed closed) {
            // An editor window's output can fail late, so the callback checks that the coordinator
            // still exists.
            QPointer<CaptureCoordinator> self(this);
            return std::make_unique<EditorWindowController>(
                settings_, image, scale, std::move(output), std::move(closed), [self](const std::exception& error) {
                    if (self) self->reportFailure("editor output failed: %s", error);
                });
        };
    if (!collaborators_.diary) collaborators_.diary = [](const QString& text) { halvor::Reports::note(text); };
    // A notice about a stored file reveals that file when clicked; an empty path means there is
    // nothing to reveal.
    if (!collaborators_.output.notify)
        collaborators_.output.notify = [post = collaborators_.post](const QString& title, const QString& body,
                                                                   double seconds, const QString& file) {
            post(title, body, seconds, file.isEmpty() ? Notifier::Action::none() : Notifier::Action::reveal(file));
        };
    // Made before the recordings, which are built with a reference to it.
    output_ = std::make_unique<OutputService>(settings_, collaborators_.output);
    RecordingCoordinator::Shared lent;
    lent.post = collaborators_.post;
    lent.error = collaborators_.error;
    lent.addFileToHistory = collaborators_.addFileToHistory;
    lent.diary = collaborators_.diary;
    lent.screenAccess = collaborators_.screenAccess;
    lent.pickWindow = collaborators_.pickWindow;
    // Read through this object at each call, so the recording side sees the current state and not
    // a copy from the time of construction.
    lent.isCapturing = [this] { return isCapturing_; };
    // Picking an area or window for a recording takes the same lock as a capture. A capture hotkey
    // pressed meanwhile finds the session active and doesn't open a second overlay.
    lent.beginPicking = [this] {
        rememberFrontmost();
        isCapturing_ = true;
    };
    // The counterpart of beginPicking. Without it the lock would stay set and later captures would
    // be ignored.
    lent.endPicking = [this] {
        isCapturing_ = false;
        restorePreviousFrontmost();
    };
    recordings_ = std::make_unique<RecordingCoordinator>(settings_, *output_, std::move(lent),
                                                         std::move(collaborators_.recording));
    // The overlay's windows exist before the first hotkey; a capture only loads, shows and paints them.
    overlayWindows_ = std::make_unique<SelectorWindowPool>();
    // Waits for the event loop, so that making the windows doesn't hold up the construction.
    // Without screen access no overlay can come up, and none is prepared.
    QTimer::singleShot(0, this, [this] {
        if (collaborators_.screenAccess()) overlayWindows_->prepare();
    });
}

CaptureCoordinator::~CaptureCoordinator() {
    // Deleted in the body, while the members still exist: the selector was given the window pool,
    // and its destroyed signal calls releaseBuffers, which needs the capture service.
    if (regionSelector_) delete regionSelector_.data();
}

void CaptureCoordinator::note(const QString& text) const { collaborators_.diary(text); }

// One capture can call this more than once, for example when its selector is destroyed and again
// when its output is done, so the service has to accept repeated calls.
void CaptureCoordinator::releaseBuffers() {
    collaborators_.capture->releaseBuffers();
}

// Focus

void CaptureCoordinator::rememberFrontmost() {
    const auto front = collaborators_.focus->frontmost();
    // When one of the program's own windows is in front, or nothing is, the earlier value stays. A
    // capture started from an editor window therefore still leads back to the application used
    // before it.
    if (front && !front->isOwn) previousFrontmost_ = front;
}

void CaptureCoordinator::restorePreviousFrontmost() {
    if (!previousFrontmost_) return;
    const FocusTracker::Frontmost app = *previousFrontmost_;
    // Cleared before the activation, so one remembered application is activated once at most, and
    // a second call in the same session does nothing.
    previousFrontmost_.reset();
    if (!collaborators_.focus->activate(app))
        log_.error("restoreFocus: could not activate %s", qPrintable(app.name));
    else
        log_.info("restoreFocus: activated %s", qPrintable(app.name));
}

// Area capture

void CaptureCoordinator::captureRegion(bool allDisplays, CaptureIntent intent) {
    // Noted before the lock is checked, so the diary also holds requests that an active session
    // ignores. A text capture is noted as such whatever allDisplays says.
    if (intent == CaptureIntent::text) note(QStringLiteral("Started a text capture"));
    else if (allDisplays) note(QStringLiteral("Started an all-displays capture"));
    else note(QStringLiteral("Started a region capture"));
    log_.info("coordinator.captureRegion entry; allDisplays=%d capturing=%d", allDisplays ? 1 : 0, isCapturing_ ? 1 : 0);

    if (isCapturing_) {
        // A text hotkey pressed while the overlay is up acts on the selection already made: an
        // armed rectangle is delivered as Copy Text. Without one, or for an image capture, the
        // request is ignored.
        if (intent == CaptureIntent::text && regionSelector_) {
            if (SelectionCanvas* canvas = regionSelector_->canvas(); canvas && canvas->armedRect()) {
                // The text being typed counts, and the text is read from the image as annotated, so a
                // mosaic over a secret keeps it hidden.
                canvas->editor().commitPendingText();
                canvas->deliver(canvas->selectedResult(EditorAction::copyText()));
            }
        }
        log_.info("coordinator.captureRegion: session active; ignoring");
        return;
    }
    // Taken before the work is put off to the event loop, so a second hotkey arriving in between
    // is already turned away.
    isCapturing_ = true;
    // A save still encoding steps aside until the overlay has painted.
    ImageEncoder::pauseFor(overlayPauseLimit);
    rememberFrontmost();
    if (previousFrontmost_) log_.info("captureRegion: previous frontmost=%s", qPrintable(previousFrontmost_->name));

    QTimer::singleShot(0, this, [this, allDisplays, intent] {
        if (!collaborators_.screenAccess()) {
            log_.error("captureRegion: not an X11 session; telling the user");
            // A plain return would leave the lock set and the encoder paused; snapshotFailed takes
            // both back.
            snapshotFailed(AppError::consentRevoked());
            return;
        }
        const QList<QScreen*> screens = QGuiApplication::screens();
        std::vector<QScreen*> targets;
        if (allDisplays) {
            targets.assign(screens.begin(), screens.end());
        } else {
            // The pointer's position is in Qt's coordinates and has to be converted before the
            // lookup. If it lies on no known screen, the primary screen is used, then the first
            // one listed. With no screen at all the target list stays empty, and snapshotAll
            // reports that no display was found.
            QScreen* target = ScreenSpace::screenAt(ScreenSpace::current().fromQt(QPointF(QCursor::pos())));
            if (!target) target = QGuiApplication::primaryScreen();
            if (!target && !screens.isEmpty()) target = screens.front();
            if (target) targets.push_back(target);
        }
        snapshotAll(targets, intent);
    });
}

void CaptureCoordinator::snapshotAll(const std::vector<QScreen*>& targets, CaptureIntent intent) {
    // Every display at once; a screen without a display number is passed over. The selector comes up
    // when the last grab is in, in the order of the targets; the first failure ends the capture.
    struct Grabs {
        // Holds one slot for each grab, in target order, so pictures that arrive out of order
        // still land in their own place. The QPointer turns null if the screen is unplugged
        // meanwhile.
        std::vector<std::pair<QPointer<QScreen>, ScreenSnapshot>> taken;
        size_t remaining = 0;
        bool failed = false;
    };
    // Shared by the continuations of all grabs and freed with the last of them, since this
    // function returns long before they run.
    auto grabs = std::make_shared<Grabs>();
    const bool hideIcons = settings_.hideDesktopIcons();
    std::vector<std::pair<size_t, QFuture<QImage>>> started;
    for (QScreen* screen : targets) {
        const uint32_t id = collaborators_.displayID(screen);
        if (id == 0) continue;
        const ScreenSpace space = ScreenSpace::current();
        const DisplayInfo display = space.display(screen);
        // The geometry is read as the grab starts, so that it belongs to the same moment as the
        // pixels. The image stays empty until the grab delivers it.
        grabs->taken.emplace_back(screen, ScreenSnapshot{id, {}, display.frame, display.scale, space.desktopFrame(screen)});
        CaptureServicing& capture = *collaborators_.capture;
        // The index points into taken, not into targets. With three targets of which the second
        // has no display number, the first and third get the indexes 0 and 1.
        started.emplace_back(grabs->taken.size() - 1, hideIcons ? capture.captureDisplayHidingDesktopIcons(id, display.scale)
                                                                : capture.captureDisplay(id));
    }
    // Also the case when there were no targets to begin with.
    if (started.empty()) {
        snapshotFailed(AppError::displayNotFound());
        return;
    }
    // The full count is set before a continuation is attached, because a future that has already
    // finished may run its continuation at once and would otherwise count down from zero.
    grabs->remaining = started.size();
    for (auto& [index, image] : started) {
        image
            .then(this,
                  [this, grabs, index = index, intent](const QImage& pixels) {
                      // Pixels that come in after another display failed are dropped; the session
                      // has already been ended.
                      if (grabs->failed) return;
                      grabs->taken[index].second.image = pixels;
                      // With three displays the count goes from 3 to 2, 1 and 0, and only the
                      // third picture goes on to the selector. The continuations run on this
                      // object's thread, so the count needs no lock.
                      if (--grabs->remaining > 0) return;
                      std::vector<std::pair<QScreen*, ScreenSnapshot>> taken;
                      for (auto& [screen, snapshot] : grabs->taken) {
                          // A screen unplugged during the grab ends the whole capture; the other
                          // displays are not shown without it.
                          if (!screen) {
                              snapshotFailed(AppError::displayNotFound());
                              return;
                          }
                          taken.emplace_back(screen.data(), std::move(snapshot));
                      }
                      grabs->taken.clear();
                      presentSelector(std::move(taken), intent);
                  })
            .onFailed(this, [this, grabs](const std::exception& error) {
                // Several grabs may fail together. The flag lets only the first failure reach the
                // user and end the session.
                if (grabs->failed) return;
                grabs->failed = true;
                // Frees the pictures that did arrive, which nobody will look at now.
                grabs->taken.clear();
                snapshotFailed(error);
            });
    }
}

void CaptureCoordinator::presentSelector(std::vector<std::pair<QScreen*, ScreenSnapshot>> taken, CaptureIntent intent) {
    QStringList ids;
    for (const auto& pair : taken) ids << QString::number(pair.second.displayID);
    log_.info("captureRegion targets: displays=[%s]", qPrintable(ids.join(", ")));
    // Read here because the vector is moved into the selector just below, while the log line at
    // the end still needs its size.
    const size_t count = taken.size();
    QPointer<CaptureCoordinator> self(this);
    auto* selector = new RegionSelector(
        std::move(taken), intent, settings_,
        [self, intent](const RegionResult& result) {
            if (self) self->regionFinished(result, intent);
        },
        nullptr, overlayWindows_.get());
    // Bound to the selector's destruction and not to its result, since regionFinished only
    // schedules the deletion and the selector lives on until the event loop gets to it.
    connect(selector, &QObject::destroyed, this, [this] { releaseBuffers(); });
    // Stored before the overlay is shown, so a completion arriving early would find the selector
    // to delete.
    regionSelector_ = selector;
    selector->present();
    // The encode held back by the hotkey goes on once every window has painted.
    auto unpainted = std::make_shared<size_t>(0);
    for (SelectorView* view : selector->windows()) {
        // A window that has already painted sends no further first paint to wait for. With two
        // windows, one of them painted, the count is 1 and the other's signal lets the encoder go
        // on.
        if (view->hasPainted()) continue;
        ++*unpainted;
        // Each view may count down once only: the counter is unsigned, and going below zero would
        // wrap it round to a huge number. The connection ends with the selector; the pause then
        // still has its own time limit.
        connect(view, &SelectorView::firstPaint, selector, [unpainted] {
            if (--*unpainted == 0) ImageEncoder::resume();
        }, Qt::SingleShotConnection);
    }
    // Covers the case in which no signal is left to wait for, where no callback would end the
    // pause.
    if (*unpainted == 0) ImageEncoder::resume();
    log_.info("coordinator.captureRegion: selector presented on %zu display(s)", count);
}

// Ends a session that failed before its selector came up. It takes back what captureRegion set,
// the lock and the encoder's pause, before the user is told.
void CaptureCoordinator::snapshotFailed(const std::exception& error) {
    isCapturing_ = false;
    ImageEncoder::resume();
    releaseBuffers();
    log_.error("region snapshot failed: %s", qPrintable(describe(error)));
    collaborators_.error(error);
}

void CaptureCoordinator::regionFinished(const RegionResult& result, CaptureIntent intent) {
    log_.info("region completion: %s", qPrintable(result.description()));
    // Deleted later because this runs as the selector's own completion, and its code may still be
    // on the call stack.
    if (regionSelector_) regionSelector_->deleteLater();
    regionSelector_ = nullptr;
    // Released before the output is done, so a new capture can start while this one is still being
    // saved or uploaded.
    isCapturing_ = false;

    switch (result.kind) {
    case RegionResult::Kind::selected: {
        // The other application gets the focus back first; composing the picture waits for the
        // next turn of the event loop. The result is copied into the lambda, as the reference need
        // not outlive this call.
        restorePreviousFrontmost();
        QTimer::singleShot(0, this, [this, result] {
            // Each step's failure is logged as its own: the crop, the drawing, then the chosen output.
            const char* failed = "snapshot crop failed: %s";
            try {
                // One layout serves both the pixels and the drawing, which keeps the annotations
                // in register with the picture under them.
                const auto layout = RegionCompositor::layout(result.rect, result.snapshots);
                const auto composed = RegionCompositor::composeDesktop(layout, result.snapshots);
                failed = "drawing flatten failed: %s";
                const auto flat =
                    RegionCompositor::flatten(composed.image, layout, result.annotations, result.annotationScale);
                // flatten signals failure by an empty result, not by throwing. It is turned into
                // an exception here so that it takes the same way out as the other steps.
                if (!flat) throw AnnotationRenderer::flattenFailure();
                // Set before dispatch, so the wording fits both an exception thrown at once and a
                // failure that the future brings later.
                failed = outputFailure(result.action.kind);
                // The order of the two handlers matters: onFailed turns a reported failure into a
                // normal end, so the release after it runs in either case.
                dispatch(result.action, *flat, composed.scale)
                    .onFailed(this, [this, failed](const std::exception& error) { reportFailure(failed, error); })
                    .then(this, [this] { releaseBuffers(); });
            } catch (const std::exception& error) {
                reportFailure(failed, error);
            }
        });
        return;
    }
    case RegionResult::Kind::area: {
        RegionCompositor::Composed composed;
        try {
            composed = RegionCompositor::composeDesktop(result.rect, result.snapshots);
        } catch (const AppError& error) {
            log_.error("snapshot crop failed: %s", qPrintable(error.localizedDescription()));
            restorePreviousFrontmost();
            // The error is copied as an AppError, its own type, so the delayed call has a complete
            // object after this handler has ended.
            QTimer::singleShot(0, this, [this, error] { collaborators_.error(error); });
            return;
        }
        if (intent == CaptureIntent::image) {
            // The focus is not given back here. That happens when the last editor window closes.
            openEditor(composed.image, composed.scale, ScreenSpace::screenForDesktop(result.rect));
        } else {
            // Reading text opens no window, so the user goes straight back to the application they
            // were in.
            restorePreviousFrontmost();
            copyText(composed.image);
        }
        return;
    }
    case RegionResult::Kind::cancelled: restorePreviousFrontmost(); return;
    }
}

void CaptureCoordinator::reportFailure(const char* format, const std::exception& error) {
    // Work cut short by the quit is no error to show: it is logged as information and the user
    // gets no message from here. The format takes exactly one string.
    if (dynamic_cast<const Shutdown::Stopped*>(&error)) return log_.info(format, error.what());
    log_.error(format, qPrintable(describe(error)));
    collaborators_.error(error);
}

int64_t CaptureCoordinator::delayMilliseconds(int64_t seconds) {
    // Limited before it is multiplied, so a huge stored value can't overflow. A delay of 3 gives
    // 3000, and -5 gives 0.
    return std::clamp<int64_t>(seconds, 0, maximumDelaySeconds) * 1000;
}

void CaptureCoordinator::captureRegionDelayed() {
    // The delay is read once, when the capture is queued. The lock isn't taken for the wait, so
    // other captures can run meanwhile; if one is still active when the timer fires, captureRegion
    // ignores the delayed one.
    const int64_t ms = delayMilliseconds(settings_.captureDelaySeconds());
    log_.info("delayed capture queued; firing in %llds", static_cast<long long>(ms / 1000));
    QTimer::singleShot(std::chrono::milliseconds(ms), this, [this] { captureRegion(false, CaptureIntent::image); });
}

// Window capture

WindowCapture::Options CaptureCoordinator::windowOptions(AppSettings& settings, bool shift) {
    WindowCapture::Options options;
    // Shift turns the setting round for one capture: with transparency on, holding Shift gives a
    // background, and with it off, Shift leaves the background out.
    const bool transparent = settings.windowTransparent() != shift;
    // An unset background is what makes the result transparent. A colour that can't be read falls
    // back to a fixed one, so a bad setting doesn't turn into transparency.
    if (!transparent) options.background = Rgb::fromHex(settings.windowBackgroundHex()).value_or(Rgb{1, 1, 1}).toQColor();
    options.padding = settings.windowPadding();
    options.shadow = settings.windowShadow();
    return options;
}

void CaptureCoordinator::captureWindow() {
    note(QStringLiteral("Started a window capture"));
    // Unlike an area capture, this is also refused while recording() holds.
    if (isCapturing_ || recording()) return;
    if (!collaborators_.screenAccess()) {
        // Nothing has been locked or remembered yet, so there is nothing to take back. The message
        // waits for the event loop.
        QTimer::singleShot(0, this, [this] { collaborators_.error(AppError::consentRevoked()); });
        return;
    }
    rememberFrontmost();
    isCapturing_ = true;
    QPointer<CaptureCoordinator> self(this);
    collaborators_.pickWindow([self](const std::optional<WindowPicker::Target>& target, uint64_t flags) {
        if (self) self->windowPicked(target, flags);
    });
}

void CaptureCoordinator::windowPicked(const std::optional<WindowPicker::Target>& target, uint64_t flags) {
    // Released before the window is grabbed: the lock covers the picking only, so the failure path
    // below has just the focus to give back.
    isCapturing_ = false;
    // No target means that nothing was picked, which is no error.
    if (!target) {
        restorePreviousFrontmost();
        return;
    }
    const WindowCapture::Options options = windowOptions(settings_, (flags & KeyTable::shiftFlag) != 0);
    const auto failed = [this](const std::exception& error) {
        log_.error("window capture failed: %s", qPrintable(describe(error)));
        restorePreviousFrontmost();
        collaborators_.error(error);
    };
    // The frame is copied into the continuation because target is a reference that need not
    // outlive this call.
    collaborators_.captureWindow(target->windowID, options)
        .then(this,
              [this, failed, frame = target->frame](const WindowCapture::Result& result) {
                  // The editor keeps the focus, and the remembered application waits until the
                  // last editor window closes.
                  if (settings_.editMode() == EditMode::afterCapture) {
                      openEditor(result.image, result.scale, ScreenSpace::screenFor(frame));
                      return;
                  }
                  restorePreviousFrontmost();
                  // This future is not returned to the outer chain, so a failed copy wouldn't
                  // reach the handler at its end and needs the handler here as well.
                  dispatch(EditorAction::copy(), result.image, result.scale).onFailed(this, failed);
              })
        .onFailed(this, failed);
}

QFuture<WindowTestCapture> CaptureCoordinator::testWindowCapture(uint32_t windowID, const WindowCapture::Options& options) {
    // 0 stands for the first window in the picker's list; if there is none, 0 is passed on to the
    // capture. The result carries the number that was used. The lock, the focus and the outputs
    // aren't touched.
    if (windowID == 0) {
        const auto windows = WindowPicker::onScreenWindows();
        windowID = windows.empty() ? 0 : windows.front().windowID;
    }
    return collaborators_.captureWindow(windowID, options).then([windowID](const WindowCapture::Result& result) {
        return WindowTestCapture{result.image, windowID};
    });
}

// Editor windows

void CaptureCoordinator::openEditor(const QImage& image, double scale) { openEditor(image, scale, nullptr); }

void CaptureCoordinator::openEditor(const QImage& image, double scale, QScreen* screen) {
    note(QStringLiteral("Opened the editor window"));
    QPointer<CaptureCoordinator> self(this);
    // The closing callback has to know its window, which exists only after the callback has been
    // handed over. The shared holder is filled in once the window is made.
    auto holder = std::make_shared<EditorWindow*>(nullptr);
    // The window closes only once its output went through, so it learns how the dispatch ended.
    EditorWindow::Output output = [self, scale](const EditorAction& action, const QImage& flattened,
                                                EditorWindow::Kept kept) -> QFuture<void> {
        if (!self) return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error("no coordinator")));
        QFuture<void> dispatched;
        // dispatch can throw before it has a future to return. Turning that into a failed future
        // gives the window one kind of failure to handle.
        try {
            dispatched = self->dispatch(action, flattened, scale, std::move(kept));
        } catch (...) {
            dispatched = QtFuture::makeExceptionalFuture(std::current_exception());
        }
        return dispatched.then(self, [self] { self->releaseBuffers(); })
            .onFailed(self, [self](const std::exception& error) {
                self->releaseBuffers();
                self->reportFailure("editor output failed: %s", error);
                // Thrown on so that the window's future fails too. Swallowed here, the failure
                // would look like success, and the window would close with its drawing.
                throw;
            });
    };
    EditorWindow::Closed closed = [self, holder] {
        if (!self) return;
        // Later, so a window may report its closing from inside its own calls.
        QTimer::singleShot(0, self, [self, holder] {
            // The address in the holder is only compared, never followed, so a second report of
            // the same closing finds no match and ends quietly.
            auto& windows = self->editorWindows_;
            const auto it = std::find_if(windows.begin(), windows.end(),
                                         [&](const auto& window) { return window.get() == *holder; });
            if (it == windows.end()) return;
            // Destroys the window, as the list is its owner.
            windows.erase(it);
            self->releaseBuffers();
            // With two editors open, closing the first leaves the focus alone; closing the second
            // brings back the remembered application.
            if (windows.empty()) self->restorePreviousFrontmost();
        });
    };
    std::unique_ptr<EditorWindow> window = collaborators_.editor(image, scale, std::move(output), std::move(closed));
    EditorWindow* raw = window.get();
    *holder = raw;
    // Put in the list before it is shown, so that a closing reported from inside present can find
    // it. raw stays valid through that call because the removal waits for the event loop.
    editorWindows_.push_back(std::move(window));
    raw->present(screen);
}

QFuture<void> CaptureCoordinator::saveOpenDrawings() {
    QList<QFuture<void>> saves;
    for (const auto& window : editorWindows_) saves.append(window->saveBeforeQuit());
    if (saves.isEmpty()) return QtFuture::makeReadyFuture();
    // Waits until each save has ended, well or not. The results aren't looked at, so one failed
    // save doesn't hold up the others or the quit.
    return QtFuture::whenAll(saves.begin(), saves.end()).then([](const QList<QFuture<void>>&) {});
}

void CaptureCoordinator::askToDiscardDrawings(std::function<void(bool quit)> answer) {
    // The list of windows already asked is shared by the whole round of questions and starts empty
    // each time.
    askNextToDiscard(std::make_shared<std::vector<const EditorWindow*>>(), std::move(answer));
}

void CaptureCoordinator::askNextToDiscard(std::shared_ptr<std::vector<const EditorWindow*>> asked,
                                          std::function<void(bool)> answer) {
    // Asks one window at a time and starts over from the front after each answer, since windows
    // may open or close while a question is up. With A and B open, the first pass asks A, the
    // second skips A and asks B, and the third finds no one left and answers true. The stored
    // addresses are only compared.
    for (const auto& window : editorWindows_) {
        if (std::find(asked->begin(), asked->end(), window.get()) != asked->end()) continue;
        asked->push_back(window.get());
        QPointer<CaptureCoordinator> self(this);
        window->askToDiscard([self, asked, answer](bool discard) {
            // The first refusal ends the round with false; the windows not yet asked are left
            // alone.
            if (!discard) return answer(false);
            // With the coordinator gone its windows are gone too, so no drawing is left to ask
            // about.
            if (!self) return answer(true);
            self->askNextToDiscard(asked, answer);
        });
        return;
    }
    answer(true);
}

// Output actions

QFuture<void> CaptureCoordinator::dispatch(const EditorAction& action, const QImage& image, double,
                                           EditorWindow::Kept kept) {
    // Only the four outputs are noted here and acted on below. The tool, colour, size, text
    // option, undo, redo and close actions do nothing in this function and return a finished
    // future.
    switch (action.kind) {
    case EditorAction::Kind::copy: note(QStringLiteral("Chose Copy")); break;
    case EditorAction::Kind::save: note(QStringLiteral("Chose Save")); break;
    case EditorAction::Kind::upload: note(QStringLiteral("Chose Upload")); break;
    case EditorAction::Kind::copyText: note(QStringLiteral("Chose Copy Text")); break;
    default: break;
    }
    log_.info("dispatch action=%s imageSize=%dx%d", actionName(action.kind), image.width(), image.height());

    switch (action.kind) {
    case EditorAction::Kind::copy:
        collaborators_.shutter();
        // A copy doesn't have to leave a file behind; without one there is nothing to add to the
        // history.
        return output_->copy(image).then(this, [this](const std::optional<QString>& file) {
            if (file) collaborators_.addFileToHistory(*file);
        });
    case EditorAction::Kind::save:
        collaborators_.shutter();
        return output_->handle(image, true).then(this, [this](const QString& file) {
            collaborators_.addFileToHistory(file);
        });
    case EditorAction::Kind::upload:
        collaborators_.shutter();
        // The picture is stored as a file before the transfer starts. The history entry and the
        // call to kept come first, so a failed upload still leaves the capture on disk and the
        // caller knows that it is kept.
        return output_->handle(image, false).then(this, [this, image, kept](const QString& file) {
            collaborators_.addFileToHistory(file);
            if (kept) kept();
            // Declared outside the block because the link is needed after the transfer has stopped
            // counting as running work.
            UploadResult result;
            {
                // Counted as work of ours, so that the quit ends only once a transfer it cuts short has told so.
                const Shutdown::Running transfer;
                try {
                    // The result comes back directly and not as a future, so this continuation
                    // doesn't go on until the transfer has ended.
                    result = collaborators_.upload(image);
                } catch (const Shutdown::Stopped&) {
                    // No click reveals the file once the program has gone: the notice says where it is.
                    log_.info("dispatch: the quit stopped the upload of %s", qPrintable(QFileInfo(file).fileName()));
                    collaborators_.post(QStringLiteral("Upload didn't work"),
                                        QStringLiteral("pelvane quit before the upload finished, so no link was made. "
                                                       "The capture is saved as %1.")
                                            .arg(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath())),
                                        5, Notifier::Action::none());
                    // Passed on so the caller sees a failure. reportFailure recognises this type
                    // and only logs it, so the user isn't told twice.
                    throw;
                }
            }
            const QString link = result.url.toString();
            log_.info("dispatch: uploaded %s \u2192 %s", qPrintable(QFileInfo(file).fileName()), qPrintable(link));
            collaborators_.post(QStringLiteral("Uploaded \u2014 link copied"), link, 2,
                                Notifier::Action::open(result.url));
        });
    // The recognition goes on by itself and reports its own outcome, so the future returned below
    // is finished before the text is known. A caller can't learn from it whether text was found.
    case EditorAction::Kind::copyText: copyText(image); break;
    default: break;
    }
    return QtFuture::makeReadyFuture();
}

CaptureCoordinator::TextNotice CaptureCoordinator::textNotice(const TextRecognizer::Result& result) {
    if (result.code) {
        const QString& payload = *result.code;
        // Parsed strictly, so a payload that merely resembles a link isn't repaired into one. Only
        // http and https get the click to open; a mailto code, for instance, is announced as a
        // copied code.
        const QUrl url(payload, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
            return {QStringLiteral("Copied link \u00B7 click to open"), payload, 4, Notifier::Action::open(url)};
        return {QStringLiteral("Copied code"), payload, 2, Notifier::Action::none()};
    }
    if (result.text && !isBlank(*result.text)) {
        // Empty lines don't count in the title. Two lines with an empty one between them give
        // "Copied 2 lines" with the first as the body, while the clipboard gets the text
        // unchanged.
        const QStringList pieces = result.text->split('\n', Qt::SkipEmptyParts);
        const QString title = pieces.size() == 1 ? QStringLiteral("Copied text")
                                                 : QStringLiteral("Copied %1 lines").arg(pieces.size());
        return {title, pieces.isEmpty() ? *result.text : pieces.front(), 2, Notifier::Action::none()};
    }
    return {QStringLiteral("No text found"), QStringLiteral("Try a larger area or sharper text."), 2,
            Notifier::Action::none()};
}

void CaptureCoordinator::copyText(const QImage& image) {
    // Callers don't wait for this, so success and failure are both told from here.
    collaborators_.recognize(image)
        .then(this,
              [this](const TextRecognizer::Result& result) {
                  // Cut short by the quit: nothing is copied or told.
                  if (Shutdown::begun()) return;
                  // When nothing was found, the clipboard and the history stay as they were, and
                  // only the notice appears.
                  if (const auto text = copiedString(result)) {
                      collaborators_.copyString(*text);
                      collaborators_.addTextToHistory(*text);
                  }
                  const TextNotice notice = textNotice(result);
                  collaborators_.post(notice.title, notice.body, notice.duration, notice.action);
              })
        .onFailed(this, [this](const std::exception& error) {
            log_.error("text recognition failed: %s", qPrintable(describe(error)));
            collaborators_.post(QStringLiteral("Couldn't read the text"), describe(error), 2, Notifier::Action::none());
        });
}

// Recordings

void CaptureCoordinator::recordGIF(RecordingArea area, const QString& hint) { recordings_->recordGIF(area, hint); }

// The recording calls go straight to recordings_, which shares this object's lock and focus
// handling through the functions lent to it in the constructor.
void CaptureCoordinator::recordVideo(RecordingArea area, const QString& hint) { recordings_->recordVideo(area, hint); }

void CaptureCoordinator::startVideo(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) {
    recordings_->startVideo(rect, screen, countdown, std::move(done));
}

void CaptureCoordinator::startGIF(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done) {
    recordings_->startGIF(rect, screen, countdown, std::move(done));
}

void CaptureCoordinator::recoverRecordings() { recordings_->recoverRecordings(); }

// The quit can wait on this future while the event loop still runs.
QFuture<void> CaptureCoordinator::saveRecordingBeforeQuit() { return recordings_->saveBeforeQuit(); }
// Gives back no future, because it serves the moment when no event loop follows: the start-up code
// calls it with 10 when the display is lost and then ends the process.
void CaptureCoordinator::keepRecordingNow(double limitSeconds) { recordings_->keepRecordingNow(limitSeconds); }

void CaptureCoordinator::openTrim(const QString& path, CaptureKind kind) { recordings_->openTrim(path, kind); }

void CaptureCoordinator::makeGIF(const QString& videoPath, std::optional<TimeRange> range) {
    recordings_->makeGIF(videoPath, range);
}

}  // namespace pelvane
