// The sound and screen captures stopped at every moment of their start, from another thread, against the test
// desktop's PulseAudio and X server, reached directly and through a proxy that holds back their answers: the
// start gives up cleanly or starts, the stop returns once nothing is handed on any more, and a start after a
// stop does not start. Unmended, the stop freed the sound server's main loop under the waiting start
// (PulseAudio's assertions abort the process) and the screen stream's thread started after the stop.
#include "Platform/AudioCapture.h"
#include "Platform/ScreenStream.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace pelvane;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_un unixAddress(const std::string& path, bool abstract, socklen_t* length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t at = abstract ? 1 : 0;
    std::memcpy(address.sun_path + at, path.data(), std::min(path.size(), sizeof address.sun_path - at - 1));
    // An abstract name is as long as its bytes, as libxcb connects to it; a path ends with its zero.
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    return address;
}

// A server's stand-in on a unix socket of its own: each connection is passed on to the real server, what the
// client says at once and what the server answers `delay` later, or never when `delay` is negative (a server
// that accepts and does not answer). Only bytes are passed on: a sound client is kept from offering the
// server shared memory, whose files would come beside them.
class SlowProxy {
public:
    enum class Protocol { x, sound };
    // Listens on `path` (an abstract name when `abstract`) and connects each client to `target`, a path.
    SlowProxy(Protocol protocol, std::string path, bool abstract, std::string target, std::chrono::milliseconds delay)
        : protocol_(protocol), target_(std::move(target)), delay_(delay) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_un address = unixAddress(path, abstract, &length);
        if (!abstract) ::unlink(path.c_str());
        listening_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                     ::listen(listener_, 64) == 0;
        if (::pipe2(wake_, O_CLOEXEC) != 0) listening_ = false;
        if (listening_) thread_ = std::thread([this] { run(); });
        path_ = abstract ? std::string() : path;
    }
    ~SlowProxy() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!::write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (auto& [client, link] : links_) close(client, link);
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool listening() const { return listening_; }

private:
    struct Link {
        int server = -1;
        std::vector<char> head;  // the client's first bytes, held until they hold its offer
        bool started = false;    // the head has gone on
        std::deque<std::pair<Clock::time_point, std::vector<char>>> answers;  // held back for the client
    };

    static void close(int client, Link& link) {
        ::close(client);
        if (link.server >= 0) ::close(link.server);
    }

    static bool sendAll(int fd, const char* bytes, size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes += sent;
            size -= size_t(sent);
        }
        return true;
    }

    // A sound client's first packet is its AUTH command: a 20-byte frame header, then the command (8) and its
    // tag, then its protocol version, each a 'L' and four bytes, big-endian. The version's two high bits offer
    // shared memory and memfd, which pass files beside the bytes; taken out, the server answers on the socket
    // alone, which the proxy passes on whole.
    static constexpr size_t offerEnd = 35;
    static void withoutSharedMemory(std::vector<char>& bytes) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        if (bytes.size() >= offerEnd && b[20] == 'L' && b[21] == 0 && b[22] == 0 && b[23] == 0 && b[24] == 8 &&
            b[30] == 'L')
            bytes[31] = char(b[31] & 0x3f);
    }

    int connectTarget() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_un address = unixAddress(target_, false, &length);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    void run() {
        char buffer[65536];
        while (true) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            std::vector<std::pair<int, bool>> owners;  // client, whether the fd is the server's
            auto timeout = std::chrono::milliseconds(1000);
            const auto now = Clock::now();
            for (auto& [client, link] : links_) {
                fds.push_back({client, POLLIN, 0});
                owners.emplace_back(client, false);
                if (link.server >= 0) {
                    fds.push_back({link.server, POLLIN, 0});
                    owners.emplace_back(client, true);
                }
                if (!link.answers.empty())
                    timeout = std::min(timeout, std::max(std::chrono::milliseconds(0),
                                                         std::chrono::ceil<std::chrono::milliseconds>(
                                                             link.answers.front().first - now)));
            }
            if (::poll(fds.data(), fds.size(), int(timeout.count())) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            std::vector<int> ended;
            if (fds[1].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) links_[client].server = delay_.count() < 0 ? -1 : connectTarget();
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const auto [client, fromServer] = owners[i - 2];
                Link& link = links_[client];
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (got <= 0) {
                    ended.push_back(client);
                } else if (fromServer) {
                    link.answers.emplace_back(Clock::now() + delay_, std::vector<char>(buffer, buffer + got));
                } else if (link.started || protocol_ != Protocol::sound) {
                    if (link.server >= 0 && !sendAll(link.server, buffer, size_t(got))) ended.push_back(client);
                } else {
                    // The offer may come in pieces: it goes on once whole (or once it cannot be one).
                    link.head.insert(link.head.end(), buffer, buffer + got);
                    if (link.head.size() >= offerEnd) {
                        withoutSharedMemory(link.head);
                        link.started = true;
                        if (link.server >= 0 && !sendAll(link.server, link.head.data(), link.head.size()))
                            ended.push_back(client);
                    }
                }
            }
            for (auto& [client, link] : links_)
                while (!link.answers.empty() && link.answers.front().first <= Clock::now()) {
                    if (!sendAll(client, link.answers.front().second.data(), link.answers.front().second.size()))
                        ended.push_back(client);
                    link.answers.pop_front();
                }
            for (int client : ended) {
                const auto it = links_.find(client);
                if (it == links_.end()) continue;
                close(it->first, it->second);
                links_.erase(it);
            }
        }
    }

    Protocol protocol_;
    std::string target_;
    std::chrono::milliseconds delay_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    bool listening_ = false;
    std::map<int, Link> links_;
    std::thread thread_;
};

// The folder for this process's sockets, short enough for a socket's path; removed at the process's end.
std::string socketDir() {
    static const QTemporaryDir dir("/tmp/pelvane-proxy.XXXXXX");
    return dir.path().toStdString();
}

// The path of the test desktop's sound server, from PULSE_SERVER ("unix:PATH").
std::string soundServerPath() {
    const QString server = qEnvironmentVariable("PULSE_SERVER");
    return server.startsWith("unix:") ? server.mid(5).toStdString() : std::string();
}

// One way to reach a server: directly, or through a proxy answering after `delay` (never when negative).
struct Route {
    const char* name;
    std::chrono::milliseconds delay;
    bool direct() const { return delay == std::chrono::milliseconds::max(); }
};
const Route direct{"directly", std::chrono::milliseconds::max()};

// Runs `start` on a thread of its own and `stop` on this one after `wait`; what came of the start.
struct Race {
    bool started = false;
    QString error;
    Clock::time_point stopped;  // when the stop returned
};
Race race(const std::function<bool(QString*)>& start, const std::function<void()>& stop, std::chrono::microseconds wait) {
    Race result;
    std::atomic<bool> go{false};
    std::thread starter([&] {
        while (!go) std::this_thread::yield();
        result.started = start(&result.error);
    });
    const auto begun = Clock::now();
    go = true;
    while (Clock::now() - begun < wait) {
        if (wait > std::chrono::milliseconds(2)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        else std::this_thread::yield();
    }
    stop();
    result.stopped = Clock::now();
    starter.join();
    return result;
}

// One round: `capture` started on a thread of its own and stopped from this one after `wait`, by two stops at
// once every third round. The start ran or gave up with `stopped`; nothing is handed on (`handedOn`, the last at
// `last`) once the stop has returned, judged `settle` later; and a start after the stop does not start.
template <typename Capture>
void startAndStop(Capture& capture, int round, std::chrono::microseconds wait, const std::atomic<int>& handedOn,
                  const std::atomic<Clock::time_point>& last, std::chrono::milliseconds settle, int& started,
                  int& gaveUp) {
    const Race result = race([&](QString* error) { return capture.start(error); },
                             [&] {
                                 if (round % 3 != 2) return capture.stop();
                                 std::thread other([&] { capture.stop(); });
                                 capture.stop();
                                 other.join();
                             },
                             wait);
    if (result.started) ++started;
    else ++gaveUp;
    if (!result.started) {
        EXPECT_EQ(result.error.toStdString(), Capture::stopped);
    }
    const int handed = handedOn;
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(handedOn, handed) << "handed on after the stop returned";
    if (handed > 0) {
        EXPECT_LE(last.load(), result.stopped) << "handed on after the stop returned";
    }
    QString error;
    EXPECT_FALSE(capture.start(&error)) << "started after its stop";
    EXPECT_EQ(error.toStdString(), Capture::stopped);
}

// `rounds` rounds of startAndStop, their stops spread evenly over a start that takes `whole` and a little past
// it, each a little off the grid. `make(round, handOn)` makes the round's capture; it calls `handOn` for each
// thing it hands on.
template <typename Capture, typename Make>
void stopOverTheStart(int rounds, std::chrono::microseconds whole, std::mt19937& random,
                      std::chrono::milliseconds settle, int& started, int& gaveUp, const Make& make) {
    for (int round = 0; round < rounds; ++round) {
        const auto wait = std::chrono::microseconds(
            whole.count() * 5 / 4 * round / rounds + std::uniform_int_distribution<int64_t>(0, 300)(random));
        SCOPED_TRACE(testing::Message() << "round " << round << ", stopped after " << wait.count() << " µs");
        std::atomic<int> handed{0};
        std::atomic<Clock::time_point> last{};
        const std::function<void()> handOn = [&] {
            ++handed;
            last = Clock::now();
        };
        const std::unique_ptr<Capture> capture = make(round, handOn);
        startAndStop(*capture, round, wait, handed, last, settle, started, gaveUp);
    }
}

}  // namespace

// The sound capture, system sound and microphone, stopped from another thread at moments spread over its start:
// right away, then every few hundred microseconds up to the end of a start; directly and through a server that
// answers late at each step (its context, then its record stream) or never. Each round: the start either
// started, and the stop then ended it, or gave up with `stopped`; nothing is handed on once the stop has
// returned; and a start after the stop does not start.
TEST(CaptureStartStop, SoundStoppedAtAnyMomentOfItsStartGivesUpCleanly) {
    ASSERT_FALSE(soundServerPath().empty()) << "needs the audio server of make test";
    const Route routes[] = {
        direct,
        {"answering 3 ms late", std::chrono::milliseconds(3)},
        {"answering 25 ms late", std::chrono::milliseconds(25)},
        {"never answering", std::chrono::milliseconds(-1)},
    };
    std::mt19937 random(63);
    int started = 0, gaveUp = 0;
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        std::unique_ptr<SlowProxy> proxy;
        std::string server;
        if (!route.direct()) {
            const std::string path = socketDir() + "/native-" + std::to_string(route.delay.count());
            proxy = std::make_unique<SlowProxy>(SlowProxy::Protocol::sound, path, false, soundServerPath(), route.delay);
            ASSERT_TRUE(proxy->listening()) << path;
            server = "unix:" + path;
        }
        // How long a whole start takes by this route, so the stops spread over it.
        std::chrono::microseconds whole(0);
        if (route.delay.count() >= 0) {
            AudioCapture probe(AudioCapture::Source::systemAudio, [](AudioCapture::Buffer&&) {},
                               QString::fromStdString(server));
            QString error;
            const auto begun = Clock::now();
            ASSERT_TRUE(probe.start(&error)) << error.toStdString();
            whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
        } else {
            whole = std::chrono::milliseconds(20);
        }
        stopOverTheStart<AudioCapture>(
            60, whole, random, std::chrono::milliseconds(3), started, gaveUp,
            [&](int round, const std::function<void()>& handOn) {
                const auto source = round % 2 ? AudioCapture::Source::microphone : AudioCapture::Source::systemAudio;
                return std::make_unique<AudioCapture>(source, [handOn](AudioCapture::Buffer&&) { handOn(); },
                                                      QString::fromStdString(server));
            });
    }
    // Both ends of the race were met.
    EXPECT_GT(started, 0);
    EXPECT_GT(gaveUp, 0);
    std::printf("sound: %d starts ran before their stop, %d gave up\n", started, gaveUp);
}

// A stop that comes before the start: the start does not start; a start that failed (no server) may be tried
// again and then stopped; stopping twice, and a capture never started, are fine.
TEST(CaptureStartStop, SoundStartAfterStopAndFailedStarts) {
    ASSERT_FALSE(soundServerPath().empty()) << "needs the audio server of make test";
    {
        AudioCapture capture(AudioCapture::Source::systemAudio, [](AudioCapture::Buffer&&) {});
        capture.stop();
        QString error;
        EXPECT_FALSE(capture.start(&error));
        EXPECT_EQ(error.toStdString(), AudioCapture::stopped);
        capture.stop();
    }
    {
        const std::string missing = socketDir() + "/missing";
        AudioCapture capture(AudioCapture::Source::systemAudio, [](AudioCapture::Buffer&&) {},
                             QString::fromStdString("unix:" + missing));
        QString error;
        EXPECT_FALSE(capture.start(&error));
        EXPECT_NE(error.toStdString(), AudioCapture::stopped);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(capture.start(&error));
        EXPECT_NE(error.toStdString(), AudioCapture::stopped);
        capture.stop();
        EXPECT_FALSE(capture.start(&error));
        EXPECT_EQ(error.toStdString(), AudioCapture::stopped);
    }
    { AudioCapture never(AudioCapture::Source::microphone, [](AudioCapture::Buffer&&) {}); }
}

// The screen stream stopped from another thread at moments spread over its start, directly and through an X
// server that answers 2 ms late: the start either started, and the stop then ended its thread, or gave up with
// `stopped`; no frame is handed on once the stop has returned; and a start after the stop does not start.
TEST(CaptureStartStop, ScreenStoppedAtAnyMomentOfItsStartGivesUpCleanly) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    const QString display = qEnvironmentVariable("DISPLAY");
    const std::string xSocket = "/tmp/.X11-unix/X" + display.section(':', 1).section('.', 0, 0).toStdString();
    ScreenStream::Options options;
    options.monitor = QGuiApplication::primaryScreen()->name();
    options.source = QRectF(0, 0, 320, 200);
    options.output = QSize(320, 200);
    options.framesPerSecond = 120;
    std::mt19937 random(63);
    int started = 0, gaveUp = 0;
    for (const Route& route : {direct, Route{"answering 2 ms late", std::chrono::milliseconds(2)}}) {
        SCOPED_TRACE(route.name);
        std::unique_ptr<SlowProxy> proxy;
        options.display.clear();
        if (!route.direct()) {
            // libxcb reaches display N on the abstract socket "/tmp/.X11-unix/XN" first: a free number is the
            // proxy's.
            for (int number = 4000 + ::getpid() % 3000; number < 8000 && !(proxy && proxy->listening()); ++number) {
                proxy = std::make_unique<SlowProxy>(SlowProxy::Protocol::x, "/tmp/.X11-unix/X" + std::to_string(number),
                                                    true, xSocket, route.delay);
                options.display = QString(":%1").arg(number);
            }
            ASSERT_TRUE(proxy && proxy->listening());
        }
        std::chrono::microseconds whole(0);
        {
            ScreenStream probe(options, [](ScreenStream::Frame&&) {}, {});
            QString error;
            const auto begun = Clock::now();
            ASSERT_TRUE(probe.start(&error)) << error.toStdString();
            whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
        }
        stopOverTheStart<ScreenStream>(60, whole, random, std::chrono::milliseconds(20), started, gaveUp,
                                       [&](int, const std::function<void()>& handOn) {
                                           return std::make_unique<ScreenStream>(
                                               options, [handOn](ScreenStream::Frame&&) { handOn(); },
                                               ScreenStream::ErrorHandler{});
                                       });
    }
    EXPECT_GT(started, 0);
    EXPECT_GT(gaveUp, 0);
    std::printf("screen: %d starts ran before their stop, %d gave up\n", started, gaveUp);
}

// The default source is asked for on the GUI thread before a video with the microphone starts: a server that takes
// the connection and never answers is given up after a while (libpulse alone waits 30 s for its first answer),
// and one that answers, even late, is still heard.
TEST(CaptureStartStop, DefaultSourceGivesUpOnAServerThatNeverAnswers) {
    ASSERT_FALSE(soundServerPath().empty()) << "needs the audio server of make test";
    const auto direct = AudioCapture::defaultSource();
    EXPECT_NE(direct, AudioCapture::DefaultSource::none) << "the test desktop has a default source";
    const struct {
        const char* name;
        std::chrono::milliseconds delay;
        bool answers;
    } cases[] = {{"answering 25 ms late", std::chrono::milliseconds(25), true},
                 {"never answering", std::chrono::milliseconds(-1), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = socketDir() + "/default-" + std::to_string(c.delay.count());
        SlowProxy proxy(SlowProxy::Protocol::sound, path, false, soundServerPath(), c.delay);
        ASSERT_TRUE(proxy.listening()) << path;
        const auto begun = Clock::now();
        const auto found = AudioCapture::defaultSource(QString::fromStdString("unix:" + path));
        const auto took = Clock::now() - begun;
        EXPECT_EQ(found, c.answers ? direct : AudioCapture::DefaultSource::none);
        // Well short of libpulse's own 30 s, with room for a busy machine.
        EXPECT_LT(took, std::chrono::seconds(12));
    }
}
