#include "VideoWriting/MediaInfo.h"

#include "VideoWriting/MovieReading.h"

namespace pelvane {

MediaInfo readMediaInfo(const std::string& path, bool stopAtQuit) {
    return readMovie(path, MovieReading::Depth::firstPicture, stopAtQuit).info;
}

}  // namespace pelvane
