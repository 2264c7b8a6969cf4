#include "Platform/AudioCapture.h"

#include "Platform/HostClock.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace pelvane {

namespace {

// A context on a threaded main loop. `begin` makes both and starts the loop's thread without waiting for the
// server; `waitReady` waits, under the loop's lock, until the context is connected or `abandoned` says to give
// up. Everything after `begin` runs under the loop's lock, and `close` is called neither on the loop's thread
// nor with its lock held.
struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    bool begin(const QString& server, QString* error) {
        loop = pa_threaded_mainloop_new();
        if (!loop) return fail(error, "no sound main loop");
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "pelvane");
        if (!context) return fail(error, "no sound context");
        pa_context_set_state_callback(
            context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            loop);
        const QByteArray address = server.toLocal8Bit();
        if (pa_context_connect(context, address.isEmpty() ? nullptr : address.constData(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            return fail(error, "no sound server");
        if (pa_threaded_mainloop_start(loop) < 0) return fail(error, "no sound main loop");
        return true;
    }

    // Under the loop's lock. False with the reason when the server is missing, or without one when abandoned.
    template <typename Abandoned>
    bool waitReady(QString* error, Abandoned abandoned) {
        while (!abandoned()) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state)) return fail(error, "no sound server");
            pa_threaded_mainloop_wait(loop);
        }
        return false;
    }

    static bool fail(QString* error, const char* why) {
        if (error) *error = QString::fromLatin1("Couldn't record sound: %1.").arg(QLatin1String(why));
        return false;
    }

    // Ends the loop's thread first, so that what follows touches nothing the thread still uses.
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
    QString server;
    int channels = 2;

    // Orders start and stop, on whatever threads they come: each goes through `control`, and a stop never lets
    // go of the loop or the stream while a start uses them. A stop during a start sets `abandoned` under the
    // loop's lock and signals the loop, which wakes the start from its wait; the start lets go of what it made
    // and settles, and the stop waits for that. A stop is for good: a later start does not start.
    enum class Phase { idle, starting, running, stopped };
    std::mutex control;
    std::condition_variable settled;
    Phase phase = Phase::idle;  // guarded by control
    bool abandoned = false;     // written under control and the loop's lock, read under either
    Connection connection;      // made by start; let go by the start that fails or by the stop of a running one
    pa_stream* stream = nullptr;

    std::mutex mutex;
    bool open = false;  // guarded by mutex: buffers are handed on only while set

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

    // Lets go of the stream and the connection; neither on the loop's thread nor with its lock held.
    void release() {
        pa_threaded_mainloop* loop = connection.loop;
        if (loop) pa_threaded_mainloop_lock(loop);
        {
            std::lock_guard lock(mutex);
            open = false;
        }
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (loop) pa_threaded_mainloop_unlock(loop);
        connection.close();
    }
};

AudioCapture::AudioCapture(Source source, Handler onBuffer, QString server) : state_(std::make_unique<State>()) {
    state_->source = source;
    state_->onBuffer = std::move(onBuffer);
    state_->server = std::move(server);
    state_->channels = source == Source::systemAudio ? 2 : 1;
}

AudioCapture::~AudioCapture() { stop(); }

bool AudioCapture::start(QString* error) {
    State& state = *state_;
    const auto failed = [error](const char* why) { return Connection::fail(error, why); };
    {
        const std::lock_guard control(state.control);
        if (state.phase == State::Phase::stopped) {
            if (error) *error = QString::fromLatin1(stopped);
            return false;
        }
        if (state.phase != State::Phase::idle) return failed("it is recording already");
        // Made whole here, so that a stop finds either no loop or one whose thread runs.
        if (!state.connection.begin(state.server, error)) {
            state.connection.close();
            return false;
        }
        state.phase = State::Phase::starting;
    }

    const auto abandoned = [&state] { return state.abandoned; };
    QString why;
    bool ready = false;
    pa_threaded_mainloop* loop = state.connection.loop;
    pa_threaded_mainloop_lock(loop);
    if (state.connection.waitReady(&why, abandoned)) {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, uint8_t(state.channels)};
        state.stream = pa_stream_new(state.connection.context, "pelvane recording", &format, nullptr);
        if (!state.stream) {
            Connection::fail(&why, "no record stream");
        } else {
            pa_stream_set_read_callback(state.stream, &State::read, state_.get());
            pa_stream_set_state_callback(
                state.stream,
                [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop);
            // Small fragments, so buffers arrive in step with the frames.
            pa_buffer_attr attr;
            std::memset(&attr, 0xff, sizeof attr);
            attr.fragsize = uint32_t(pa_usec_to_bytes(20000, &format));
            const char* device = state.source == Source::systemAudio ? "@DEFAULT_MONITOR@" : "@DEFAULT_SOURCE@";
            const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                 PA_STREAM_AUTO_TIMING_UPDATE);
            if (pa_stream_connect_record(state.stream, device, &attr, flags) < 0) {
                Connection::fail(&why, "the source is missing");
            } else {
                while (!state.abandoned) {
                    const pa_stream_state_t s = pa_stream_get_state(state.stream);
                    if (s == PA_STREAM_READY) {
                        ready = true;
                        break;
                    }
                    if (!PA_STREAM_IS_GOOD(s)) {
                        Connection::fail(&why, "the source is missing");
                        break;
                    }
                    pa_threaded_mainloop_wait(loop);
                }
            }
        }
    }
    // Buffers go on from here, unless a stop has come; the read callback runs under this lock.
    if (ready && !state.abandoned) {
        std::lock_guard lock(state.mutex);
        state.open = true;
    }
    pa_threaded_mainloop_unlock(loop);

    std::unique_lock control(state.control);
    if (ready && !state.abandoned) {
        state.phase = State::Phase::running;
        state.settled.notify_all();
        return true;
    }
    // Failed or stopped: the start lets go of what it made, before any stop returns.
    state.release();
    const bool stoppedMeanwhile = state.abandoned;
    state.phase = stoppedMeanwhile ? State::Phase::stopped : State::Phase::idle;
    state.settled.notify_all();
    if (error) *error = stoppedMeanwhile ? QString::fromLatin1(stopped) : why;
    return false;
}

void AudioCapture::stop() {
    State& state = *state_;
    std::unique_lock control(state.control);
    switch (state.phase) {
    case State::Phase::idle:
    case State::Phase::stopped:
        state.phase = State::Phase::stopped;
        return;
    case State::Phase::starting: {
        if (!state.abandoned) {
            pa_threaded_mainloop* loop = state.connection.loop;
            pa_threaded_mainloop_lock(loop);
            state.abandoned = true;
            {
                std::lock_guard lock(state.mutex);
                state.open = false;
            }
            pa_threaded_mainloop_signal(loop, 0);
            pa_threaded_mainloop_unlock(loop);
        }
        // The start wakes, lets go of what it made and settles: stopped, or running when it was past its last
        // look at `abandoned`.
        state.settled.wait(control, [&state] { return state.phase != State::Phase::starting; });
        if (state.phase != State::Phase::running) return;
        break;
    }
    case State::Phase::running:
        break;
    }
    state.release();
    state.phase = State::Phase::stopped;
}

AudioCapture::DefaultSource AudioCapture::defaultSource(const QString& server) {
    Connection connection;
    if (!connection.begin(server, nullptr)) return DefaultSource::none;
    struct Query {
        pa_threaded_mainloop* loop;
        bool done = false;
        bool late = false;
        DefaultSource found = DefaultSource::none;
    } query{connection.loop};
    pa_threaded_mainloop_lock(connection.loop);
    // A server that takes the connection and never answers is given up after a while.
    pa_time_event* timer = pa_context_rttime_new(
        connection.context, pa_rtclock_now() + pa_usec_t(defaultSourceWait.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* q) {
            auto* query = static_cast<Query*>(q);
            query->late = true;
            pa_threaded_mainloop_signal(query->loop, 0);
        },
        &query);
    pa_operation* op = nullptr;
    if (connection.waitReady(nullptr, [&query] { return query.late; })) {
        op = pa_context_get_source_info_by_name(
            connection.context, "@DEFAULT_SOURCE@",
            [](pa_context*, const pa_source_info* info, int eol, void* q) {
                auto* query = static_cast<Query*>(q);
                if (info)
                    query->found = info->monitor_of_sink == PA_INVALID_INDEX ? DefaultSource::input : DefaultSource::monitor;
                if (eol != 0 || !info) {
                    query->done = true;
                    pa_threaded_mainloop_signal(query->loop, 0);
                }
            },
            &query);
        while (op && !query.done && !query.late && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(connection.loop);
    }
    if (op) {
        if (!query.done) {
            pa_operation_cancel(op);
            query.found = DefaultSource::none;
        }
        pa_operation_unref(op);
    }
    if (timer) pa_threaded_mainloop_get_api(connection.loop)->time_free(timer);
    pa_threaded_mainloop_unlock(connection.loop);
    return query.found;
}

}  // namespace pelvane
