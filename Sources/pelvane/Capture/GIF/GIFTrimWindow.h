#pragma once

#include "GIFEncoding/GIFReader.h"
#include "Services/Notifier.h"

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

// Trims an animated GIF frame by frame: a preview of the frame under the playhead, the kept time, a
// play/pause button and the film strip; Trim writes the kept frames into a new GIF that replaces the file
// in place, Discard moves the file to the Trash.
class GIFTrimWindow : public QWidget {
public:
    // The window for the file, shown; nullptr (and nothing shown) when the file is no GIF or has fewer
    // than two frames. The window keeps itself alive until it closes.
    static GIFTrimWindow* show(const QString& path, std::function<void()> onDone);
    static const std::vector<GIFTrimWindow*>& open();

    // Writes frames first…last (inclusive) of the GIF into a new GIF, each lasting max(its delay, 0.02 s),
    // and puts it in the file's place. Runs on the thread pool; fails with the error's one sentence, also
    // when the first kept frame cannot be read (the file is then left as it was).
    static QFuture<void> rewrite(const QString& path, std::vector<double> delays, int first, int last);
    static void rewriteNow(const QString& path, const std::vector<double>& delays, int first, int last);

    // "%d:%04.1f": whole minutes, then seconds with one decimal.
    static QString time(double seconds);

    ~GIFTrimWindow() override;

    FilmStrip* strip() const { return strip_; }
    QString readout() const;
    bool isPlaying() const { return playTimer_.isActive(); }
    void togglePlay();
    void trim();
    void discard();

    // Replaceable for tests: the notices, and the move of the file to the Trash.
    std::function<void(const QString& title, const QString& body, double seconds, const Notifier::Action&)> post;
    std::function<void(const QString& path)> trash;
    std::function<void()> refreshHistory;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    GIFTrimWindow(QString path, std::unique_ptr<GIFReader> reader, std::function<void()> onDone);
    void layOut();
    void update();
    void scheduleNext();
    void stopPlaying();
    void finishClosing();

    QString path_;
    std::unique_ptr<GIFReader> reader_;
    std::vector<double> delays_;
    std::vector<double> starts_;
    double total_ = 0;
    class FramePreview* preview_ = nullptr;
    FilmStrip* strip_ = nullptr;
    QLabel* readout_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QTimer playTimer_;
    std::function<void()> onDone_;
    bool trimming_ = false;
    bool closed_ = false;
};

}  // namespace pelvane
