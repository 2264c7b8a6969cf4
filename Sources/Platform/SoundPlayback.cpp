#include "Platform/SoundPlayback.h"

#include "Platform/LazyLibrary.h"
#include "Platform/Shutdown.h"

#include <QFile>

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelvane {

namespace {

// libsndfile's stable C interface (soname 1), declared here: libpulse links the library, so opening it
// maps nothing new.
struct SNDFILE;
using sf_count_t = int64_t;
struct SF_INFO {
    sf_count_t frames;
    int samplerate;
    int channels;
    int format;
    int sections;
    int seekable;
};
constexpr int SFM_READ = 0x10;

const LazyLibrary& sndfile() {
    static const LazyLibrary library("libsndfile", {"libsndfile.so.1"});
    return library;
}
constinit const LazyFunction<SNDFILE*(const char*, int, SF_INFO*)> sf_open{&sndfile, "sf_open"};
constinit const LazyFunction<sf_count_t(SNDFILE*, short*, sf_count_t)> sf_readf_short{&sndfile, "sf_readf_short"};
constinit const LazyFunction<int(SNDFILE*)> sf_close{&sndfile, "sf_close"};

struct Pcm {
    std::vector<int16_t> samples;  // interleaved
    pa_sample_spec format{};
};

std::optional<Pcm> decode(const QString& path) {
    SF_INFO info{};
    SNDFILE* file = nullptr;
    try {
        file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!file) return std::nullopt;
    Pcm pcm;
    if (info.channels >= 1 && info.channels <= int(PA_CHANNELS_MAX) && info.samplerate >= 1000 &&
        info.samplerate <= int(PA_RATE_MAX)) {
        pcm.format = {PA_SAMPLE_S16NE, uint32_t(info.samplerate), uint8_t(info.channels)};
        // The header's frame count is not trusted: reading stops at the bound whatever it says.
        const sf_count_t limit = SoundPlayback::mostSamples / info.channels;
        const sf_count_t chunk = 4096;
        for (sf_count_t read = 0; read < limit;) {
            const size_t at = pcm.samples.size();
            const sf_count_t want = std::min(chunk, limit - read);
            pcm.samples.resize(at + size_t(want) * size_t(info.channels));
            const sf_count_t got = sf_readf_short(file, reinterpret_cast<short*>(pcm.samples.data() + at), want);
            pcm.samples.resize(at + size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
            if (got < want) break;
            read += got;
        }
    }
    sf_close(file);
    if (pcm.samples.empty()) return std::nullopt;
    return pcm;
}

}  // namespace

struct SoundPlayback::State {
    QString path;
    std::mutex mutex;
    std::condition_variable wake;
    // Each play() and stop() bumps the request; the player starts over or stops when it sees a new one.
    uint64_t request = 0;
    bool wantPlay = false;
    bool quit = false;
    bool finished = false;
    std::atomic<bool> playing{false};
    std::thread thread;

    enum class Load { notStarted, ready, failed } load = Load::notStarted;
    Pcm pcm;

    void run() {
        std::unique_lock lock(mutex);
        uint64_t seen = 0;
        for (;;) {
            // A request that came while the sound played is taken up here.
            wake.wait(lock, [&] { return quit || request != seen; });
            if (quit) break;
            seen = request;
            if (!wantPlay) continue;
            lock.unlock();
            playOnce(seen);
            lock.lock();
        }
        finished = true;
        wake.notify_all();
    }

    uint64_t currentRequest() {
        const std::lock_guard lock(mutex);
        return quit ? 0 : request;
    }

    // Plays the sound once, or until a newer request.
    void playOnce(uint64_t asked) {
        if (load == Load::notStarted) {
            std::optional<Pcm> decoded = decode(path);
            load = decoded ? Load::ready : Load::failed;
            if (decoded) pcm = std::move(*decoded);
        }
        if (load != Load::ready) return;
        // Written in 20 ms pieces, so a restart or stop takes effect at once (the rest is flushed), with
        // 200 ms queued so a busy machine leaves no hole.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(200000, &pcm.format));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        pa_simple* stream = pa_simple_new(nullptr, "pelvane", PA_STREAM_PLAYBACK, nullptr, "shutter sound", &pcm.format,
                                          nullptr, &attr, nullptr);
        if (!stream) return;
        playing = true;
        const size_t frameBytes = pa_frame_size(&pcm.format);
        const size_t total = pcm.samples.size() * sizeof(int16_t);
        const size_t step = std::max(frameBytes, pa_usec_to_bytes(20000, &pcm.format) / frameBytes * frameBytes);
        const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.samples.data());
        bool cut = false, failed = false;
        for (size_t at = 0; at < total && !failed; at += step) {
            if (currentRequest() != asked) {
                cut = true;
                break;
            }
            failed = pa_simple_write(stream, bytes + at, std::min(step, total - at), nullptr) < 0;
        }
        if (cut || failed) pa_simple_flush(stream, nullptr);
        else pa_simple_drain(stream, nullptr);
        pa_simple_free(stream);
        playing = false;
    }
};

SoundPlayback::SoundPlayback(const QString& path) : state_(std::make_shared<State>()) { state_->path = path; }

SoundPlayback::~SoundPlayback() {
    if (!state_->thread.joinable()) return;
    std::unique_lock lock(state_->mutex);
    state_->quit = true;
    state_->wake.notify_all();
    // An audio server that stops answering keeps its thread; the owner goes on rather than wait.
    const bool done = state_->wake.wait_for(lock, std::chrono::seconds(2), [this] { return state_->finished; });
    lock.unlock();
    if (done) state_->thread.join();
    else state_->thread.detach();
}

void SoundPlayback::play() {
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->request;
        state_->wantPlay = true;
        if (!state_->thread.joinable()) state_->thread = std::thread([state = state_, counted = std::make_unique<Shutdown::Running>()] { state->run(); });
    }
    state_->wake.notify_all();
}

void SoundPlayback::stop() {
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->request;
        state_->wantPlay = false;
    }
    state_->wake.notify_all();
}

bool SoundPlayback::isPlaying() const { return state_->playing; }

}  // namespace pelvane
