#include "Capture/GIF/GIFTrimWindow.h"

#include "Capture/GIF/FilmStrip.h"
#include "Capture/Shared/Background.h"
#include "Capture/Shared/CaptureKind.h"
#include "GIFEncoding/GIFWriter.h"
#include "Halvor/DockPresence.h"
#include "History/HistoryStore.h"
#include "Models/Error.h"
#include "Platform/FileClaim.h"
#include "Platform/Log.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace pelvane {

namespace {

Log& log() {
    static Log instance = appLog("GIFTrimWindow");
    return instance;
}

std::vector<GIFTrimWindow*>& openWindows() {
    static std::vector<GIFTrimWindow*> windows;
    return windows;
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

protected:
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

GIFTrimWindow* GIFTrimWindow::show(const QString& path, std::function<void()> onDone) {
    std::unique_ptr<GIFReader> reader = GIFReader::open(QFile::encodeName(path).toStdString());
    if (!reader || reader->frameCount() < 2) return nullptr;
    auto* window = new GIFTrimWindow(path, std::move(reader), std::move(onDone));
    openWindows().push_back(window);
    halvor::DockPresence::windowOpened();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->QWidget::show();
    window->raise();
    window->activateWindow();
    return window;
}

const std::vector<GIFTrimWindow*>& GIFTrimWindow::open() { return openWindows(); }

GIFTrimWindow::GIFTrimWindow(QString path, std::unique_ptr<GIFReader> reader, std::function<void()> onDone)
    : path_(std::move(path)), reader_(std::move(reader)), onDone_(std::move(onDone)) {
    post = [](const QString& title, const QString& body, double seconds, const Notifier::Action& action) {
        Notifier::shared().post(title, body, seconds, action);
    };
    refreshHistory = [] { HistoryStore::shared().refresh(); };
    trash = [](const QString& file) {
        HistoryItem item;
        item.id = file;
        item.path = file;
        item.kind = CaptureKind::gif;
        HistoryStore::shared().deleteItem(item);
    };

    delays_ = reader_->delays();
    double sum = 0;
    for (double d : delays_) {
        starts_.push_back(sum);
        sum += d;
    }
    total_ = sum;

    const int n = reader_->frameCount();
    std::vector<QImage> thumbnails;
    for (int k = 0; k < 10; ++k) {
        if (const auto frame = reader_->frame(std::min(k * n / 10, n - 1)))
            thumbnails.push_back(imageOf(*frame).scaled(160, 160, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    strip_ = new FilmStrip(n, std::move(thumbnails));

    setWindowTitle(QStringLiteral("Trim · ") + QFileInfo(path_).fileName());
    resize(760, 540);
    setMinimumSize(480, 380);
    layOut();
    strip_->onChange = [this] { update(); };
    playTimer_.setSingleShot(true);
    connect(&playTimer_, &QTimer::timeout, this, [this] {
        strip_->setPlayhead(strip_->playhead() < strip_->end() ? strip_->playhead() + 1 : strip_->start());
        update();
        scheduleNext();
    });
    update();
}

GIFTrimWindow::~GIFTrimWindow() = default;

void GIFTrimWindow::layOut() {
    preview_ = new FramePreview(this);
    playButton_ = new QPushButton(this);
    playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    playButton_->setAccessibleName(QStringLiteral("Play"));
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
    trimButton->setStyleSheet(QStringLiteral("QPushButton { background: #FFCC00; color: black; border-radius: 5px;"
                                             " padding: 4px 14px; }"));
    connect(discardButton, &QPushButton::clicked, this, [this] { discard(); });
    connect(trimButton, &QPushButton::clicked, this, [this] { trim(); });
    auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(enter, &QShortcut::activated, this, [this] { trim(); });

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

void GIFTrimWindow::update() {
    if (const auto frame = reader_->frame(strip_->playhead())) preview_->setImage(imageOf(*frame));
    else preview_->setImage({});
    const double from = starts_[size_t(strip_->start())];
    const double to = strip_->end() + 1 < int(starts_.size()) ? starts_[size_t(strip_->end() + 1)] : total_;
    char text[128];
    std::snprintf(text, sizeof text, " · %.1f s of %.1f s", to - from, total_);
    readout_->setText(time(from) + QStringLiteral(" – ") + time(to) + QString::fromUtf8(text));
}

void GIFTrimWindow::togglePlay() {
    if (playTimer_.isActive()) {
        stopPlaying();
        return;
    }
    playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    playButton_->setAccessibleName(QStringLiteral("Pause"));
    if (strip_->playhead() >= strip_->end()) strip_->setPlayhead(strip_->start());
    scheduleNext();
}

void GIFTrimWindow::scheduleNext() {
    playTimer_.start(int(std::lround(std::max(delays_[size_t(strip_->playhead())], 0.02) * 1000)));
}

void GIFTrimWindow::stopPlaying() {
    playTimer_.stop();
    playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    playButton_->setAccessibleName(QStringLiteral("Play"));
}

void GIFTrimWindow::trim() {
    if (trimming_) return;
    stopPlaying();
    const int kept = strip_->end() - strip_->start() + 1;
    const int count = reader_->frameCount();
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
    halvor::DockPresence::windowClosed();
    auto& windows = openWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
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

void GIFTrimWindow::rewriteNow(const QString& path, const std::vector<double>& delays, int first, int last) {
    std::unique_ptr<GIFReader> reader = GIFReader::open(QFile::encodeName(path).toStdString());
    if (!reader || first < 0 || last < first || last >= reader->frameCount()) throw unreadable();
    std::optional<RgbaImage> frame = reader->frame(first);
    // Nothing is written without the first frame: the file stays as it was, and the failure is told.
    if (!frame) throw unreadable();

    const QString output = QDir(QDir::tempPath())
                               .filePath(QStringLiteral("pelvane-trim-") +
                                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                         QStringLiteral(".gif"));
    double t = 0;
    try {
        GIFWriter writer(QFile::encodeName(output).toStdString(), frame->width, frame->height, 32);
        for (int i = first; i <= last; ++i) {
            if (i > first) frame = reader->frame(i);
            if (!frame) continue;
            auto image = std::make_shared<const RgbaImage>(std::move(*frame));
            // Times only grow here, so a refusal means every slot is taken: wait for one, within a bound.
            const auto since = std::chrono::steady_clock::now();
            while (!writer.add(image, t)) {
                if (std::chrono::steady_clock::now() - since > std::chrono::minutes(2)) throw unreadable();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const double delay = i < int(delays.size()) ? delays[size_t(i)] : reader->delaySeconds(i);
            t += std::max(delay, 0.02);
        }
        writer.finish(t);
    } catch (const GIFWriterError& error) {
        throw SystemError(QStringLiteral("pelvane"), 2, QString::fromLocal8Bit(error.what()));
    }
    std::error_code error;
    FileClaim::replace(output, path, error);
    if (error)
        throw SystemError(QStringLiteral("posix"), error.value(), QString::fromLocal8Bit(error.message().c_str()));
}

}  // namespace pelvane
