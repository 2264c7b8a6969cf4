/*
 * Joins a header toolbar, a canvas and a footer around one annotation editor in a top-level
 * window. Toolbar actions go to the editor, which passes output actions to finish; handOut then
 * flattens the drawing, gives it to the output callback and closes the window once the returned
 * future succeeds. The zoom methods meet in applyMagnification, and fitsWindow_ decides whether a
 * resize fits the image again. Closing and quitting depend on a few shared flags: a hand-out under
 * way, a drawing already kept, a confirmed discard, an open question and a finished close.
 * closeEvent makes the close final.
 */
#include "Editor/EditorWindowController.h"

#include "Annotation/AnnotationRenderer.h"
#include "Editor/EditorCanvasView.h"
#include "Halvor/DockPresence.h"
#include "Halvor/ScaleFollower.h"
#include "Halvor/Theme.h"
#include "Services/Notifier.h"
#include "Editor/EditorFooter.h"
#include "Editor/HeaderToolbar.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPromise>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>
#include <algorithm>

namespace pelvane {

namespace {

constexpr double headerHeight = 52;
constexpr double footerHeight = 28;
constexpr double headerInset = 12;
// One step in is undone by one step out: 1 goes to 1.25 and back to 1, and one step out from 1
// gives 0.8.
constexpr double zoomStep = 1.25;

// The strip above the canvas: an opaque fill in the window's colour (there is no title-bar material to
// blend with on X11) with a hairline along its bottom. Dragging it moves the window.
class HeaderBar : public QWidget {
public:
    explicit HeaderBar(QWidget* parent) : QWidget(parent) { setFixedHeight(int(headerHeight)); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        painter.fillRect(QRect(0, height() - 1, width(), 1), palette().color(QPalette::Mid));
    }
    void mousePressEvent(QMouseEvent* event) override {
        // The window system carries out the move. There is no window handle until the native
        // window exists.
        if (event->button() == Qt::LeftButton && window()->windowHandle()) window()->windowHandle()->startSystemMove();
    }
};

// Returns at once; the answer arrives when the box finishes. Anything other than the Discard
// button, Escape included, counts as keeping the drawing.
void showDiscardAlert(QWidget* window, std::function<void(bool)> answer) {
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(QStringLiteral("Discard your drawing?"));
    box->setInformativeText(QStringLiteral("The screenshot and what you drew on it will be lost."));
    QPushButton* discard = box->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Enter and Escape both land on Cancel, so a stray key cannot throw the drawing away.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Modal to its editor only: overlays and pickers opened meanwhile take input.
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, discard, answer] { answer(box->clickedButton() == discard); });
    box->show();
}

}  // namespace

// A scale that is zero, negative or not a number becomes 1, because sizeFor divides by it.
EditorWindowController::EditorWindowController(AppSettings& settings, const QImage& image, double scale,
                                               Output output, Closed closed, Report report)
    : QWidget(nullptr, Qt::Window), settings_(settings), editor_(settings), image_(image),
      scale_(scale > 0 ? scale : 1), onOutput_(std::move(output)), onClose_(std::move(closed)),
      report_(std::move(report)) {
    // The question is a replaceable callback. With none set, a window holding an unsaved drawing
    // refuses to close and answers askToDiscard with false.
    confirm = &showDiscardAlert;
    if (!report_) report_ = [](const std::exception& error) { Notifier::shared().error(error); };
    // Closing only hides the window; deleting it is left to its owner, who learns of the close
    // through the closed callback.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(title(image_.size()));
    build();
}

EditorWindowController::~EditorWindowController() {
    stopAnimation();
    // The editor must not keep pointers to views that are about to go. Deleting them here matters
    // because QWidget's own destructor removes children only after members such as editor_ are
    // gone.
    editor_.surface = nullptr;
    editor_.toolbar = nullptr;
    // The views reach the editor while they go; they go first.
    delete canvas_;
    delete toolbar_;
    // Covers a window that was shown but never closed. closeEvent does the same for a closed one,
    // so each opening is matched by one closing.
    if (presented_ && !closed_) halvor::DockPresence::windowClosed();
}

QString EditorWindowController::title(QSize pixels) {
    return QStringLiteral("pelvane \u2014 %1 \u00D7 %2").arg(pixels.width()).arg(pixels.height());
}

// Adds 40 and 120 points around the image, raises the result to the minimum and then caps it at 85
// percent of the screen. An 800 by 600 image on a 1920 by 1080 area gets 840 by 720 when the
// minimums are smaller. Without a screen the caps are those of a 1440 by 900 one.
QSizeF EditorWindowController::initialContentSize(QSizeF points, std::optional<QSizeF> visibleFrame,
                                                  double minimumWidth) {
    const double maxWidth = visibleFrame ? 0.85 * visibleFrame->width() : 1224;
    const double maxHeight = visibleFrame ? 0.85 * visibleFrame->height() : 765;
    return QSizeF(std::min(maxWidth, std::max(points.width() + 40, minimumWidth)),
                  std::min(maxHeight, std::max(points.height() + 120, minimumContentHeight)));
}

double EditorWindowController::nextMagnification(double m, EditorZoom request) {
    switch (request) {
    case EditorZoom::zoomIn: return std::min(EditorCanvasView::maximumMagnification, m * zoomStep);
    case EditorZoom::zoomOut: return std::max(EditorCanvasView::minimumMagnification, m / zoomStep);
    case EditorZoom::actualSize: return 1;
    // Fit depends on the window's size, which is unknown here, so the value comes back unchanged;
    // zoom handles that request before it gets this far.
    case EditorZoom::fit: return m;
    }
    return m;
}

// Leaves 40 units free in each direction and takes the tighter side. A visible area of 840 by 640
// with a 1600 by 900 canvas gives 0.5 and 0.67, so 0.5. Small images stop at 2.
double EditorWindowController::fitMagnification(QSizeF visible, QSizeF canvas) {
    const double fit = std::min({(visible.width() - 40) / std::max(canvas.width(), 1.0),
                                 (visible.height() - 40) / std::max(canvas.height(), 1.0), 2.0});
    // The floor also catches a visible area under 40, where the quotient is negative.
    return std::max(EditorCanvasView::minimumMagnification, fit);
}

void EditorWindowController::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header_ = new HeaderBar(this);
    QPointer<EditorWindowController> self(this);
    toolbar_ = new HeaderToolbar(
        [self](const EditorAction& action) {
            if (self) self->editor_.handleToolbarAction(action);
        },
        header_);
    // The toolbar is placed by hand inside the header, so the event filter watches the header for
    // resizes and the toolbar for changed size needs.
    toolbar_->installEventFilter(this);
    header_->installEventFilter(this);
    canvas_ = new EditorCanvasView(this);
    footer_ = new EditorFooter(QSizeF(image_.size()), this);
    footer_->setFixedHeight(int(footerHeight));
    layout->addWidget(header_);
    layout->addWidget(canvas_, 1);
    layout->addWidget(footer_);
    toolbar_->centerTools(header_);

    // The canvas's backdrop, a shade off the window's colour, in the appearance of the moment.
    canvas_->setBackgroundRole(QPalette::Base);
    halvor::Theme::follow(canvas_, [this] {
        QPalette backdrop = canvas_->palette();
        const QColor window = QApplication::palette().color(QPalette::Window);
        // QColor::darker divides the brightness, which moves a dark colour by less than a light
        // one, hence the larger factor. A brightness of 50 drops to about 36, and one of 240 to
        // about 214.
        backdrop.setColor(QPalette::Base, window.lightness() < 128 ? window.darker(140) : window.darker(112));
        canvas_->setPalette(backdrop);
    });

    // Must come before sizeFor, which reads the minimum width and height set here.
    updateMinimumSize();
    sizeFor(QGuiApplication::primaryScreen());
    halvor::ScaleFollower::attach(this);

    canvas_->setUp(image_, scale_, &editor_);

    // Wired after setUp, so the bounds copied on the next line belong to the loaded image, and
    // before the first tool is chosen below.
    editor_.surface = canvas_;
    editor_.canvas = canvas_->bounds();
    editor_.toolbar = toolbar_;
    editor_.onOutput = [self](const EditorAction& action) {
        if (self) self->finish(action);
    };
    editor_.onToolChange = [self](Tool tool) {
        if (self) self->footer_->showHint(tool);
    };

    toolbar_->setSelectedColor(editor_.currentColor());
    // The toolbar and the editor are each told about the starting tool, so that the highlight and
    // the actual tool agree.
    toolbar_->setSelectedTool(Tool::rect);
    editor_.handleToolbarAction(EditorAction::selectTool(Tool::rect));
    editor_.syncTextOptions();

    canvas_->onEscape = [self] {
        if (self) self->askToClose();
    };
    canvas_->zoomBy = [self](double factor, QPointF at) {
        if (self) self->zoomBy(factor, at);
    };
    // The canvas has already changed its magnification during the gesture, so only the footer is
    // told and the fit mode ends.
    canvas_->onGestureEnd = [self] {
        if (!self) return;
        self->fitsWindow_ = false;
        self->footer_->showZoom(self->canvas_->magnification(), false);
    };
    canvas_->onPointer = [self](std::optional<Point> point) {
        if (!self) return;
        if (!point) return self->footer_->showPointer(std::nullopt);
        const double height = self->canvas_->bounds().height();
        // Turns a canvas point measured from the bottom into image pixels from the top. At scale 2
        // and height 300, the point (10, 290) becomes (20, 20).
        self->footer_->showPointer(QPointF(self->scale_ * point->x, (height - point->y) * self->scale_));
    };
    canvas_->onResize = [self] {
        // A resize leaves the magnification alone once the user has picked one.
        if (self && self->fitsWindow_) self->applyFit();
    };
    // Sets the first hint directly instead of depending on the tool selection above having
    // reported a change.
    footer_->showHint(editor_.currentTool());
    footer_->onZoom = [self](EditorZoom request) {
        if (self) self->zoom(request);
    };
    footer_->onZoomTo = [self](double magnification) {
        if (self) self->zoomTo(magnification);
    };

    // The View menu's commands, as this window's own shortcuts: ⌘= and ⇧⌘= (the "+" key) zoom in. The key
    // map offers Shift-= also as "+" without Shift: a sequence for each would make the key ambiguous.
    const auto addZoom = [&](const QString& name, QList<QKeySequence> keys, EditorZoom request) {
        auto* action = new QAction(name, this);
        action->setShortcuts(keys);
        // The keys work wherever the focus is inside this window, and not in other windows.
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, [this, request] { zoom(request); });
        addAction(action);
        zoomActions_ << action;
    };
    addZoom(QStringLiteral("Zoom In"),
            {QKeySequence(Qt::CTRL | Qt::Key_Equal), QKeySequence(Qt::CTRL | Qt::Key_Plus)},
            EditorZoom::zoomIn);
    addZoom(QStringLiteral("Zoom Out"), {QKeySequence(Qt::CTRL | Qt::Key_Minus)}, EditorZoom::zoomOut);
    addZoom(QStringLiteral("Actual Size"), {QKeySequence(Qt::CTRL | Qt::Key_0)}, EditorZoom::actualSize);
    addZoom(QStringLiteral("Zoom to Fit"), {QKeySequence(Qt::CTRL | Qt::Key_9)}, EditorZoom::fit);
}

void EditorWindowController::sizeFor(const QScreen* screen) {
    const std::optional<QSizeF> visible =
        screen ? std::optional<QSizeF>(QSizeF(screen->availableGeometry().size())) : std::nullopt;
    const QSizeF content =
        initialContentSize(QSizeF(image_.width() / scale_, image_.height() / scale_), visible, minimumWidth());
    // The 85 percent cap can fall below the minimum on a small screen, so the minimum is applied
    // once more.
    resize(std::max(int(std::lround(content.width())), minimumWidth()),
           std::max(int(std::lround(content.height())), minimumHeight()));
}

void EditorWindowController::present(QScreen* screen) {
    // A window presented again is still counted once.
    if (!presented_) halvor::DockPresence::windowOpened();
    presented_ = true;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        // Placed and sized on its screen before it maps, so it opens there at that screen's scale.
        setScreen(screen);
        sizeFor(screen);
        QRect frame = rect();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // The layout is settled before the window shows, so that applyFit measures the canvas at its
    // real size.
    layout()->activate();
    layoutHeader();
    fitsWindow_ = true;
    applyFit();
    show();
    raise();
    activateWindow();
    canvas_->setFocus(Qt::ActiveWindowFocusReason);
}

// MARK: - Zoom

void EditorWindowController::zoom(EditorZoom request) {
    // A running animation would overwrite the new magnification on its next tick.
    stopAnimation();
    if (request == EditorZoom::fit) {
        fitsWindow_ = true;
        applyFit();
        return;
    }
    fitsWindow_ = false;
    applyMagnification(nextMagnification(canvas_->magnification(), request));
}

// Keeps the given point as the anchor of the change, unlike zoom and zoomTo, which pass none.
void EditorWindowController::zoomBy(double factor, QPointF at) {
    stopAnimation();
    fitsWindow_ = false;
    const double m = std::clamp(canvas_->magnification() * factor, EditorCanvasView::minimumMagnification,
                                EditorCanvasView::maximumMagnification);
    applyMagnification(m, at);
}

void EditorWindowController::zoomTo(double magnification) {
    stopAnimation();
    fitsWindow_ = false;
    const double target =
        std::clamp(magnification, EditorCanvasView::minimumMagnification, EditorCanvasView::maximumMagnification);
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(canvas_->magnification());
    animation->setEndValue(target);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { applyMagnification(value.toDouble()); });
    // Applies the exact target at the end. A stopped animation does not emit finished, so an
    // interrupted one leaves the magnification where it was instead of jumping.
    connect(animation, &QVariantAnimation::finished, this, [this, target] { applyMagnification(target); });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void EditorWindowController::stopAnimation() {
    if (animation_) animation_->stop();
}

void EditorWindowController::applyMagnification(double magnification, std::optional<QPointF> anchor) {
    canvas_->setMagnification(magnification, anchor);
    // Reads the value back from the canvas, so the footer shows what was really set.
    footer_->showZoom(canvas_->magnification(), fitsWindow_);
}

// Callers make sure fitsWindow_ is true first, since the footer's "Fit" title comes from it.
void EditorWindowController::applyFit() {
    const Rect& bounds = canvas_->bounds();
    applyMagnification(fitMagnification(canvas_->visibleSize(), QSizeF(bounds.width(), bounds.height())));
}

// MARK: - Output

void EditorWindowController::finish(const EditorAction& action) {
    switch (action.kind) {
    case EditorAction::Kind::copy:
    case EditorAction::Kind::save:
    case EditorAction::Kind::upload: handOut(action, true); break;
    case EditorAction::Kind::copyText: handOut(action, false); break;
    case EditorAction::Kind::close: askToClose(); break;
    default: break;
    }
}

void EditorWindowController::handOut(const EditorAction& action, bool closeAfter) {
    // One Copy, Save or Upload at a time: the window closes when it has gone through.
    if (handingOut_ || closed_) return;
    const auto flat = AnnotationRenderer::flatten(image_, editor_.annotationsInImageSpace(canvas_->bounds()), scale_);
    if (!flat) {
        // Nothing unredacted leaves; the drawing stays for another try.
        report_(AnnotationRenderer::flattenFailure());
        return;
    }
    if (!onOutput_) return;
    QPointer<EditorWindowController> self(this);
    // The kept callback can arrive long after the call, even once the window is gone, hence the
    // guarded pointer.
    QFuture<void> done = onOutput_(action, *flat, [self] {
        if (self) self->handOutKept();
    });
    if (!closeAfter) return;
    handingOut_ = true;
    // The window is the context of all three continuations, so they run on its thread and are
    // dropped when it is destroyed. Failure and cancellation both release the hand-out, which lets
    // the user try again.
    done.then(this, [this] { handOutEnded(true); })
        .onFailed(this, [this] { handOutEnded(false); })
        .onCanceled(this, [this] { handOutEnded(false); });
}

void EditorWindowController::handOutEnded(bool handedOut) {
    // Taken first: whoever owns the window may let it go once it has closed.
    const auto waiting = std::exchange(afterHandOut_, {});
    handingOut_ = false;
    keptDuringHandOut_ = false;
    if (handedOut) {
        // Set before close(), so that mayClose lets it through without a question.
        discardConfirmed_ = true;
        close();
    }
    for (const auto& quit : waiting) quit(handedOut);
}

// Notes that the drawing is already saved while the rest of the hand-out goes on. With no quit
// waiting, the note is kept for a later saveBeforeQuit.
void EditorWindowController::handOutKept() {
    if (!handingOut_) return;
    keptDuringHandOut_ = true;
    if (afterHandOut_.empty()) return;
    // A quit waits no longer: an Upload's transfer ends with the program, and the drawing stays saved.
    discardConfirmed_ = true;
    // The list is emptied as it is taken, so handOutEnded cannot call the same waiters again.
    for (const auto& quit : std::exchange(afterHandOut_, {})) quit(true);
}

// MARK: - Closing

QFuture<void> EditorWindowController::saveBeforeQuit() {
    // Done first, so that a drawing made only of text still being typed is not taken for an empty
    // one.
    editor_.commitPendingText();
    if (handingOut_ && keptDuringHandOut_) {
        // Saved already; what is left of the hand-out (an Upload's transfer) does not hold the quit.
        discardConfirmed_ = true;
        return QtFuture::makeReadyFuture();
    }
    if (handingOut_) {
        // A Copy, Save or Upload under way hands the drawing out already: the quit waits for it, and saves the
        // drawing itself only when that failed.
        auto saved = std::make_shared<QPromise<void>>();
        saved->start();
        QPointer<EditorWindowController> self(this);
        afterHandOut_.push_back([self, saved](bool handedOut) {
            const auto settle = [saved] { saved->finish(); };
            // After a failed hand-out this calls saveBeforeQuit again. handOutEnded has cleared
            // the flag by then, so the second call goes on to save the drawing itself.
            QFuture<void> next = handedOut || !self ? QtFuture::makeReadyFuture() : self->saveBeforeQuit();
            // Every outcome finishes the promise, so a failed save cannot hold up the quit.
            next.then(settle).onFailed(settle).onCanceled(settle);
        });
        return saved->future();
    }
    if (closed_ || discardConfirmed_ || editor_.annotations().empty() || !onOutput_)
        return QtFuture::makeReadyFuture();
    const auto flat = AnnotationRenderer::flatten(image_, editor_.annotationsInImageSpace(canvas_->bounds()), scale_);
    if (!flat) {
        report_(AnnotationRenderer::flattenFailure());
        // Finishes even though nothing was saved; the failure has been reported, and the quit is
        // not held for it.
        return QtFuture::makeReadyFuture();
    }
    // Nothing is asked any more: the drawing is in the save folder, or its failure has been told. A Save pressed
    // meanwhile hands out nothing more.
    discardConfirmed_ = true;
    handingOut_ = true;
    QPointer<EditorWindowController> self(this);
    return onOutput_(EditorAction::save(), *flat, {})
        .then(this,
              [self] {
                  if (!self) return;
                  self->handingOut_ = false;
                  self->close();
              })
        .onFailed(this, [self] {
            if (self) self->handingOut_ = false;
        });
}

// Answers for the current close only. With the usual alert it returns false at once, and a later
// Discard calls close() again, which then passes because discardConfirmed_ is set.
bool EditorWindowController::mayClose() {
    // A text still being typed is part of the drawing.
    editor_.commitPendingText();
    if (discardConfirmed_ || editor_.annotations().empty()) return true;
    // A second close while the alert is up is refused without opening another.
    if (asking_ || !confirm) return false;
    // Tells an answer given during the call from a later one. An immediate Discard must not call
    // close() from within the close already running; it is returned through discardConfirmed_
    // instead.
    insideConfirm_ = true;
    QPointer<EditorWindowController> self(this);
    askDiscard([self](bool discard) {
        // An answer given at once is this close's; a later one closes again.
        if (self && discard && !self->insideConfirm_) self->close();
    });
    insideConfirm_ = false;
    return discardConfirmed_;
}

void EditorWindowController::askToDiscard(std::function<void(bool discard)> answer) {
    editor_.commitPendingText();
    if (closed_ || discardConfirmed_ || editor_.annotations().empty()) return answer(true);
    if (!confirm) return answer(false);
    // The question is about this window: it shows, in front, beside its alert.
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    askDiscard(std::move(answer));
}

// Questions that arrive while the alert is open join the list, so one alert answers a close and a
// quit together.
void EditorWindowController::askDiscard(std::function<void(bool discard)> then) {
    waiting_.push_back(std::move(then));
    if (asking_) return;
    asking_ = true;
    QPointer<EditorWindowController> self(this);
    confirm(this, [self](bool discard) {
        if (!self) return;
        // The flags are settled before the callbacks run, because a callback may call close(),
        // which reads them. Taking the list out first also keeps a callback that asks anew from
        // changing it during the loop.
        self->asking_ = false;
        if (discard) self->discardConfirmed_ = true;
        for (const auto& waiting : std::exchange(self->waiting_, {})) waiting(discard);
    });
}

void EditorWindowController::closeEvent(QCloseEvent* event) {
    // Closing again is accepted without repeating the steps below, so the closed callback and the
    // dock count are not run twice.
    if (closed_) return event->accept();
    if (!mayClose()) return event->ignore();
    event->accept();
    closed_ = true;
    // Closed while a quit waited for the alert (its drawing handed out meanwhile): nothing is left to lose.
    for (const auto& waiting : std::exchange(waiting_, {})) waiting(true);
    stopAnimation();
    if (presented_) halvor::DockPresence::windowClosed();
    // Moved into a local and called last: the callback may destroy this window, and nothing here
    // touches a member afterwards.
    if (Closed closed = std::exchange(onClose_, nullptr)) closed();
}

// MARK: - Layout

void EditorWindowController::layoutHeader() {
    // Leaves 12 pixels on either side, so a 900-pixel header gives the toolbar 876. A header
    // narrower than both insets gives it width 0 rather than a negative one.
    toolbar_->setGeometry(int(headerInset), 0, std::max(0, header_->width() - int(2 * headerInset)), header_->height());
}

void EditorWindowController::updateMinimumSize() {
    // As wide as the header's controls need, and never narrower than the window's own minimum.
    const int toolbarWidth = toolbar_->minimumSizeHint().width();
    // A width hint of zero or less means the toolbar has no size to report, and the insets alone
    // are not counted.
    const int width = std::max(int(minimumContentWidth), toolbarWidth > 0 ? toolbarWidth + int(2 * headerInset) : 0);
    setMinimumSize(width, int(minimumContentHeight));
}

// Only observes: each event still goes on to its widget. These two reactions keep the toolbar
// filling the header and the window wide enough for it.
bool EditorWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_ && event->type() == QEvent::Resize) layoutHeader();
    if (watched == toolbar_ && event->type() == QEvent::LayoutRequest) updateMinimumSize();
    return QWidget::eventFilter(watched, event);
}

}  // namespace pelvane
