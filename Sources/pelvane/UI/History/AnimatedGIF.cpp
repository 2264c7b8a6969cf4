#include "UI/History/AnimatedGIF.h"

namespace pelvane {

AnimatedGIF::AnimatedGIF(const QString& path, QObject* parent) : QObject(parent) {
    movie_.setFileName(path);
    movie_.setCacheMode(QMovie::CacheNone);
    connect(&movie_, &QMovie::frameChanged, this, &AnimatedGIF::frameChanged);
    if (movie_.isValid()) movie_.start();
}

}  // namespace pelvane
