#include "Capture/GIF/GIFTrimWindow.h"

#include "Capture/GIF/FilmStrip.h"
#include "Halvor/ScaleFollower.h"
#include "Capture/Shared/Background.h"
#include "Models/CaptureKind.h"
#include "Capture/Shared/RecordingFiles.h"
#include "GIFEncoding/GIFReader.h"
#include "GIFEncoding/GIFScaler.h"
#include "GIFEncoding/GIFWriter.h"
#include "Models/Error.h"
#include "Platform/AppPaths.h"
#include "Platform/FileClaim.h"
#include "Platform/Log.h"
#include "Platform/MainThread.h"
#include "Platform/Shutdown.h"
#include "Widgets/PlayPauseButton.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace pelvane {

namespace {

Log& log() {
    static Log instance = appLog("GIFTrimWindow");
    return instance;
}

QImage imageOf(const RgbaImage& rgba) {
    return QImage(rgba.pixels.data(), rgba.width, rgba.height, rgba.width * 4, QImage::Format_RGBA8888).copy();
}

SystemError unreadable() {
    return SystemError(QStringLiteral("pelvane"), 1, QStringLiteral("The GIF couldn't be read."));
}

}  // namespace

// The frame at the playhead, scaled to fit on black.
class FramePreview : public QWidget {
public:
    explicit FramePreview(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setMinimumSize(1, 1);
    }
    void setImage(QImage image) {
        image_ = std::move(image);
        QWidget::update();
    }
    const QImage& image() const { return image_; }
    // The largest picture worth decoding for it, in device pixels.
    QSize box() const { return (QSizeF(size()) * devicePixelRatioF()).toSize().expandedTo(QSize(1, 1)); }
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent*) override {
        if (onResize) onResize();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        if (image_.isNull()) return;
        QSize size = image_.size().scaled(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image_);
    }

private:
    QImage image_;
};

// What the reader finds: the frames' delays, the strip's thumbnails and the first frame whole; or why
// the file can't be read.
struct GIFTrimWindow::Layout {
    int frames = 0;
    std::vector<double> delays;
    std::vector<QImage> thumbnails;
    QImage first;
    QSize firstBox;  // what the first frame was scaled for
    std::optional<QString> error;
};

// The window's reader and the one thread that works on it, one job at a time. The thread is detached and
// holds this state, not the window: a read that blocks (a stalled network file; a pipe or a device is never
// opened) ties up only that thread, never the GUI, the window's closing or the program's exit. Once stopped,
// the queued jobs are dropped and the thread closes the file as it ends.
struct GIFTrimWindow::Loader : std::enable_shared_from_this<Loader> {
    QPointer<GIFTrimWindow> window;     // GUI thread only
    std::unique_ptr<GIFReader> reader;  // the worker thread only, as are the two below
    // The preview's picture, scaled as frames change the canvas; every change the reader reports goes to it.
    std::unique_ptr<GIFScaler> preview;
    QSize previewBox;
    std::atomic<bool> stopped{false};

    // The canvas at `index` scaled into `box`; null when the frame can't be read.
    QImage previewAt(int index, QSize box) {
        const GIFCanvas* canvas = reader ? reader->canvas(index) : nullptr;
        if (!canvas) {
            if (preview) preview->invalidate();
            return {};
        }
        const std::vector<PixelRect> changes = reader->takeChanges();
        if (!preview || previewBox != box) {
            preview = std::make_unique<GIFScaler>(reader->width(), reader->height(), box.width(), box.height());
            previewBox = box;
        }
        preview->update(*canvas, changes);
        return imageOf(preview->image());
    }

    static std::shared_ptr<Loader> start(GIFTrimWindow* window) {
        auto loader = std::make_shared<Loader>();
        loader->window = window;
        std::thread([loader, counted = std::make_unique<Shutdown::Running>()] { loader->run(); }).detach();
        return loader;
    }

    void add(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopped) return;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped = true;
            dropped.swap(jobs_);
        }
        wake_.notify_one();
    }

    // Hands a result to the window on the GUI thread, when it is still open.
    void deliver(std::function<void(GIFTrimWindow&)> result) {
        runOnMain([self = shared_from_this(), result = std::move(result)] {
            if (self->window && !self->stopped) result(*self->window);
        });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopped || !jobs_.empty(); });
            if (stopped) break;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        lock.unlock();
        reader.reset();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

GIFTrimWindow* GIFTrimWindow::show(const QString& path, std::function<void()> onDone) {
    auto* window = new GIFTrimWindow(path, std::move(onDone));
    OpenTrimWindows<GIFTrimWindow>::add(window);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->QWidget::show();
    window->raise();
    window->activateWindow();
    window->load();
    return window;
}

const std::vector<GIFTrimWindow*>& GIFTrimWindow::open() { return OpenTrimWindows<GIFTrimWindow>::all(); }

GIFTrimWindow::GIFTrimWindow(QString path, std::function<void()> onDone)
    : TrimWindowOutlets(CaptureKind::gif), path_(std::move(path)), onDone_(std::move(onDone)) {
    strip_ = new FilmStrip(0, {});
    setWindowTitle(QStringLiteral("Trim · ") + QFileInfo(path_).fileName());
    resize(760, 540);
    setMinimumSize(480, 380);
    // Dragged to a monitor of another scale, it keeps its size in points.
    halvor::ScaleFollower::attach(this);
    layOut();
    playButton_->setEnabled(false);
    trimButton_->setEnabled(false);
    strip_->onChange = [this] { update(); };
    playTimer_.setSingleShot(true);
    connect(&playTimer_, &QTimer::timeout, this, [this] {
        strip_->setPlayhead(strip_->playhead() < strip_->end() ? strip_->playhead() + 1 : strip_->start());
        update();
        scheduleNext();
    });
}

// Opens the file, reads its delays and decodes the thumbnails and the first frame, all on the loader's
// thread. Nothing is held at the canvas's full size: the reader keeps what the frames cover, and the
// thumbnails and the preview are scaled from that as the frames change it.
void GIFTrimWindow::load() {
    loader_ = Loader::start(this);
    loader_->add([loader = loader_.get(), file = QFile::encodeName(path_).toStdString(), box = preview_->box()] {
        Layout layout;
        std::string error;
        loader->reader = GIFReader::open(file, &error);
        GIFReader* reader = loader->reader.get();
        if (!reader) {
            layout.error = QString::fromUtf8(error.c_str());
        } else {
            reader->setStop(&loader->stopped);
            layout.frames = reader->frameCount();
            layout.delays = reader->delays();
            const int n = layout.frames;
            if (n >= 2) layout.first = loader->previewAt(0, box);
            layout.firstBox = box;
            GIFScaler thumbnails(reader->width(), reader->height(), 160, 160);
            for (int k = 0; k < 10 && n >= 2 && !loader->stopped; ++k) {
                const int index = std::min(k * n / 10, n - 1);
                const GIFCanvas* canvas = reader->canvas(index);
                const std::vector<PixelRect> changes = reader->takeChanges();
                if (!canvas) {
                    thumbnails.invalidate();
                    continue;
                }
                thumbnails.update(*canvas, changes);
                layout.thumbnails.push_back(imageOf(thumbnails.image()));
            }
            // The canvas has moved on from the first frame.
            if (loader->preview) loader->preview->invalidate();
        }
        loader->deliver([layout = std::move(layout)](GIFTrimWindow& window) mutable { window.loaded(std::move(layout)); });
    });
}

void GIFTrimWindow::loaded(Layout layout) {
    if (layout.error) {
        log().error("reading %s for trimming failed: %s", qPrintable(path_), qPrintable(*layout.error));
        post(QStringLiteral("Couldn't trim the GIF"), *layout.error, 4, Notifier::Action::none());
        close();
        return;
    }
    // One frame leaves nothing to trim.
    if (layout.frames < 2) {
        close();
        return;
    }
    frameCount_ = layout.frames;
    delays_ = std::move(layout.delays);
    double sum = 0;
    for (double d : delays_) {
        starts_.push_back(sum);
        sum += d;
    }
    total_ = sum;
    strip_->setFrames(frameCount_, std::move(layout.thumbnails));
    preview_->setImage(layout.first);
    shownPreview_ = layout.first.isNull() ? -1 : 0;
    // A preview resized meanwhile gets the frame again at its size.
    shownBox_ = layout.firstBox;
    playButton_->setEnabled(true);
    trimButton_->setEnabled(true);
    update();
}

// The frame is decoded on the loader's thread. One decode runs at a time; a playhead that moved meanwhile
// is decoded next, so fast scrubbing skips frames rather than queueing them.
void GIFTrimWindow::requestPreview(int index) {
    wantedPreview_ = index;
    const QSize box = preview_->box();
    if (previewPending_ || (index == shownPreview_ && box == shownBox_)) return;
    previewPending_ = true;
    loader_->add([loader = loader_.get(), index, box] {
        QImage image = loader->previewAt(index, box);
        loader->deliver([index, box, image = std::move(image)](GIFTrimWindow& window) {
            window.previewArrived(index, box, image);
        });
    });
}

void GIFTrimWindow::previewArrived(int index, QSize box, QImage image) {
    previewPending_ = false;
    preview_->setImage(std::move(image));
    shownPreview_ = index;
    shownBox_ = box;
    requestPreview(wantedPreview_);
}

GIFTrimWindow::~GIFTrimWindow() {
    if (loader_) loader_->stop();
}

void GIFTrimWindow::layOut() {
    preview_ = new FramePreview(this);
    // A larger preview decodes the frame again at its size.
    preview_->onResize = [this] {
        if (isLoaded() && wantedPreview_ >= 0) requestPreview(wantedPreview_);
    };
    playButton_ = new PlayPauseButton(this);
    playButton_->setFixedSize(32, 32);
    playButton_->setFocusPolicy(Qt::NoFocus);
    connect(playButton_, &QPushButton::clicked, this, [this] { togglePlay(); });

    readout_ = new QLabel(this);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    readout_->setFont(mono);
    readout_->setForegroundRole(QPalette::PlaceholderText);

    auto* discardButton = new QPushButton(QStringLiteral("Discard"), this);
    auto* trimButton = new QPushButton(QStringLiteral("Trim"), this);
    trimButton_ = trimButton;
    trimButton->setStyleSheet(QStringLiteral("QPushButton { background: #FFCC00; color: black; border-radius: 5px;"
                                             " padding: 4px 14px; }"
                                             " QPushButton:disabled { background: #66FFCC00; color: #66000000; }"));
    connect(discardButton, &QPushButton::clicked, this, [this] { discard(); });
    connect(trimButton, &QPushButton::clicked, this, [this] { trim(); });
    auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(enter, &QShortcut::activated, this, [this] { trim(); });
    // Escape leaves the file as it is, as the close button does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] { close(); });

    auto* upper = new QHBoxLayout;
    upper->setSpacing(10);
    upper->addWidget(playButton_);
    upper->addWidget(strip_, 1);
    auto* lower = new QHBoxLayout;
    lower->setSpacing(8);
    lower->addWidget(readout_);
    lower->addStretch(1);
    lower->addWidget(discardButton);
    lower->addWidget(trimButton);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 14);
    column->setSpacing(0);
    column->addWidget(preview_, 1);
    column->addSpacing(12);
    auto* rows = new QVBoxLayout;
    rows->setContentsMargins(16, 0, 16, 0);
    rows->setSpacing(10);
    rows->addLayout(upper);
    rows->addLayout(lower);
    column->addLayout(rows);
}

QString GIFTrimWindow::time(double seconds) {
    const int whole = int(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%04.1f", whole / 60, std::fmod(seconds, 60.0));
    return QString::fromLatin1(text);
}

QString GIFTrimWindow::readout() const { return readout_->text(); }

QSize GIFTrimWindow::previewPixels() const { return preview_->image().size(); }

void GIFTrimWindow::update() {
    if (!isLoaded()) return;
    requestPreview(strip_->playhead());
    const double from = starts_[size_t(strip_->start())];
    const double to = strip_->end() + 1 < int(starts_.size()) ? starts_[size_t(strip_->end() + 1)] : total_;
    char text[128];
    std::snprintf(text, sizeof text, " · %.1f s of %.1f s", to - from, total_);
    readout_->setText(time(from) + QStringLiteral(" – ") + time(to) + QString::fromUtf8(text));
}

void GIFTrimWindow::togglePlay() {
    if (!isLoaded()) return;
    if (playTimer_.isActive()) {
        stopPlaying();
        return;
    }
    playButton_->setPlaying(true);
    if (strip_->playhead() >= strip_->end()) strip_->setPlayhead(strip_->start());
    scheduleNext();
}

void GIFTrimWindow::scheduleNext() {
    playTimer_.start(int(std::lround(std::max(delays_[size_t(strip_->playhead())], 0.02) * 1000)));
}

void GIFTrimWindow::stopPlaying() {
    playTimer_.stop();
    playButton_->setPlaying(false);
}

void GIFTrimWindow::trim() {
    if (trimming_ || !isLoaded()) return;
    stopPlaying();
    const int kept = strip_->end() - strip_->start() + 1;
    const int count = frameCount_;
    if (kept >= count) {
        close();
        return;
    }
    trimming_ = true;
    rewrite(path_, delays_, strip_->start(), strip_->end())
        .then(this,
              [this, kept, count] {
                  refreshHistory();
                  post(QStringLiteral("Trimmed"), QStringLiteral("%1 of %2 frames kept").arg(kept).arg(count), 2,
                       Notifier::Action::reveal(path_));
                  close();
                  finishClosing();
              })
        .onFailed(this, [this](const std::exception& error) {
            const auto* e = dynamic_cast<const Error*>(&error);
            const QString reason = e ? e->localizedDescription() : QString::fromLocal8Bit(error.what());
            log().error("trimming %s failed: %s", qPrintable(path_), qPrintable(reason));
            post(QStringLiteral("Couldn't trim the GIF"), reason, 4, Notifier::Action::none());
            close();
            finishClosing();
        });
}

void GIFTrimWindow::discard() {
    stopPlaying();
    trash(path_);
    refreshHistory();
    close();
}

void GIFTrimWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    stopPlaying();
    if (closed_) return;
    closed_ = true;
    if (loader_) loader_->stop();
    OpenTrimWindows<GIFTrimWindow>::remove(this);
    if (onDone_) onDone_();
    // A rewrite still running holds the window until it ends.
    if (!trimming_) deleteLater();
}

void GIFTrimWindow::finishClosing() {
    trimming_ = false;
    if (closed_) deleteLater();
}

QFuture<void> GIFTrimWindow::rewrite(const QString& path, std::vector<double> delays, int first, int last) {
    return runInBackground([path, delays = std::move(delays), first, last] { rewriteNow(path, delays, first, last); });
}

void GIFTrimWindow::rewriteNow(const QString& path, const std::vector<double>& delays, int first, int last,
                               GIFWriter::FrameEncoder encoder) {
    std::unique_ptr<GIFReader> reader = GIFReader::open(QFile::encodeName(path).toStdString());
    if (!reader || first < 0 || last < first || last >= reader->frameCount()) throw unreadable();
    // Nothing is written without the first frame: the file stays as it was, and the failure is told.
    if (!reader->canvas(first)) throw unreadable();

    const QString output = RecordingFiles::newPrivateFile(AppPaths::gifRecordingsFolder(), QStringLiteral("gif"),
                                                          QStringLiteral("pelvane-trim"));
    const int kept = last - first + 1;
    double t = 0;
    GIFWriter::Stats written;
    try {
        // Frames wait as copies of the canvas sharing its tiles: what one holds of its own is what the frames
        // read while it waits redrew, at most one frame's tiles for each frame in flight and a whole canvas
        // in all. Large frames get fewer slots, so that stays near 256 MiB together, one frame at least.
        const PixelRect whole{0, 0, reader->width(), reader->height()};
        const int64_t canvasBytes = int64_t(whole.width) * whole.height * 4;
        int64_t frameBytes = 1;
        constexpr int side = GIFCanvas::tileSide;
        for (int i = first; i <= last; ++i) {
            const PixelRect area = reader->frameInfo(i).area.intersected(whole);
            if (!area.isEmpty())
                frameBytes = std::max(frameBytes, std::min(canvasBytes, int64_t(area.width + 2 * side) * (area.height + 2 * side) * 4));
        }
        int pending = 32;
        while (pending > 1 && pending * std::min(canvasBytes, pending * frameBytes) > (int64_t(256) << 20)) --pending;
        GIFWriter writer(QFile::encodeName(output).toStdString(), reader->width(), reader->height(), pending,
                         std::move(encoder));
        for (int i = first; i <= last; ++i) {
            const GIFCanvas* canvas = reader->canvas(i);
            // A trim without one of its frames is not what was asked for: the file stays as it was.
            if (!canvas) throw unreadable();
            PixelRect redrawn;
            for (const PixelRect& part : reader->takeChanges()) redrawn = redrawn.united(part);
            // A frame that changes nothing is still a frame: it redraws one pixel as it is, and keeps its delay.
            if (redrawn.isEmpty()) redrawn = {0, 0, 1, 1};
            std::optional<RectF> changed;
            if (i > first) changed = RectF{double(redrawn.x), double(redrawn.y), double(redrawn.width), double(redrawn.height)};
            auto frame = std::make_shared<const GIFCanvas>(*canvas);
            // Times only grow here, so a refusal means every slot is taken: wait for one, within a bound.
            const auto since = std::chrono::steady_clock::now();
            while (!writer.addCanvas(frame, t, changed)) {
                if (std::chrono::steady_clock::now() - since > std::chrono::minutes(2)) throw unreadable();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const double delay = i < int(delays.size()) ? delays[size_t(i)] : reader->delaySeconds(i);
            t += std::max(delay, 0.02);
        }
        written = writer.finish(t);
    } catch (const GIFWriterError& error) {
        throw SystemError(QStringLiteral("pelvane"), 2, QString::fromLocal8Bit(error.what()));
    }
    if (written.framesWritten != kept)
        throw SystemError(QStringLiteral("pelvane"), 3,
                          QStringLiteral("Only %1 of the %2 kept frames could be written.").arg(written.framesWritten).arg(kept));
    std::error_code error;
    FileClaim::replace(output, path, error);
    if (error)
        throw SystemError(QStringLiteral("posix"), error.value(), QString::fromLocal8Bit(error.message().c_str()));
}

}  // namespace pelvane
