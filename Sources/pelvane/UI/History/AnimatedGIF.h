#pragma once

#include "UI/History/CardPlayback.h"

#include <QSize>
#include <QString>

namespace pelvane {

// A GIF playing in an endless loop for as long as it lives. Its worker composes each frame from what it
// changes and scales it to fit the card, paced to the frames' delays, with the GIF reader's bounds, so a huge
// canvas costs what its frames cover, never the GUI thread.
class AnimatedGIF : public CardPlayback {
    Q_OBJECT
public:
    // `box` is the area to fit, in device pixels.
    AnimatedGIF(const QString& path, QSize box, QObject* parent = nullptr);
};

}  // namespace pelvane
