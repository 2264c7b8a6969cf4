#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace pelvane {

// Records one PulseAudio source (PipeWire serves the same protocol) on a thread of its own: the monitor of
// the default sink for the sound the system plays, 48 kHz stereo, or the default source for the
// microphone, 48 kHz mono; float samples, each buffer stamped on the host clock at its first sample. The
// monitor records every sound, this program's own included.
class AudioCapture {
public:
    enum class Source { systemAudio, microphone };

    struct Buffer {
        std::vector<float> samples;  // interleaved
        int channels = 0;
        int sampleRate = 0;
        double time = 0;
    };
    using Handler = std::function<void(Buffer&& buffer)>;

    AudioCapture(Source source, Handler onBuffer);
    ~AudioCapture();  // stops
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Connects and starts recording; false with the reason when the server or the source is missing.
    // Waits for the server: call it off the GUI thread.
    bool start(QString* error = nullptr);
    // No buffer is handed on after it returns. Any thread, several at once included.
    void stop();

    // What the server's default source is: an input such as a microphone, the monitor of an output (which
    // records what the system plays, not the microphone), or none at all. Waits for the server.
    enum class DefaultSource { input, monitor, none };
    static DefaultSource defaultSource();
    // Whether the server has a default source to take the microphone from; waits for the server.
    static bool hasDefaultSource() { return defaultSource() == DefaultSource::input; }

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelvane
