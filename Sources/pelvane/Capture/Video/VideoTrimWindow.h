#pragma once

#include "Models/CaptureControl.h"
#include "Capture/Shared/TrimWindowOutlets.h"

#include <QFuture>
#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QVideoWidget;

namespace pelvane {

class FilmStrip;
class PlayPauseButton;

// The window in which a recorded video is shortened, turned into a GIF or thrown away: the player above,
// a trim bar with two yellow handles and its own Trim and Cancel buttons, and a bottom bar. Trim cuts the
// kept range out without re-encoding and replaces the file in place.
class VideoTrimWindow : public QWidget, public TrimWindowOutlets {
public:
    using MakeGIF = std::function<void(const QString& path, std::optional<TimeRange> range)>;

    VideoTrimWindow(QString path, MakeGIF onMakeGIF, std::function<void()> onDone);
    ~VideoTrimWindow() override;

    // The windows on screen; a window keeps itself alive until it closes.
    static const std::vector<VideoTrimWindow*>& open();
    // Counts the window in, centres and shows it; the trim bar appears once the video is ready to play.
    void present();

    // Cuts `range` out of the video without re-encoding and puts it in the file's place. Runs on the
    // thread pool; a failed cut leaves the file as it was.
    static QFuture<void> cut(const QString& path, TimeRange range);
    static void cutNow(const QString& path, TimeRange range);

    // The range between the handles; absent before the video is ready or when it is empty.
    std::optional<TimeRange> keptRange() const;
    FilmStrip* strip() const { return strip_; }
    bool isTrimBarShown() const;
    QMediaPlayer* player() const { return player_; }
    // The line beside Discard: the hint, or why the video can't be trimmed.
    QString hintText() const;

    void trim();
    void cancel();
    void saveAsGIF();
    void discard();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Layout {
        double duration = 0;
        double stepsPerSecond = 0;  // of the handles and the playhead
        int steps = 0;
        std::vector<QImage> thumbnails;
    };
    static Layout readLayout(const QString& path);
    static constexpr double maxSteps = 1e7;
    void showTrimBar(Layout layout);
    void finishClosing();

    QString path_;
    MakeGIF onMakeGIF_;
    std::function<void()> onDone_;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QVideoWidget* video_ = nullptr;
    QWidget* trimBar_ = nullptr;
    QLabel* hint_ = nullptr;
    // The file the player reads, held open, and the name by which it opens again.
    std::shared_ptr<const int> shown_;
    QString shownPath_;
    PlayPauseButton* playButton_ = nullptr;
    FilmStrip* strip_ = nullptr;
    Layout layout_;
    bool ready_ = false;
    bool trimming_ = false;
    bool closed_ = false;
};

}  // namespace pelvane
