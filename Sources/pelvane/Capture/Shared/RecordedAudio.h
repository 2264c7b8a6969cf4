#pragma once

#include <vector>

namespace pelvane {

// One buffer of captured audio: interleaved float samples and the host-clock time of the first one.
struct RecordedAudio {
    std::vector<float> samples;
    int channels = 0;
    int sampleRate = 0;
    double time = 0;
    bool operator==(const RecordedAudio&) const = default;
};

}  // namespace pelvane
