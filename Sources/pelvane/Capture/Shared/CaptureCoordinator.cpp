/*
 * Takes an area or window capture from its request to its result, and also turns videos into GIFs
 * and recovers leftover recordings. An area capture runs through captureRegion, snapshotAll,
 * presentSelector and regionFinished, then on to dispatch, openEditor or copyText; a window
 * capture runs through captureWindow and windowPicked to the editor or dispatch. isCapturing_ is
 * set from the request until the selector or picker has answered, and no second capture starts
 * meanwhile. previousFrontmost_ holds the application that gets focus back at the end. Outside
 * work goes through the functions in c_, whose empty members the constructor fills first.
 */
#include "Capture/Shared/CaptureCoordinator.h"

#include "Capture/GIF/GIFTrimWindow.h"
#include "Capture/GIF/VideoToGIF.h"
#include "Capture/Image/AnnotationRenderer.h"
#include "Capture/Image/RegionSelector.h"
#include "Capture/Image/SelectionCanvas.h"
#include "Capture/Shared/RegionCompositor.h"
#include "Capture/Video/VideoRecorder.h"
#include "Capture/Video/VideoTrimWindow.h"
#include "HalvorReports/Reports.h"
#include "History/HistoryStore.h"
#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Models/Color.h"
#include "Platform/KeyTable.h"
#include "Platform/ScreenSpace.h"
#include "Services/ShutterSound.h"
#include "Services/Upload/UploadService.h"

#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace pelvane {

namespace {

// The program's own Error carries a text meant for the user; other exceptions offer just what(),
// read in the local 8-bit encoding.
QString describe(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) return e->localizedDescription();
    return QString::fromLocal8Bit(error.what());
}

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
    return "unknown";
}

// A file's size as the file browser says it: decimal units, whole kilobytes, tenths of megabytes.
QString fileSizeText(const QString& file) {
    // QFileInfo gives 0 for a file that does not exist, so a missing file reads "Zero KB" like an
    // empty one.
    const qint64 bytes = std::max<qint64>(QFileInfo(file).size(), 0);
    if (bytes == 0) return QStringLiteral("Zero KB");
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1000) return QStringLiteral("%1 bytes").arg(bytes);
    // The unit is chosen from the byte count and the number rounded afterwards: 12,600 bytes give
    // lround(12.6), "13 KB", and 1,234,567 bytes give "1.2 MB".
    if (bytes < 1000 * 1000) return QStringLiteral("%1 KB").arg(std::lround(double(bytes) / 1e3));
    if (bytes < qint64(1000) * 1000 * 1000) return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2);
}

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// The string a Copy Text result puts on the clipboard: a code wins over text, and text without a
// visible character counts as none.
std::optional<QString> copiedString(const TextRecognizer::Result& result) {
    // The code is returned as it is, without the blank check that text has to pass.
    if (result.code) return result.code;
    if (result.text && !isBlank(*result.text)) return result.text;
    return std::nullopt;
}

}  // namespace

// Fills each empty collaborator with the program's own, so the rest of the class calls c_ without
// checking for empty functions. The order matters near the end: the output's notify copies
// c_.post, and OutputService is built from c_.output, so both must be filled by then.
CaptureCoordinator::CaptureCoordinator(AppSettings& settings, Collaborators collaborators, QObject* parent)
    : QObject(parent), settings_(settings), log_(appLog("CaptureCoordinator")), c_(std::move(collaborators)) {
    if (!c_.capture) c_.capture = std::make_unique<CaptureService>();
    if (!c_.focus) c_.focus = FocusTracker::system();
    // By default just Qt's X11 platform counts as having screen access; on another platform
    // captures end in the consent error.
    if (!c_.screenAccess) c_.screenAccess = [] { return QGuiApplication::platformName() == QLatin1String("xcb"); };
    if (!c_.post)
        c_.post = [](const QString& title, const QString& body, double duration, const Notifier::Action& action) {
            Notifier::shared().post(title, body, duration, action);
        };
    if (!c_.error) c_.error = [](const std::exception& error) { Notifier::shared().error(error); };
    if (!c_.shutter) c_.shutter = [] { ShutterSound::play(); };
    if (!c_.addFileToHistory) c_.addFileToHistory = [](const QString& file) { HistoryStore::shared().addFile(file); };
    if (!c_.addTextToHistory) c_.addTextToHistory = [](const QString& text) { HistoryStore::shared().addText(text); };
    if (!c_.upload) {
        // Made on first use, so a coordinator that never uploads never reads the upload settings.
        auto uploader = std::make_shared<std::unique_ptr<UploadService>>();
        // std::function needs a copyable callable, which a lambda holding a unique_ptr is not; the
        // shared_ptr around it solves that and lets copies of the function share one
        // UploadService.
        c_.upload = [uploader](const QImage& image) {
            if (!*uploader) *uploader = std::make_unique<UploadService>();
            return (*uploader)->upload(image);
        };
    }
    if (!c_.copyString)
        c_.copyString = [](const QString& text) {
            auto* data = new QMimeData;
            data->setText(text);
            OutputService::writeSystemClipboard(data);
        };
    if (!c_.recognize) c_.recognize = [](const QImage& image) { return TextRecognizer::recognize(image); };
    if (!c_.displayID) c_.displayID = &CaptureService::displayID;
    if (!c_.pickWindow) {
        // Made just when no picker was passed in. The function below keeps a bare pointer to it,
        // so windowPicker_ has to stay in place for as long as pickWindow may be called.
        windowPicker_ = std::make_unique<WindowPicker>(settings_);
        c_.pickWindow = [picker = windowPicker_.get()](WindowPicker::Completion completion) {
            picker->pick(std::move(completion));
        };
    }
    if (!c_.captureWindow) c_.captureWindow = &WindowCapture::capture;
    if (!c_.editor) c_.editor = &EditorWindow::saving;
    if (!c_.diary) c_.diary = [](const QString& text) { halvor::Reports::note(text); };
    if (!c_.leftovers) c_.leftovers = &VideoRecorder::leftovers;
    if (!c_.progress)
        c_.progress = [](const QString& title, const QString& body) { Notifier::shared().showProgress(title, body); };
    if (!c_.convertToGIF) c_.convertToGIF = &VideoToGIF::convert;
    // Sends the output service's notices through the same post function as the coordinator's own.
    // It holds a copy of c_.post, so changing that member later would not reach it. A notice
    // without a file gets no click action.
    if (!c_.output.notify)
        c_.output.notify = [post = c_.post](const QString& title, const QString& body, double seconds,
                                            const QString& file) {
            post(title, body, seconds, file.isEmpty() ? Notifier::Action::none() : Notifier::Action::reveal(file));
        };
    output_ = std::make_unique<OutputService>(settings_, c_.output);
    // The overlay's windows exist before the first hotkey; a capture only loads, shows and paints them.
    overlayWindows_ = std::make_unique<SelectorWindowPool>();
    // Runs once the event loop turns, after construction is over. With `this` as context the call
    // is dropped if the coordinator is gone by then.
    QTimer::singleShot(0, this, [this] {
        if (c_.screenAccess()) overlayWindows_->prepare();
    });
}

CaptureCoordinator::~CaptureCoordinator() {
    // Deleted here and at once, while overlayWindows_ and c_.capture still exist: the selector was
    // given the window pool, and its destroyed signal still calls releaseBuffers. The pointer is
    // null if the selector has already gone.
    if (regionSelector_) delete regionSelector_.data();
}

void CaptureCoordinator::note(const QString& text) const { c_.diary(text); }

// Focus

void CaptureCoordinator::rememberFrontmost() {
    const auto front = c_.focus->frontmost();
    // When this program itself is in front, say with an editor window, the application remembered
    // earlier is kept, so focus later returns to that one.
    if (front && !front->isOwn) previousFrontmost_ = front;
}

void CaptureCoordinator::restorePreviousFrontmost() {
    if (!previousFrontmost_) return;
    // Copied and cleared before activating, so one remembered application is given focus at most
    // once; a second call returns at the check above.
    const FocusTracker::Frontmost app = *previousFrontmost_;
    previousFrontmost_.reset();
    if (!c_.focus->activate(app))
        log_.error("restoreFocus: no running app with bundle id %s", qPrintable(app.name));
    else
        log_.info("restoreFocus: activated %s", qPrintable(app.name));
}

// Area capture

void CaptureCoordinator::captureRegion(bool allDisplays, CaptureIntent intent) {
    if (intent == CaptureIntent::text) note(QStringLiteral("Started a text capture"));
    else if (allDisplays) note(QStringLiteral("Started an all-displays capture"));
    else note(QStringLiteral("Started a region capture"));
    log_.info("coordinator.captureRegion entry; allDisplays=%d capturing=%d", allDisplays ? 1 : 0, isCapturing_ ? 1 : 0);

    // A selector already up is not replaced. A text request can still finish it: if its canvas has
    // an armed rectangle, that rectangle is delivered as a Copy Text selection, without
    // annotations, and comes back through regionFinished.
    if (isCapturing_) {
        if (intent == CaptureIntent::text && regionSelector_) {
            if (SelectionCanvas* canvas = regionSelector_->canvas(); canvas && canvas->armedRect())
                canvas->deliver(RegionResult::selected(*canvas->armedRect(), canvas->snapshots(),
                                                       EditorAction::copyText(), {}));
        }
        log_.info("coordinator.captureRegion: session active; ignoring");
        return;
    }
    // Set before the deferred part below, so a second request that arrives before the timer fires
    // is turned away.
    isCapturing_ = true;
    // Has to happen before the selector's windows come up, since these could be in front
    // themselves.
    rememberFrontmost();
    if (previousFrontmost_) log_.info("captureRegion: previous frontmost=%s", qPrintable(previousFrontmost_->name));

    QTimer::singleShot(0, this, [this, allDisplays, intent] {
        if (!c_.screenAccess()) {
            log_.error("captureRegion: screen recording not authorized; requesting");
            // Ends the capture properly: it clears isCapturing_, without which each later request
            // would be ignored.
            snapshotFailed(AppError::consentRevoked());
            return;
        }
        const QList<QScreen*> screens = QGuiApplication::screens();
        std::vector<QScreen*> targets;
        if (allDisplays) {
            targets.assign(screens.begin(), screens.end());
        } else {
            // The cursor position is converted from Qt's coordinates to those of ScreenSpace
            // before the lookup. If no screen is found there, the primary screen is taken, then
            // the first in the list; with none at all, targets stays empty and snapshotAll reports
            // that no display was found.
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
        std::vector<std::pair<QPointer<QScreen>, ScreenSnapshot>> taken;
        size_t remaining = 0;
        bool failed = false;
    };
    // Shared by the continuations of all grabs, which outlive this call; the last of them to
    // finish drops it.
    auto grabs = std::make_shared<Grabs>();
    const bool hideIcons = settings_.hideDesktopIcons();
    std::vector<std::pair<size_t, QFuture<QImage>>> started;
    for (QScreen* screen : targets) {
        const uint32_t id = c_.displayID(screen);
        // Skipped screens leave no gap, because the index stored with each future is the position
        // in `taken`, not in `targets`. With screens A, B and C where B has no number, A gets
        // index 0 and C index 1.
        if (id == 0) continue;
        const DisplayInfo display = ScreenSpace::current().display(screen);
        grabs->taken.emplace_back(screen, ScreenSnapshot{id, {}, display.frame, display.scale});
        started.emplace_back(grabs->taken.size() - 1, hideIcons ? c_.capture->captureDisplayHidingDesktopIcons(id, display.scale)
                                                                : c_.capture->captureDisplay(id));
    }
    if (started.empty()) {
        snapshotFailed(AppError::displayNotFound());
        return;
    }
    // Set to the full count before a continuation is attached, so that even a grab that is already
    // finished counts down from the right number.
    grabs->remaining = started.size();
    for (auto& [index, image] : started) {
        image
            .then(this,
                  [this, grabs, index, intent](const QImage& pixels) {
                      // Another display has failed and the error was told; `taken` is empty by
                      // now, so the index below would no longer be valid.
                      if (grabs->failed) return;
                      grabs->taken[index].second.image = pixels;
                      // Grabs may finish in any order, each filling its own slot. With three
                      // displays the count goes 3, 2, 1, 0, and just the one that reaches 0 goes
                      // on to the selector.
                      if (--grabs->remaining > 0) return;
                      std::vector<std::pair<QScreen*, ScreenSnapshot>> taken;
                      for (auto& [screen, snapshot] : grabs->taken) {
                          // The QPointer turns null if the screen was removed during the grab. The
                          // whole capture then ends, rather than showing a selector for part of
                          // the displays.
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
                // Several displays can fail, but the user is told once. Placed after then, this
                // also receives an exception thrown while the selector is being built.
                if (grabs->failed) return;
                grabs->failed = true;
                grabs->taken.clear();
                snapshotFailed(error);
            });
    }
}

void CaptureCoordinator::presentSelector(std::vector<std::pair<QScreen*, ScreenSnapshot>> taken, CaptureIntent intent) {
    QStringList ids;
    for (const auto& pair : taken) ids << QString::number(pair.second.displayID);
    log_.info("captureRegion targets: displays=[%s]", qPrintable(ids.join(", ")));
    const size_t count = taken.size();
    // The selector keeps this callback, so it holds a guarded pointer and does nothing once the
    // coordinator is destroyed.
    QPointer<CaptureCoordinator> self(this);
    auto* selector = new RegionSelector(
        std::move(taken), intent, settings_,
        [self, intent](const RegionResult& result) {
            if (self) self->regionFinished(result, intent);
        },
        nullptr, overlayWindows_.get());
    // Tied to the selector's end rather than to its result, so the capture buffers are let go
    // after the selector, which was handed the snapshots, has been destroyed.
    connect(selector, &QObject::destroyed, this, [this] { c_.capture->releaseBuffers(); });
    // Stored before present, so that a result delivered from inside that call finds the selector
    // to dispose of.
    regionSelector_ = selector;
    selector->present();
    log_.info("coordinator.captureRegion: selector presented on %zu display(s)", count);
}

// The common end of a capture that fails before its selector is up. isCapturing_ is cleared before
// the error is shown, so a new capture is possible from then on.
void CaptureCoordinator::snapshotFailed(const std::exception& error) {
    isCapturing_ = false;
    c_.capture->releaseBuffers();
    log_.error("region snapshot failed: %s", qPrintable(describe(error)));
    c_.error(error);
}

void CaptureCoordinator::regionFinished(const RegionResult& result, CaptureIntent intent) {
    log_.info("region completion: %s", qPrintable(result.description()));
    // The selector is usually still running the callback that led here, so it is deleted later,
    // from the event loop. Clearing the pointer and the flag right away lets the next capture
    // start without waiting for that.
    if (regionSelector_) regionSelector_->deleteLater();
    regionSelector_ = nullptr;
    isCapturing_ = false;

    switch (result.kind) {
    case RegionResult::Kind::selected: {
        restorePreviousFrontmost();
        // Composing and output wait for the next turn of the event loop, after the selector's
        // callback has returned. The result is captured by value because the reference does not
        // last that long.
        QTimer::singleShot(0, this, [this, result] {
            try {
                const auto composed = RegionCompositor::compose(result.rect, result.snapshots);
                // Annotations are drawn at the scale of the composed image, not at that of a
                // single screen; an empty result is turned into an exception and reported below.
                const auto flat = AnnotationRenderer::flatten(composed.image, result.annotations, composed.scale);
                if (!flat) throw AnnotationRenderer::flattenFailure();
                // onFailed comes before then on purpose: it turns a failure into a normal finish,
                // so the buffers are released after success and failure alike. The catch below
                // handles what is thrown before there is a future.
                dispatch(result.action, *flat, composed.scale)
                    .onFailed(this, [this](const std::exception& error) { reportFailure("snapshot crop failed: %s", error); })
                    .then(this, [this] { c_.capture->releaseBuffers(); });
            } catch (const std::exception& error) {
                reportFailure("snapshot crop failed: %s", error);
            }
        });
        return;
    }
    // An area chosen without an output action; the intent decides what follows. Unlike a
    // selection, it is composed at once.
    case RegionResult::Kind::area: {
        RegionCompositor::Composed composed;
        try {
            composed = RegionCompositor::compose(result.rect, result.snapshots);
        } catch (const AppError& error) {
            log_.error("snapshot crop failed: %s", qPrintable(error.localizedDescription()));
            restorePreviousFrontmost();
            // The error is copied into the lambda, as the caught one ends with this block.
            QTimer::singleShot(0, this, [this, error] { c_.error(error); });
            return;
        }
        if (intent == CaptureIntent::image) {
            // Focus is not given back here, because the editor needs it; openEditor's closing
            // callback does that when the last editor window goes.
            openEditor(composed.image, composed.scale);
        } else {
            restorePreviousFrontmost();
            copyText(composed.image);
        }
        return;
    }
    case RegionResult::Kind::cancelled: restorePreviousFrontmost(); return;
    }
}

// `format` must hold exactly one %s, which receives the error's description.
void CaptureCoordinator::reportFailure(const char* format, const std::exception& error) {
    log_.error(format, qPrintable(describe(error)));
    c_.error(error);
}

int64_t CaptureCoordinator::delayMilliseconds(int64_t seconds) {
    // Clamped before multiplying, so an absurd setting cannot overflow; a negative one, such as
    // -5, gives 0 and fires on the next turn of the event loop.
    return std::clamp<int64_t>(seconds, 0, maximumDelaySeconds) * 1000;
}

void CaptureCoordinator::captureRegionDelayed() {
    const int64_t ms = delayMilliseconds(settings_.captureDelaySeconds());
    log_.info("delayed capture queued; firing in %llds", static_cast<long long>(ms / 1000));
    // Whether a capture is already running is checked when the timer fires, not now. The delay is
    // not part of isCapturing_, so other captures can start meanwhile.
    QTimer::singleShot(std::chrono::milliseconds(ms), this, [this] { captureRegion(false, CaptureIntent::image); });
}

// Window capture

WindowCapture::Options CaptureCoordinator::windowOptions(AppSettings& settings, bool shift) {
    WindowCapture::Options options;
    // Comparing with != lets Shift flip the setting: a transparent setting with Shift held gives a
    // background, and an opaque one with Shift gives none.
    const bool transparent = settings.windowTransparent() != shift;
    // No background set means transparent. A hex text that cannot be parsed falls back to Rgb{1,
    // 1, 1} instead of failing the capture.
    if (!transparent) options.background = Rgb::fromHex(settings.windowBackgroundHex()).value_or(Rgb{1, 1, 1}).toQColor();
    options.padding = settings.windowPadding();
    options.shadow = settings.windowShadow();
    return options;
}

void CaptureCoordinator::captureWindow() {
    note(QStringLiteral("Started a window capture"));
    if (isCapturing_ || recording()) return;
    // Checked before any state changes, so a refusal has nothing to undo. The error is posted from
    // the event loop, after this call has returned.
    if (!c_.screenAccess()) {
        QTimer::singleShot(0, this, [this] { c_.error(AppError::consentRevoked()); });
        return;
    }
    rememberFrontmost();
    isCapturing_ = true;
    QPointer<CaptureCoordinator> self(this);
    c_.pickWindow([self](const std::optional<WindowPicker::Target>& target, uint64_t flags) {
        if (self) self->windowPicked(target, flags);
    });
}

void CaptureCoordinator::windowPicked(const std::optional<WindowPicker::Target>& target, uint64_t flags) {
    // Cleared as soon as the picker has answered, before the window is grabbed, so another capture
    // may start while the grab is still running.
    isCapturing_ = false;
    if (!target) {
        restorePreviousFrontmost();
        return;
    }
    const WindowCapture::Options options = windowOptions(settings_, (flags & KeyTable::shiftFlag) != 0);
    // Used for two separate futures below: the grab itself and the copy that may follow it.
    const auto failed = [this](const std::exception& error) {
        log_.error("window capture failed: %s", qPrintable(describe(error)));
        restorePreviousFrontmost();
        c_.error(error);
    };
    c_.captureWindow(target->windowID, options)
        .then(this,
              [this, failed](const WindowCapture::Result& result) {
                  // With editing after capture, focus stays with the editor until the last one
                  // closes; otherwise the image is copied straight away and focus goes back first.
                  if (settings_.editMode() == EditMode::afterCapture) {
                      openEditor(result.image, result.scale);
                      return;
                  }
                  restorePreviousFrontmost();
                  // This lambda returns nothing, so the outer chain does not wait for the dispatch
                  // or see its failure; the inner future needs a handler of its own.
                  dispatch(EditorAction::copy(), result.image, result.scale).onFailed(this, failed);
              })
        .onFailed(this, failed);
}

// A windowID of 0 asks for the first on-screen window. The ID really used is returned with the
// image; it stays 0, and is passed on so, when there is no window.
QFuture<WindowTestCapture> CaptureCoordinator::testWindowCapture(uint32_t windowID, const WindowCapture::Options& options) {
    if (windowID == 0) {
        const auto windows = WindowPicker::onScreenWindows();
        windowID = windows.empty() ? 0 : windows.front().windowID;
    }
    // Has no context object, so it may run on whichever thread finishes the grab; it therefore
    // touches nothing of the coordinator.
    return c_.captureWindow(windowID, options).then([windowID](const WindowCapture::Result& result) {
        return WindowTestCapture{result.image, windowID};
    });
}

// Editor windows

void CaptureCoordinator::openEditor(const QImage& image, double scale) {
    note(QStringLiteral("Opened the editor window"));
    QPointer<CaptureCoordinator> self(this);
    // The closing callback has to be made before the window exists. It shares this holder, which
    // is filled with the window's address once the window has been made.
    auto holder = std::make_shared<EditorWindow*>(nullptr);
    EditorWindow::Output output = [self, scale](const EditorAction& action, const QImage& flattened) {
        if (!self) return;
        // Deferred so that the editor's own call returns before the output starts. The guarded
        // pointer is also the timer's context, so inside the lambda the coordinator is known to
        // exist.
        QTimer::singleShot(0, self, [self, action, flattened, scale] {
            self->dispatch(action, flattened, scale)
                .onFailed(self, [self](const std::exception& error) { self->reportFailure("editor output failed: %s", error); })
                .then(self, [self] { self->c_.capture->releaseBuffers(); });
        });
    };
    EditorWindow::Closed closed = [self, holder] {
        if (!self) return;
        // Later, so a window may report its closing from inside its own calls.
        QTimer::singleShot(0, self, [self, holder] {
            auto& windows = self->editorWindows_;
            const auto it = std::find_if(windows.begin(), windows.end(),
                                         [&](const auto& window) { return window.get() == *holder; });
            // A window that reports its closing twice is no longer in the list the second time,
            // and nothing more happens.
            if (it == windows.end()) return;
            // editorWindows_ owns the window, so this destroys it.
            windows.erase(it);
            self->c_.capture->releaseBuffers();
            // With several editors open, closing one leaves focus alone; the application
            // remembered before is activated after the last.
            if (windows.empty()) self->restorePreviousFrontmost();
        });
    };
    std::unique_ptr<EditorWindow> window = c_.editor(image, scale, std::move(output), std::move(closed));
    EditorWindow* raw = window.get();
    *holder = raw;
    // Moving the unique_ptr into the list does not move the window itself, so `raw` and the holder
    // stay valid.
    editorWindows_.push_back(std::move(window));
    raw->present();
}

// Output actions

QFuture<void> CaptureCoordinator::dispatch(const EditorAction& action, const QImage& image, double) {
    // Just the four actions that produce output are noted. The editor's other actions, such as
    // undo, do nothing here and give a finished future.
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
        c_.shutter();
        // The file is optional: when copying gives none, there is nothing to list in the history.
        return output_->copy(image).then(this, [this](const std::optional<QString>& file) {
            if (file) c_.addFileToHistory(*file);
        });
    case EditorAction::Kind::save:
        c_.shutter();
        return output_->handle(image, true).then(this, [this](const QString& file) { c_.addFileToHistory(file); });
    case EditorAction::Kind::upload:
        c_.shutter();
        return output_->handle(image, false).then(this, [this, image](const QString& file) {
            // Listed before the upload is tried, so when the upload throws the file is still in
            // the history. The exception travels through the returned future, and the caller's
            // onFailed tells the user.
            c_.addFileToHistory(file);
            const UploadResult result = c_.upload(image);
            const QString link = result.url.toString();
            log_.info("dispatch: uploaded %s \u2192 %s", qPrintable(QFileInfo(file).fileName()), qPrintable(link));
            c_.post(QStringLiteral("Uploaded \u2014 link copied"), link, 2, Notifier::Action::open(result.url));
        });
    // The returned future is ready at once and does not wait for the recognition, which reports
    // its own success or failure.
    case EditorAction::Kind::copyText: copyText(image); break;
    default: break;
    }
    return QtFuture::makeReadyFuture();
}

// Takes a code before text, and text before nothing, in the same order as copiedString, so the
// notice matches what was put on the clipboard.
CaptureCoordinator::TextNotice CaptureCoordinator::textNotice(const TextRecognizer::Result& result) {
    if (result.code) {
        const QString& payload = *result.code;
        const QUrl url(payload, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // Just web addresses become a click that opens them. A payload with another scheme, or one
        // that strict parsing rejects, is shown as a plain code.
        if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
            return {QStringLiteral("Copied link \u00B7 click to open"), payload, 4, Notifier::Action::open(url)};
        return {QStringLiteral("Copied code"), payload, 2, Notifier::Action::none()};
    }
    if (result.text && !isBlank(*result.text)) {
        // Empty lines are not counted: "a\n\nb" gives two pieces, so the title is "Copied 2 lines"
        // and the body is "a".
        const QStringList pieces = result.text->split('\n', Qt::SkipEmptyParts);
        const QString title = pieces.size() == 1 ? QStringLiteral("Copied text")
                                                 : QStringLiteral("Copied %1 lines").arg(pieces.size());
        return {title, pieces.isEmpty() ? *result.text : pieces.front(), 2, Notifier::Action::none()};
    }
    return {QStringLiteral("No text found"), QStringLiteral("Try a larger area or sharper text."), 2,
            Notifier::Action::none()};
}

void CaptureCoordinator::copyText(const QImage& image) {
    c_.recognize(image)
        .then(this,
              [this](const TextRecognizer::Result& result) {
                  // Without a usable result the clipboard and history stay as they were, but a
                  // notice still goes out, saying that no text was found.
                  if (const auto text = copiedString(result)) {
                      c_.copyString(*text);
                      c_.addTextToHistory(*text);
                  }
                  const TextNotice notice = textNotice(result);
                  c_.post(notice.title, notice.body, notice.duration, notice.action);
              })
        .onFailed(this, [this](const std::exception& error) {
            log_.error("text recognition failed: %s", qPrintable(describe(error)));
            c_.post(QStringLiteral("Couldn't read the text"), describe(error), 2, Notifier::Action::none());
        });
}

// Recordings

void CaptureCoordinator::recordGIF(RecordingArea, const QString&) {
    log_.info("GIF recording is not available in this build");
}

void CaptureCoordinator::recordVideo(RecordingArea, const QString&) {
    log_.info("video recording is not available in this build");
}

void CaptureCoordinator::openTrim(const QString& path, CaptureKind kind) {
    note(kind == CaptureKind::gif ? QStringLiteral("Opened the GIF trim window")
                                  : QStringLiteral("Opened the video trim window"));
    if (kind == CaptureKind::gif) {
        GIFTrimWindow::show(path, [] { HistoryStore::shared().refresh(); });
    } else if (kind == CaptureKind::video) {
        // The trim window may stay open longer than the coordinator lives; its GIF request is then
        // ignored.
        QPointer<CaptureCoordinator> self(this);
        auto* window = new VideoTrimWindow(
            path,
            [self](const QString& video, std::optional<TimeRange> range) {
                if (self) self->makeGIF(video, range);
            },
            [] { HistoryStore::shared().refresh(); });
        window->present();
    }
}

void CaptureCoordinator::makeGIF(const QString& videoPath, std::optional<TimeRange> range) {
    note(QStringLiteral("Made a GIF from a video"));
    c_.progress(QStringLiteral("Making a GIF…"), QFileInfo(videoPath).fileName());
    // Frame rate and retina are read now, so a change of settings during the conversion does not
    // affect it.
    const int64_t fps = settings_.gifFrameRate();
    const bool retina = settings_.gifRetina();
    c_.convertToGIF(videoPath, range, fps, retina)
        .then(this,
              [this](const QString& gif) {
                  log_.info("converted a video into %s", qPrintable(gif));
                  // saveFile gives a future of its own. unwrap below flattens the two, so the next
                  // step runs when the file is saved and receives its final path, the one used for
                  // history and notice.
                  return output_->saveFile(gif, CaptureKind::gif);
              })
        .unwrap()
        .then(this,
              [this](const QString& saved) {
                  c_.addFileToHistory(saved);
                  c_.post(QStringLiteral("Made a GIF · ") + fileSizeText(saved), QFileInfo(saved).fileName(), 3,
                          Notifier::Action::reveal(saved));
              })
        .onFailed(this, [this](const std::exception& error) {
            // One handler for the whole chain: a failed conversion and a failed save both end
            // here, and the steps after the failure are skipped.
            log_.error("making a GIF failed: %s", qPrintable(describe(error)));
            c_.post(QStringLiteral("Couldn't make a GIF"), describe(error), 4, Notifier::Action::none());
        });
}

void CaptureCoordinator::recoverRecordings() {
    const QStringList files = c_.leftovers();
    if (files.isEmpty()) return;
    // Moving the files starts from the event loop, so the caller returns first; the list is
    // captured by value for that.
    QTimer::singleShot(0, this, [this, files] { recoverFrom(files, 0, {}); });
}

// One leftover at a time, in the list's order; one that cannot be moved stays for the next launch.
void CaptureCoordinator::recoverFrom(QStringList files, qsizetype index, QStringList saved) {
    // The end of the chain. One notice covers the whole run, and none is shown when nothing could
    // be saved; its click reveals the first saved file.
    if (index >= files.size()) {
        if (saved.isEmpty()) return;
        c_.post(saved.size() == 1 ? QStringLiteral("Recovered a recording")
                                  : QStringLiteral("Recovered %1 recordings").arg(saved.size()),
                QStringLiteral("It didn't finish last time; it's in your save folder."), 5,
                Notifier::Action::reveal(saved.first()));
        return;
    }
    output_->saveFile(files[index], CaptureKind::video)
        .then(this,
              [this, files, index, saved](const QString& file) mutable {
                  c_.addFileToHistory(file);
                  // `saved` is this step's own copy, which is why the lambda is mutable, and it is
                  // handed on to the next step. If the second of three files fails, two are in the
                  // list at the end and the title reads "Recovered 2 recordings".
                  saved << file;
                  recoverFrom(files, index + 1, saved);
              })
        .onFailed(this, [this, files, index, saved](const std::exception& error) {
            log_.error("recovering %s failed: %s", qPrintable(files[index]), qPrintable(describe(error)));
            // Goes on with `saved` unchanged, so one bad file does not keep those after it from
            // being recovered.
            recoverFrom(files, index + 1, saved);
        });
}

}  // namespace pelvane
