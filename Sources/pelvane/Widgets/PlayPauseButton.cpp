/*
 * Shows the play or pause icon for the current state, redrawing it whenever the state or the
 * palette changes.
 */
#include "Widgets/PlayPauseButton.h"

#include "Widgets/Lucide.h"

#include <QEvent>
#include <QIcon>
#include <QPixmap>

namespace pelvane {

namespace {

constexpr double iconSide = 16, iconStroke = 2.25;

}  // namespace

PlayPauseButton::PlayPauseButton(QWidget* parent) : QPushButton(parent) {
    setIconSize(QSize(int(iconSide), int(iconSide)));
    showState();
}

void PlayPauseButton::setPlaying(bool playing) {
    if (playing == playing_) return;
    playing_ = playing;
    showState();
}

void PlayPauseButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // The icon is a pixmap with its colour already painted in, so a new palette needs a new one.
    if (event->type() == QEvent::PaletteChange) showState();
}

void PlayPauseButton::showState() {
    // The icon names the action a press performs, so playing picks pause.
    const QImage mask = image(playing_ ? Lucide::pause : Lucide::play, iconSide, iconStroke);
    setIcon(QIcon(QPixmap::fromImage(tinted(mask, palette().color(QPalette::ButtonText)))));
    setAccessibleName(playing_ ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

}  // namespace pelvane
