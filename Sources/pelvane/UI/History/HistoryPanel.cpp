/*
 * Wires the history rail to a frameless window that slides in from a screen edge and out again.
 * The constructor turns the rail's actions into calls on the panel and its services, and hands the
 * rail to a ShadowedGlass whose slides show() and hide() start. hiding_ marks a slide-out under
 * way: hide() sets it, show() clears it, and the end of the slide takes the window down only if it
 * is still set. Image reading and uploads run on the thread pool and come back through a
 * QFutureWatcher owned by the panel.
 */
#include "UI/History/HistoryPanel.h"

#include "HalvorReports/Reports.h"
#include "History/HistoryStore.h"
#include "Models/AppSettings.h"
#include "Platform/ActiveWindow.h"
#include "Platform/ScreenSpace.h"
#include "Platform/WindowFocusWatch.h"
#include "Platform/WindowStates.h"
#include "Platform/Workspace.h"
#include "Services/Upload/UploadService.h"
#include "UI/History/HistoryRail.h"
#include "UI/History/ShadowedGlass.h"
#include "UI/History/Thumbnails.h"

#include <QCursor>
#include <QEvent>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>
#include <stdexcept>
#include <variant>

namespace pelvane {

namespace {

// The frameless top-level window: hides the panel on Escape.
class PanelWindow : public QWidget {
public:
    explicit PanelWindow(std::function<void()> hide)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), hide_(std::move(hide)) {
        setAttribute(Qt::WA_TranslucentBackground);
        setWindowTitle("History");
        // Holds only until show() sets the real geometry for the chosen edge and screen.
        resize(340, 600);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Reached when the focused child leaves the key unhandled; the rail handles Escape itself
        // while it has the focus.
        if (event->key() == Qt::Key_Escape) hide_();
        else QWidget::keyPressEvent(event);
    }

private:
    std::function<void()> hide_;
};

}  // namespace

HistoryPanel::Services HistoryPanel::systemServices() {
    Services s;
    s.store = &HistoryStore::shared();
    s.settings = &AppSettings::shared();
    s.post = [](const QString& title, const QString& body, double duration, const Notifier::Action& action) {
        Notifier::shared().post(title, body, duration, action);
    };
    s.error = [](const std::exception& error) { Notifier::shared().error(error); };
    s.reveal = [](const QString& path) { Workspace::system().reveal(path); };
    // A new UploadService for each call, made on the worker that runs it, so parallel uploads
    // share no service object.
    s.upload = [](const QUrl& fileAt, CaptureKind kind) { return UploadService().upload(fileAt, kind); };
    s.note = [](const QString& text) { halvor::Reports::note(text); };
    return s;
}

HistoryPanel::HistoryPanel(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    // Made first: the glass, the focus watch and the layout below all need the window.
    window_ = std::make_unique<PanelWindow>([this] { hide(); });
    HistoryRail::Actions actions;
    actions.close = [this] { hide(); };
    actions.edit = [this](const HistoryItem& item) { edit(item); };
    actions.trim = [this](const QString& path, CaptureKind kind) {
        // Hides before calling out, so the slide-out has begun when the trim handler runs; makeGIF
        // below leaves the panel up.
        hide();
        if (onTrim) onTrim(path, kind);
    };
    actions.makeGIF = [this](const QString& path) {
        if (onMakeGIF) onMakeGIF(path);
    };
    actions.upload = [this](const HistoryItem& item, const QString& path) { upload(item, path); };
    actions.reveal = [this](const QString& path) { services_.reveal(path); };
    actions.post = [this](const QString& title, const QString& body, double duration) {
        services_.post(title, body, duration, Notifier::Action::none());
    };
    rail_ = new HistoryRail(*services_.store, *services_.settings, std::move(actions), services_.now);
    shell_ = new ShadowedGlass(rail_, window_.get());
    // Losing the keys hides the panel. On X11 the server's own focus events tell it (see WindowFocusWatch);
    // elsewhere Qt's focus window does.
    if (QGuiApplication::platformName() == "xcb") {
        // winId() creates the native window if there is none yet, so the watch has an id to follow
        // before the first show(). The queued call puts hide() off to a later turn of the event
        // loop instead of running it inside the watch's callback.
        focusWatch_ = std::make_unique<WindowFocusWatch>(uint32_t(window_->winId()), [this] {
            QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
        });
    } else {
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
            const QWindow* ours = window_->windowHandle();
            // The null check matters because windowHandle() may be null too, and two nulls must
            // not count as the panel having the focus.
            if (focused && focused == ours) {
                hadFocus_ = true;
            } else if (hadFocus_) {
                hadFocus_ = false;
                hide();
            }
        });
    }
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shell_);
}

// Defaulted here, where WindowFocusWatch is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
HistoryPanel::~HistoryPanel() = default;

QWidget* HistoryPanel::window() const { return window_.get(); }

bool HistoryPanel::isVisible() const { return window_->isVisible(); }

// Uses the window's present size and edge_, so show() must set both before it asks. A 376 x 1080
// panel on the right gives (376, 0), and a 276 high one at the top gives (0, -276), since y runs
// down in Qt.
QPoint HistoryPanel::offscreen() const {
    const QSize size = window_->size();
    switch (edge_) {
    case HistoryEdge::right: return {size.width(), 0};
    case HistoryEdge::left: return {-size.width(), 0};
    case HistoryEdge::top: return {0, -size.height()};
    }
    return {};
}

void HistoryPanel::show() {
    if (services_.note) services_.note("Opened the history");
    services_.store->refresh();
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // The mouse may lie on no screen, in which case the primary one serves; with no screen at all
    // nothing is shown.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const ScreenSpace space = ScreenSpace::current();
    edge_ = services_.settings->historyEdge();
    const HistoryPanelGeometry geometry = HistoryPanelGeometry::make(space.fromQt(QRectF(screen->availableGeometry())), edge_);
    // Also calls off a slide-out still running: its end callback finds the flag cleared and leaves
    // the window up.
    hiding_ = false;
    shell_->setInsets(geometry.insets);
    window_->setGeometry(space.toQt(geometry.frame).toAlignedRect());
    // On every desktop, in no taskbar or pager: the window manager forgets these when the panel is withdrawn.
    const bool xcb = QGuiApplication::platformName() == "xcb";
    // Set before the window is mapped, then once more by keepAuxiliaryOnceMapped() after it is.
    if (xcb) WindowStates::setAuxiliary(uint32_t(window_->winId()), true);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // The window manager may refuse an application's own request (focus stealing prevention); the panel
    // asks as a pager does, as the hotkey and the tray mean it to come forward.
    if (xcb) ActiveWindow::activate(uint32_t(window_->winId()));
    shell_->slideIn(offscreen());
    rail_->appeared();
    // 200 looks at 50 ms each keep trying for about 10 seconds.
    if (xcb) keepAuxiliaryOnceMapped(200);
}

void HistoryPanel::keepAuxiliaryOnceMapped(int triesLeft) {
    // The timer has the panel as its context, so a pending look is dropped when the panel is
    // destroyed. A look that finds the panel hidden or sliding out ends the chain; otherwise
    // isExposed() serves as the sign that the window is mapped.
    QTimer::singleShot(50, this, [this, triesLeft] {
        if (!window_->isVisible() || hiding_) return;
        const QWindow* handle = window_->windowHandle();
        if (handle && handle->isExposed()) {
            WindowStates::setAuxiliary(uint32_t(window_->winId()), true);
            return;
        }
        if (triesLeft > 1) keepAuxiliaryOnceMapped(triesLeft - 1);
    });
}

void HistoryPanel::hide() {
    // Several paths can ask for the same hide, such as Escape followed by the loss of focus; this
    // keeps a second request from starting the slide again.
    if (!isVisible() || hiding_) return;
    hiding_ = true;
    // The slide's end may come after the panel is gone, so the callback checks a QPointer and not
    // a bare this.
    QPointer<HistoryPanel> self(this);
    shell_->slideOut(offscreen(), [self] {
        if (!self || !self->hiding_) return;
        self->hiding_ = false;
        self->window_->hide();
    });
}

void HistoryPanel::edit(const HistoryItem& item) {
    if (!item.path) return;
    // The file is read on the pool; the panel slides out once there is an image to edit.
    auto* watcher = new QFutureWatcher<QImage>(this);
    // Connected before setFuture(), so that a read which ends quickly still delivers its finished
    // signal.
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher] {
        const QImage image = watcher->result();
        watcher->deleteLater();
        // A null image leaves the panel open and the editor unopened.
        if (image.isNull()) return;
        hide();
        const QScreen* main = QGuiApplication::primaryScreen();
        // The ratio is the primary screen's, or 2.0 when there is none.
        if (onEdit) onEdit(image, main ? main->devicePixelRatio() : 2.0);
    });
    // The path is copied into the task, because the item is only a reference and may be gone
    // before the worker runs.
    watcher->setFuture(QtConcurrent::run([path = *item.path] { return Thumbnails::firstImage(path); }));
}

void HistoryPanel::upload(const HistoryItem& item, const QString& path) {
    using Outcome = std::variant<UploadResult, std::exception_ptr>;
    // On a worker: on the GUI thread the service would wait in a nested event loop, and two uploads would
    // stack. Each upload is independent; its notice comes whatever happened to the panel meanwhile.
    ++uploads_;
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        const Outcome outcome = watcher->result();
        watcher->deleteLater();
        --uploads_;
        if (const auto* result = std::get_if<UploadResult>(&outcome)) {
            services_.post("Uploaded — link copied", result->url.toString(), 2, Notifier::Action::open(result->url));
            return;
        }
        // Rethrowing is how the stored exception gets its type back, so the notifier receives the
        // original error. Anything not derived from std::exception gets a general message.
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(outcome));
        } catch (const std::exception& error) {
            services_.error(error);
        } catch (...) {
            services_.error(std::runtime_error("The upload failed."));
        }
    });
    // The worker gets its own copies of the upload function, the URL and the kind, and so does not
    // touch the panel. A failure is returned as a value in the variant, which keeps the original
    // exception for the GUI thread instead of leaving its passage to QtConcurrent.
    watcher->setFuture(QtConcurrent::run([upload = services_.upload, url = QUrl::fromLocalFile(path), kind = item.kind]() -> Outcome {
        try {
            return upload(url, kind);
        } catch (...) {
            return std::current_exception();
        }
    }));
}

}  // namespace pelvane
