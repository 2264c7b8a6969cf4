#include "Platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace pelvane {

namespace {

int signalPipe[2] = {-1, -1};
// The same signals for the thread that watches whether the GUI thread takes them up.
int watchPipe[2] = {-1, -1};
volatile std::sig_atomic_t caught = 0;

// Whether the GUI thread has taken up a signal. Never freed: the watching thread may outlive main.
struct Answer {
    std::mutex lock;
    std::condition_variable changed;
    bool answered = false;
};
Answer& answer() {
    static auto* instance = new Answer;
    return *instance;
}

void onSignal(int) {
    const int saved = errno;
    caught = 1;
    const char byte = 1;
    // Only async-signal-safe work here: the event loop and the watching thread read the pipes.
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
    if (watchPipe[1] >= 0) written = ::write(watchPipe[1], &byte, 1);
    errno = saved;
}

// The handler's end does not block: once a storm of signals has filled a socket that is read slowly or no more,
// the byte is dropped rather than the thread the signal came to held. One byte waiting is as good as many.
bool openPipe(int (&pipe)[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) return false;
    ::fcntl(pipe[1], F_SETFL, ::fcntl(pipe[1], F_GETFL) | O_NONBLOCK);
    return true;
}

// SIGHUP and SIGINT as the program found them, read once before anything of ours changed them.
bool startRead = false;
bool hangupIgnored = false;
bool interruptIgnored = false;

void readStart() {
    if (std::exchange(startRead, true)) return;
    const auto ignored = [](int sig) {
        struct sigaction current {};
        return sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
    };
    hangupIgnored = ignored(SIGHUP);
    interruptIgnored = ignored(SIGINT);
}

}  // namespace

bool ignoredAtStart(int sig) {
    readStart();
    return (sig == SIGHUP && hangupIgnored) || (sig == SIGINT && interruptIgnored);
}

void catchTerminationSignals() {
    readStart();
    if (signalPipe[0] < 0 && !openPipe(signalPipe)) return;
    if (watchPipe[0] < 0 && !openPipe(watchPipe)) watchPipe[0] = watchPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigset_t caught;
    sigemptyset(&caught);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, ignoredAtStart(sig) ? &ignore : &action, nullptr);
        sigaddset(&caught, sig);
    }
    // A mask inherited from whoever started the program would hold them forever, in every thread made later.
    pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

void quitOnTerminationSignals(std::function<void()> quit, std::function<void()> unanswered,
                              std::chrono::milliseconds patience) {
    static bool connected = false;
    if (connected) return;
    catchTerminationSignals();
    if (signalPipe[0] < 0) return;
    connected = true;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    if (!quit) quit = [] { QCoreApplication::quit(); };
    QObject::connect(notifier, &QSocketNotifier::activated, [quit = std::move(quit)] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        {
            std::lock_guard guard(answer().lock);
            answer().answered = true;
        }
        answer().changed.notify_all();
        quit();
    });
    if (!unanswered || watchPipe[0] < 0) return;
    // A thread of its own, so that a GUI thread held in a call that does not return cannot keep the quit from
    // happening. It waits for the first signal, however early, and then for the GUI thread to take it up.
    std::thread([unanswered = std::move(unanswered), patience] {
        char byte;
        while (::read(watchPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        std::unique_lock guard(answer().lock);
        if (answer().changed.wait_for(guard, patience, [] { return answer().answered; })) return;
        guard.unlock();
        unanswered();
    }).detach();
}

bool terminationCaught() { return caught != 0; }

}  // namespace pelvane
