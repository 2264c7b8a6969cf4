#include "Platform/AudioCapture.h"

#include "Platform/HostClock.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace pelvane {

namespace {

// A connected context on a threaded main loop; everything after connect runs under the loop's lock.
struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    bool open(QString* error) {
        loop = pa_threaded_mainloop_new();
        if (!loop) return fail(error, "no sound main loop");
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "pelvane");
        if (!context) return fail(error, "no sound context");
        pa_context_set_state_callback(
            context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            loop);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(error, "no sound server");
        pa_threaded_mainloop_lock(loop);
        if (pa_threaded_mainloop_start(loop) < 0) {
            pa_threaded_mainloop_unlock(loop);
            return fail(error, "no sound main loop");
        }
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                pa_threaded_mainloop_unlock(loop);
                return fail(error, "no sound server");
            }
            pa_threaded_mainloop_wait(loop);
        }
        pa_threaded_mainloop_unlock(loop);
        return true;
    }

    static bool fail(QString* error, const char* why) {
        if (error) *error = QString::fromLatin1("Couldn't record sound: %1.").arg(QLatin1String(why));
        return false;
    }

    void close() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop) {
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
    }
    ~Connection() { close(); }
};

}  // namespace

// Seconds of arrivals the first sample's time is judged by.
constexpr double originWindow = 2.0;

struct AudioCapture::State {
    Source source;
    Handler onBuffer;
    Connection connection;
    pa_stream* stream = nullptr;
    int channels = 2;
    std::mutex mutex;
    bool open = false;  // guarded by mutex: buffers are handed on only while set
    // Held by stop: a recording's stop and its teardown may stop the capture at once, and the stream and the
    // connection are let go once.
    std::mutex stopping;

    // The host time of the stream's first sample, from when its buffers arrive: each arrival bounds it from
    // above (no sample arrives before it is taken), and the lowest bound of the last few seconds is the
    // buffer that waited least. A server's latency reports are left out: they are far off while a stream
    // settles. The window follows a sound card whose clock drifts, and samples the server lost.
    int64_t samplesRead = 0;  // since the stream's start, holes included
    std::deque<std::pair<double, double>> bounds;  // arrival, bound on the first sample's time

    double origin(double arrival, int64_t end) {
        const double bound = arrival - double(end) / 48000.0;
        while (!bounds.empty() && (bounds.back().second >= bound || arrival - bounds.front().first > originWindow)) {
            if (bounds.back().second >= bound) bounds.pop_back();
            else bounds.pop_front();
        }
        bounds.emplace_back(arrival, bound);
        return bounds.front().second;
    }

    static void read(pa_stream* s, size_t, void* self) {
        auto* state = static_cast<State*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            if (bytes == 0) return;
            const auto count = int64_t(bytes / (sizeof(float) * size_t(state->channels)));
            const double first = state->origin(hostTime(), state->samplesRead + count);
            if (data) {
                Buffer buffer;
                buffer.channels = state->channels;
                buffer.sampleRate = 48000;
                buffer.samples.resize(size_t(count) * size_t(state->channels));
                std::memcpy(buffer.samples.data(), data, buffer.samples.size() * sizeof(float));
                buffer.time = first + double(state->samplesRead) / 48000.0;
                std::lock_guard lock(state->mutex);
                if (state->open) state->onBuffer(std::move(buffer));
            }
            state->samplesRead += count;
            pa_stream_drop(s);
        }
    }
};

AudioCapture::AudioCapture(Source source, Handler onBuffer) : state_(std::make_unique<State>()) {
    state_->source = source;
    state_->onBuffer = std::move(onBuffer);
    state_->channels = source == Source::systemAudio ? 2 : 1;
}

AudioCapture::~AudioCapture() { stop(); }

bool AudioCapture::start(QString* error) {
    if (!state_->connection.open(error)) {
        state_->connection.close();
        return false;
    }
    pa_threaded_mainloop* loop = state_->connection.loop;
    pa_threaded_mainloop_lock(loop);
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, uint8_t(state_->channels)};
    state_->stream = pa_stream_new(state_->connection.context, "pelvane recording", &format, nullptr);
    if (!state_->stream) {
        pa_threaded_mainloop_unlock(loop);
        return Connection::fail(error, "no record stream");
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
    }
    pa_stream_set_read_callback(state_->stream, &State::read, state_.get());
    pa_stream_set_state_callback(
        state_->stream, [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop);
    // Small fragments, so buffers arrive in step with the frames.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = uint32_t(pa_usec_to_bytes(20000, &format));
    const char* device = state_->source == Source::systemAudio ? "@DEFAULT_MONITOR@" : "@DEFAULT_SOURCE@";
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(state_->stream, device, &attr, flags) < 0) {
        pa_threaded_mainloop_unlock(loop);
        stop();
        return Connection::fail(error, "the source is missing");
    }
    while (true) {
        const pa_stream_state_t s = pa_stream_get_state(state_->stream);
        if (s == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(s)) {
            pa_threaded_mainloop_unlock(loop);
            stop();
            return Connection::fail(error, "the source is missing");
        }
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return true;
}

void AudioCapture::stop() {
    const std::lock_guard turn(state_->stopping);
    {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
    }
    pa_threaded_mainloop* loop = state_->connection.loop;
    if (!loop) return;
    if (state_->stream) {
        pa_threaded_mainloop_lock(loop);
        pa_stream_set_read_callback(state_->stream, nullptr, nullptr);
        pa_stream_disconnect(state_->stream);
        pa_stream_unref(state_->stream);
        state_->stream = nullptr;
        pa_threaded_mainloop_unlock(loop);
    }
    state_->connection.close();
}

AudioCapture::DefaultSource AudioCapture::defaultSource() {
    Connection connection;
    if (!connection.open(nullptr)) return DefaultSource::none;
    struct Query {
        pa_threaded_mainloop* loop;
        bool done = false;
        DefaultSource found = DefaultSource::none;
    } query{connection.loop};
    pa_threaded_mainloop_lock(connection.loop);
    pa_operation* op = pa_context_get_source_info_by_name(
        connection.context, "@DEFAULT_SOURCE@",
        [](pa_context*, const pa_source_info* info, int eol, void* q) {
            auto* query = static_cast<Query*>(q);
            if (info) query->found = info->monitor_of_sink == PA_INVALID_INDEX ? DefaultSource::input : DefaultSource::monitor;
            if (eol != 0 || !info) {
                query->done = true;
                pa_threaded_mainloop_signal(query->loop, 0);
            }
        },
        &query);
    while (op && !query.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(connection.loop);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(connection.loop);
    return query.found;
}

}  // namespace pelvane
