/*
 * Answers whether recording is possible by probing for a default source on a pool thread, then
 * posting the result to the GUI thread.
 */
#include "Platform/MicrophoneAccess.h"

#include "Platform/AudioCapture.h"
#include "Platform/MainThread.h"

#include <QThreadPool>

#include <atomic>

namespace pelvane {

namespace {

std::atomic<MicrophoneAccess*> replacement{nullptr};

}  // namespace

MicrophoneAccess& MicrophoneAccess::shared() {
    static PulseMicrophoneAccess pulse;
    // Loaded once into a local, so the null test and the dereference see the same pointer.
    MicrophoneAccess* access = replacement.load();
    return access ? *access : pulse;
}

void MicrophoneAccess::setShared(MicrophoneAccess* access) { replacement.store(access); }

void PulseMicrophoneAccess::request(Answer answer) {
    // Connecting waits for the server.
    QThreadPool::globalInstance()->start([answer = std::move(answer)]() mutable {
        const bool granted = AudioCapture::hasDefaultSource();
        runOnMain([answer = std::move(answer), granted] { answer(granted); });
    });
}

}  // namespace pelvane
