#pragma once

#include <QPushButton>

namespace pelvane {

// The Play / Pause button of the trim windows: the line icon in the palette's button text colour, drawn
// again when the palette changes (a switch to dark or back), named for what a press does.
class PlayPauseButton : public QPushButton {
    Q_OBJECT

public:
    explicit PlayPauseButton(QWidget* parent = nullptr);

    // Playing shows Pause; stopped or paused shows Play.
    void setPlaying(bool playing);
    bool isPlaying() const { return playing_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void showState();

    bool playing_ = false;
};

}  // namespace pelvane
