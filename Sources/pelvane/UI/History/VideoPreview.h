#pragma once

#include "UI/History/CardPlayback.h"

#include <QSize>
#include <QString>

namespace pelvane {

// A video playing muted, without controls, in an endless loop, for as long as it lives. Its worker decodes
// and scales each picture to just cover the card, paced to the pictures' times: a picture already late is
// left out unscaled.
class VideoPreview : public CardPlayback {
    Q_OBJECT
public:
    // `box` is the area to cover, in device pixels.
    VideoPreview(const QString& path, QSize box, QObject* parent = nullptr);
};

}  // namespace pelvane
