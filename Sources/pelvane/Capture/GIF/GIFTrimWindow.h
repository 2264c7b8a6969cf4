#pragma once

#include "Capture/Shared/TrimWindowOutlets.h"
#include "GIFEncoding/GIFWriter.h"

#include <QFuture>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace pelvane {

class FilmStrip;
class PlayPauseButton;

// Trims an animated GIF frame by frame: a preview of the frame under the playhead, the kept time, a
// play/pause button and the film strip; Trim writes the kept frames into a new GIF that replaces the file
// in place, Discard moves the file to the Trash.
class GIFTrimWindow : public QWidget, public TrimWindowOutlets {
public:
    // The window for the file, shown at once with an empty strip. The file is read off the GUI thread; the
    // window then fills in, or closes again: with the notice "Couldn't trim the GIF" and the reason when
    // the file cannot be read as a GIF, without one when it has fewer than two frames. The window keeps
    // itself alive until it closes.
    static GIFTrimWindow* show(const QString& path, std::function<void()> onDone);
    static const std::vector<GIFTrimWindow*>& open();

    // Writes frames first…last (inclusive) of the GIF into a new GIF, each lasting max(its delay, 0.02 s),
    // and puts it in the file's place. Runs on the thread pool; fails with the error's one sentence when a
    // kept frame cannot be read or the new GIF does not hold every kept frame, and the file is then left as
    // it was. `encoder` stands in for the writer's own (tests).
    static QFuture<void> rewrite(const QString& path, std::vector<double> delays, int first, int last);
    static void rewriteNow(const QString& path, const std::vector<double>& delays, int first, int last,
                           GIFWriter::FrameEncoder encoder = {});

    // "%d:%04.1f": whole minutes, then seconds with one decimal.
    static QString time(double seconds);

    ~GIFTrimWindow() override;

    FilmStrip* strip() const { return strip_; }
    // Whether the file has been read and the strip filled in.
    bool isLoaded() const { return frameCount_ > 0; }
    // The frame the preview shows (-1 before any), and whether a newer one is being decoded.
    int previewFrame() const { return shownPreview_; }
    bool isPreviewPending() const { return previewPending_; }
    // The pixel size the shown frame was decoded at: the preview's, never more than the GIF's canvas.
    QSize previewPixels() const;
    QString readout() const;
    bool isPlaying() const { return playTimer_.isActive(); }
    void togglePlay();
    void trim();
    void discard();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Loader;
    struct Layout;

    GIFTrimWindow(QString path, std::function<void()> onDone);
    void layOut();
    void load();
    void loaded(Layout layout);
    void requestPreview(int index);
    void previewArrived(int index, QSize box, QImage image);
    void update();
    void scheduleNext();
    void stopPlaying();
    void finishClosing();

    QString path_;
    std::shared_ptr<Loader> loader_;
    int frameCount_ = 0;
    std::vector<double> delays_;
    std::vector<double> starts_;
    double total_ = 0;
    class FramePreview* preview_ = nullptr;
    FilmStrip* strip_ = nullptr;
    QLabel* readout_ = nullptr;
    PlayPauseButton* playButton_ = nullptr;
    QPushButton* trimButton_ = nullptr;
    QTimer playTimer_;
    int wantedPreview_ = -1;
    int shownPreview_ = -1;
    QSize shownBox_;  // the device pixels the shown preview was scaled for
    bool previewPending_ = false;
    std::function<void()> onDone_;
    bool trimming_ = false;
    bool closed_ = false;
};

}  // namespace pelvane
