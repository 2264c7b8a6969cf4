#pragma once

#include <functional>

namespace pelvane {

// Whether the microphone may be recorded. Linux shows no prompt: access is granted when the sound server has
// a default source to record from, the same check the recorder makes before it records the microphone.
class MicrophoneAccess {
public:
    using Answer = std::function<void(bool granted)>;

    virtual ~MicrophoneAccess() = default;
    // Never blocks: the answer comes later, on the GUI thread.
    virtual void request(Answer answer) = 0;

    // The sound server's, unless replaced.
    static MicrophoneAccess& shared();
    // Replaces the shared access (tests); nullptr restores the sound server's.
    static void setShared(MicrophoneAccess* access);
};

// Asks PulseAudio (or PipeWire serving its protocol) on a worker thread.
class PulseMicrophoneAccess final : public MicrophoneAccess {
public:
    void request(Answer answer) override;
};

}  // namespace pelvane
