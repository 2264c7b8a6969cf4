#include "Capture/Video/VideoTrimWindow.h"

#include "Capture/GIF/FilmStrip.h"
#include "Halvor/ScaleFollower.h"
#include "Capture/Shared/Background.h"
#include "Models/CaptureKind.h"
#include "Capture/Shared/RecordingFiles.h"
#include "Models/Error.h"
#include "Platform/AppPaths.h"
#include "Platform/FileClaim.h"
#include "Platform/Log.h"
#include "Platform/Shutdown.h"
#include "VideoWriting/FFmpegLog.h"
#include "VideoWriting/VideoCut.h"
#include "VideoWriting/VideoReader.h"
#include "Widgets/PlayPauseButton.h"

#include <QAudioOutput>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

Log& log() {
    static Log instance = appLog("VideoTrimWindow");
    return instance;
}

}  // namespace

VideoTrimWindow::VideoTrimWindow(QString path, MakeGIF onMakeGIF, std::function<void()> onDone)
    : TrimWindowOutlets(CaptureKind::video),
      path_(std::move(path)),
      onMakeGIF_(std::move(onMakeGIF)),
      onDone_(std::move(onDone)) {
    setWindowTitle(QStringLiteral("Trim · ") + QFileInfo(path_).fileName());
    resize(760, 520);
    setMinimumSize(480, 360);
    // Dragged to a monitor of another scale, it keeps its size in points.
    halvor::ScaleFollower::attach(this);

    // The player's decoder probes for hardware it may not find; FFmpeg's words about that go to our log.
    routeFFmpegLog();
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    video_ = new QVideoWidget(this);
    player_->setAudioOutput(audio_);
    player_->setVideoOutput(video_);
    video_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QPalette black = video_->palette();
    black.setColor(QPalette::Window, Qt::black);
    video_->setPalette(black);
    video_->setAutoFillBackground(true);

    // The trim bar: play, the strip, and its own Trim and Cancel.
    trimBar_ = new QWidget(this);
    playButton_ = new PlayPauseButton(trimBar_);
    playButton_->setFixedSize(32, 32);
    connect(playButton_, &QPushButton::clicked, this, [this] {
        if (player_->playbackState() == QMediaPlayer::PlayingState) player_->pause();
        else player_->play();
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        playButton_->setPlaying(state == QMediaPlayer::PlayingState);
    });
    auto* trimButton = new QPushButton(QStringLiteral("Trim"), trimBar_);
    trimButton->setStyleSheet(QStringLiteral("QPushButton { background: #FFCC00; color: black; border-radius: 5px;"
                                             " padding: 4px 14px; }"));
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"), trimBar_);
    connect(trimButton, &QPushButton::clicked, this, [this] { trim(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] { cancel(); });
    auto* barRow = new QHBoxLayout(trimBar_);
    barRow->setContentsMargins(16, 8, 16, 0);
    barRow->setSpacing(10);
    barRow->addWidget(playButton_);
    barRow->addStretch(1);  // the strip takes this place once the video is read
    barRow->addWidget(cancelButton);
    barRow->addWidget(trimButton);
    trimBar_->hide();

    // The bottom bar.
    auto* hint = hint_ = new QLabel(QStringLiteral("Drag the yellow handles, then Trim."), this);
    QFont small = hint->font();
    small.setPixelSize(12);
    hint->setFont(small);
    hint->setForegroundRole(QPalette::PlaceholderText);
    auto* discardButton = new QPushButton(QStringLiteral("Discard"), this);
    auto* gifButton = new QPushButton(QStringLiteral("Save as GIF"), this);
    connect(discardButton, &QPushButton::clicked, this, [this] { discard(); });
    connect(gifButton, &QPushButton::clicked, this, [this] { saveAsGIF(); });
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(16, 10, 16, 12);
    bottom->setSpacing(8);
    bottom->addWidget(hint);
    bottom->addStretch(1);
    bottom->addWidget(discardButton);
    bottom->addWidget(gifButton);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(video_, 1);
    column->addWidget(trimBar_);
    column->addLayout(bottom);

    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        if (!strip_ || player_->playbackState() != QMediaPlayer::PlayingState) return;
        strip_->setPlayhead(int(double(ms) / 1000.0 * layout_.stepsPerSecond));
        // Playback stays within the kept range.
        if (const auto range = keptRange(); range && double(ms) / 1000.0 >= range->start + range->duration) {
            player_->pause();
            player_->setPosition(qint64(std::llround(range->start * 1000)));
        }
    });
    // Qt's player opens what it is given with FFmpeg on this thread, letting FFmpeg guess its kind: it gets
    // only a file that opened first, off this thread, as a movie of ours with a video, and by a name that
    // leads to that very file, whatever is put in its place meanwhile.
    runInBackground([path = path_] {
        return VideoReader::playable(QFile::encodeName(path).toStdString(), true);
    }).then(this, [this](std::optional<VideoReader::Playable> playable) {
        if (closed_) return;
        if (playable) {
            shown_ = playable->held;
            shownPath_ = QFile::decodeName(playable->path.c_str());
            player_->setSource(QUrl::fromLocalFile(shownPath_));
            return;
        }
        log().error("%s couldn't be read as a video", qPrintable(path_));
        hint_->setText(QStringLiteral("The video couldn't be read."));
    });
}

VideoTrimWindow::~VideoTrimWindow() = default;

const std::vector<VideoTrimWindow*>& VideoTrimWindow::open() { return OpenTrimWindows<VideoTrimWindow>::all(); }

void VideoTrimWindow::present() {
    OpenTrimWindows<VideoTrimWindow>::add(this);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();
    raise();
    activateWindow();

    // Ready to play: read the frame rate and the thumbnails, then show the handles. A video that never
    // becomes ready keeps the player and the bottom bar only.
    const auto whenReady = [this] {
        if (ready_) return;
        ready_ = true;
        // Paused at the start, the player shows the first picture until Play.
        if (player_->playbackState() == QMediaPlayer::StoppedState) player_->pause();
        // From the file the player reads.
        runInBackground([path = shownPath_, held = shown_] { return readLayout(path); }).then(this, [this](Layout layout) {
            if (closed_ || Shutdown::begun()) return;
            if (layout.steps > 0) showTrimBar(std::move(layout));
            // No handles will come to drag.
            else hint_->setText(QStringLiteral("The video couldn't be read."));
        });
    };
    const auto isReady = [this] {
        const auto status = player_->mediaStatus();
        return status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia;
    };
    if (isReady()) whenReady();
    else
        connect(player_, &QMediaPlayer::mediaStatusChanged, this, [whenReady, isReady] {
            if (isReady()) whenReady();
        });
}

VideoTrimWindow::Layout VideoTrimWindow::readLayout(const QString& path) {
    Layout layout;
    try {
        VideoReader reader(QFile::encodeName(path).toStdString(), true);
        layout.duration = reader.duration();
        // The handles move in steps of the nominal frame interval, whatever the average rate: a screen
        // recording of a still area holds a few pictures over a long time.
        const double nominal = reader.nominalFramesPerSecond();
        layout.stepsPerSecond = nominal >= 1 && nominal <= 240 ? nominal : 60;
        if (layout.duration * layout.stepsPerSecond > maxSteps) layout.stepsPerSecond = maxSteps / layout.duration;
        layout.steps = int(std::ceil(layout.duration * layout.stepsPerSecond - 1e-6));
        const QSize size = QSize(reader.width(), reader.height()).scaled(160, 160, Qt::KeepAspectRatio);
        for (int k = 0; k < 10 && size.width() > 0 && size.height() > 0 && !Shutdown::begun(); ++k) {
            const double at = layout.duration * k / 10;
            reader.read(at, std::max(layout.duration, at) + 1, size.width(), size.height(),
                        [&](const uint8_t* bgra, int stride, double time) {
                            if (std::isfinite(time) && time + 0.0005 < at) return true;
                            layout.thumbnails.push_back(
                                QImage(bgra, size.width(), size.height(), stride, QImage::Format_ARGB32).copy());
                            return false;
                        });
        }
    } catch (const std::exception& error) {
        // The quit stops the reading: no failure.
        if (!Shutdown::begun()) log().error("reading %s for the trim bar failed: %s", qPrintable(path), error.what());
        layout.steps = 0;
    }
    return layout;
}

void VideoTrimWindow::showTrimBar(Layout layout) {
    layout_ = std::move(layout);
    strip_ = new FilmStrip(layout_.steps, layout_.thumbnails, trimBar_);
    strip_->setAccessibleName(QStringLiteral("Kept part of the video"));
    auto* row = static_cast<QHBoxLayout*>(trimBar_->layout());
    delete row->takeAt(1);
    row->insertWidget(1, strip_, 1);
    strip_->onChange = [this] {
        player_->pause();
        player_->setPosition(qint64(std::llround(strip_->playhead() / layout_.stepsPerSecond * 1000)));
    };
    trimBar_->show();
}

QString VideoTrimWindow::hintText() const { return hint_->text(); }

bool VideoTrimWindow::isTrimBarShown() const { return strip_ && trimBar_->isVisible(); }

std::optional<TimeRange> VideoTrimWindow::keptRange() const {
    if (!strip_ || layout_.stepsPerSecond <= 0) return std::nullopt;
    const double start = strip_->start() / layout_.stepsPerSecond;
    const double end = std::min((strip_->end() + 1) / layout_.stepsPerSecond, layout_.duration);
    if (!(end > start)) return std::nullopt;
    return TimeRange{start, end - start};
}

void VideoTrimWindow::trim() {
    if (trimming_) return;
    const std::optional<TimeRange> range = keptRange();
    if (!range) {
        close();
        return;
    }
    trimming_ = true;
    player_->stop();
    cut(path_, *range)
        .then(this,
              [this, kept = range->duration] {
                  post(QStringLiteral("Trimmed"), QString::asprintf("%.1f s kept", kept), 2, Notifier::Action::reveal(path_));
                  close();
                  finishClosing();
              })
        .onFailed(this, [this](const std::exception& error) {
            log().error("trimming %s failed: %s", qPrintable(path_), qPrintable(describe(error)));
            post(QStringLiteral("Couldn't trim the video"), describe(error), 4, Notifier::Action::none());
            close();
            finishClosing();
        });
}

void VideoTrimWindow::cancel() { close(); }

void VideoTrimWindow::saveAsGIF() {
    if (onMakeGIF_) onMakeGIF_(path_, keptRange());
    player_->pause();
    close();
}

void VideoTrimWindow::discard() {
    player_->pause();
    trash(path_);
    refreshHistory();
    close();
}

void VideoTrimWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (closed_) return;
    closed_ = true;
    // The player lets go of the sound server and the video widget now, not when the process ends: an audio
    // output still playing then faults or hangs in the exit handlers.
    player_->stop();
    player_->setSource(QUrl());
    player_->setAudioOutput(nullptr);
    player_->setVideoOutput(nullptr);
    delete std::exchange(audio_, nullptr);
    OpenTrimWindows<VideoTrimWindow>::remove(this);
    if (onDone_) onDone_();
    // A cut still running holds the window until it ends.
    if (!trimming_) deleteLater();
}

void VideoTrimWindow::finishClosing() {
    trimming_ = false;
    if (closed_) deleteLater();
}

QFuture<void> VideoTrimWindow::cut(const QString& path, TimeRange range) {
    return runInBackground([path, range] { cutNow(path, range); });
}

void VideoTrimWindow::cutNow(const QString& path, TimeRange range) {
    // The cut creates the file itself, 0600.
    const QString output = RecordingFiles::newFile(AppPaths::gifRecordingsFolder(), QStringLiteral("mp4"), QStringLiteral("pelvane-trim"));
    try {
        cutVideo(QFile::encodeName(path).toStdString(), QFile::encodeName(output).toStdString(), range.start,
                 range.start + range.duration);
    } catch (const VideoCutError& error) {
        throw SystemError(QStringLiteral("pelvane"), 3, QString::fromLocal8Bit(error.what()));
    }
    std::error_code error;
    FileClaim::replace(output, path, error);
    if (error)
        throw SystemError(QStringLiteral("posix"), error.value(), QString::fromLocal8Bit(error.message().c_str()));
}

}  // namespace pelvane
