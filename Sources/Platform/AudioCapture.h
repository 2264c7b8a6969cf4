#pragma once

#include <QString>
#include <atomic>
#include <chrono>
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

    // `server` is the sound server's address as PULSE_SERVER writes it; the usual one (PULSE_SERVER's, or the
    // session's) when empty.
    AudioCapture(Source source, Handler onBuffer, QString server = {});
    ~AudioCapture();  // stops
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Connects and starts recording; false with the reason when the server or the source is missing, and
    // with `stopped` as the reason when a stop came first or while it started. Waits for the server: call it
    // off the GUI thread. A start that failed may be tried again.
    bool start(QString* error = nullptr);
    // Ends the recording for good: a start that runs on another thread gives up and lets go of what it made,
    // and a later start does not start. No buffer is handed on after it returns. Any thread but the handler's
    // and the server's, several at once included, and at any moment of a start.
    void stop();

    static constexpr const char* stopped = "stopped before it started";

    // What the server's default source is: an input such as a microphone, the monitor of an output (which
    // records what the system plays, not the microphone), or none at all. Waits for the server, at most
    // `defaultSourceWait`: a server that has not answered by then has none. `server` as for the constructor.
    enum class DefaultSource { input, monitor, none };
    static constexpr std::chrono::milliseconds defaultSourceWait{2000};
    static DefaultSource defaultSource(const QString& server = {});
    // Whether the server has a default source to take the microphone from; waits for the server.
    static bool hasDefaultSource() { return defaultSource() == DefaultSource::input; }

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelvane
