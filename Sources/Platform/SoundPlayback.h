#pragma once

#include <QString>
#include <cstdint>
#include <memory>

namespace pelvane {

// A short sound file played on the default PulseAudio output from a thread of its own, so the caller never
// waits on the audio server. The file is decoded once, on the first play, by the libsndfile that libpulse
// already maps into the process (Ogg Vorbis, WAV, FLAC); no media framework or codec stack is loaded for it.
// The stream is open only while the sound plays. Without an audio server, or when the file does not decode,
// it stays silent.
class SoundPlayback {
public:
    explicit SoundPlayback(const QString& path);
    ~SoundPlayback();  // stops
    SoundPlayback(const SoundPlayback&) = delete;
    SoundPlayback& operator=(const SoundPlayback&) = delete;

    // Plays from the beginning; a sound still playing restarts.
    void play();
    void stop();
    bool isPlaying() const;

    // Decoding keeps at most this many samples (32 MiB), whatever the file claims: a system sound is a
    // second or two.
    static constexpr int64_t mostSamples = int64_t(16) << 20;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pelvane
