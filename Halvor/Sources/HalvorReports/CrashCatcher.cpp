/*
 * Writes a text record of a fatal signal or an uncaught exception, then lets the process die by
 * the signal. install() prepares everything in static buffers while the program is healthy,
 * because the handler cannot rely on the heap or on Qt. A signal goes straight to onSignal() and
 * writeRecord(); std::terminate goes through onTerminate(), which stores the exception's text and
 * aborts, so that SIGABRT leads to the same writer. The record is made of key=value lines followed
 * by the stack frames and the executable mappings needed to interpret their addresses.
 */
#include "HalvorReports/CrashCatcher.h"

#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

namespace halvor::CrashCatcher {

namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int maxFrames = 64;
constexpr size_t maxImageBytes = 128 * 1024;
constexpr size_t alternateStackSize = 64 * 1024;

// Filled by install() and only read by the signal handler.
char recordPath[4096];
char versionText[128];
char buildText[128];
// Stays empty unless onTerminate() ran, and the record then has no exception line.
char exceptionText[1024];
// Lets the handler run when the normal stack is used up, as after endless recursion.
alignas(16) char alternateStack[alternateStackSize];
// Set once the quit has saved and closed everything; read by the handlers.
volatile sig_atomic_t quitDone = 0;

// Cuts the text to fit and always ends it with a zero, so capacity must be at least 1. Newlines
// become spaces because the record is read by lines; a null source gives an empty text.
void copyText(char* target, size_t capacity, const char* source) {
    size_t i = 0;
    for (; source && source[i] && i + 1 < capacity; ++i) target[i] = source[i] == '\n' ? ' ' : source[i];
    target[i] = 0;
}

size_t length(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// write() may take only part of the text, so the loop goes on with the rest. An error or a zero
// result gives up on this text.
void put(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written <= 0) return;
        text += written;
        size -= static_cast<size_t>(written);
    }
}

void put(int fd, const char* text) { put(fd, text, length(text)); }

// Digits come out lowest first and are then copied in reverse; 255 in base 16 becomes 0xff. The
// callers use bases 10 and 16, and a 64-bit value needs at most 20 digits in those. The do loop
// makes zero print as one digit.
void putNumber(int fd, unsigned long long value, unsigned base) {
    char digits[32];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value > 0);
    char out[34];
    int o = 0;
    if (base == 16) {
        out[o++] = '0';
        out[o++] = 'x';
    }
    while (n > 0) out[o++] = digits[--n];
    put(fd, out, static_cast<size_t>(o));
}

void putSigned(int fd, long long value) {
    if (value < 0) {
        put(fd, "-");
        // Adding 1 before negating keeps the lowest value in range: -9223372036854775808 becomes
        // 9223372036854775807, and the 1 is added back as unsigned.
        putNumber(fd, static_cast<unsigned long long>(-(value + 1)) + 1, 10);
    } else {
        putNumber(fd, static_cast<unsigned long long>(value), 10);
    }
}

// Copies the executable mappings of /proc/self/maps, line by line, up to the cap.
void putImages(int fd) {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char chunk[4096];
    char line[1024];
    // Kept outside the read loop, because a line can begin in one chunk and end in the next.
    size_t lineSize = 0;
    size_t copied = 0;
    bool overlong = false;
    ssize_t got;
    while ((got = ::read(maps, chunk, sizeof chunk)) > 0 && copied < maxImageBytes) {
        for (ssize_t i = 0; i < got; ++i) {
            const char c = chunk[i];
            if (c != '\n') {
                // A line of more than 1023 characters is marked and later skipped whole, not
                // copied in part.
                if (lineSize < sizeof line - 1) line[lineSize++] = c;
                else overlong = true;
                continue;
            }
            line[lineSize] = 0;
            bool executable = false;
            // Looks for the permission field " r-xp " with its spaces; mappings with other
            // permissions, such as rw-p, are left out.
            for (size_t k = 0; k + 6 <= lineSize && !executable; ++k) {
                executable = line[k] == ' ' && line[k + 1] == 'r' && line[k + 2] == '-' && line[k + 3] == 'x' &&
                             line[k + 4] == 'p' && line[k + 5] == ' ';
            }
            // A line that would pass the cap is skipped whole, so the copy never ends in the
            // middle of a line.
            if (executable && !overlong && copied + lineSize + 1 <= maxImageBytes) {
                put(fd, line, lineSize);
                put(fd, "\n");
                copied += lineSize + 1;
            }
            lineSize = 0;
            overlong = false;
        }
    }
    ::close(maps);
}

void writeRecord(int signal, const siginfo_t* info) {
    // O_EXCL means an existing record is never overwritten: if a second fatal signal arrives in
    // the same run, the first record stays. Mode 0600 keeps the file to its owner.
    const int fd = ::open(recordPath, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    put(fd, "signal=");
    putNumber(fd, static_cast<unsigned>(signal), 10);
    put(fd, "\ncode=");
    putSigned(fd, info ? info->si_code : 0);
    put(fd, "\naddress=");
    putNumber(fd, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
    put(fd, "\ntime=");
    putSigned(fd, now.tv_sec);
    put(fd, "\npid=");
    putSigned(fd, ::getpid());
    put(fd, "\ntid=");
    putSigned(fd, ::syscall(SYS_gettid));
    put(fd, "\nversion=");
    put(fd, versionText);
    put(fd, "\nbuild=");
    put(fd, buildText);
    if (quitDone) put(fd, "\nafterCleanQuit=1");
    if (exceptionText[0]) {
        put(fd, "\nexception=");
        put(fd, exceptionText);
    }
    put(fd, "\nframes:\n");
    void* frames[maxFrames];
    // The frames include the handler's own, above those of the code that failed.
    // backtrace_symbols_fd() writes straight to the descriptor, without the allocation that
    // backtrace_symbols() makes.
    const int count = ::backtrace(frames, maxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    put(fd, "images:\n");
    putImages(fd);
    ::close(fd);
}

void onSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    writeRecord(signal, info);
    errno = savedErrno;
    // SA_RESETHAND restored the default action; the signal stays blocked until we return, so the process
    // then ends by it (exit status and core dump as without us), whether it came from a fault or raise().
    ::raise(signal);
}

void onTerminate() {
    const char* type = nullptr;
    char described[sizeof exceptionText];
    described[0] = 0;
    // Null when terminate was called without an active exception; the text is then just
    // "std::terminate".
    if (const std::type_info* current = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(current->name(), nullptr, nullptr, &status);
        type = status == 0 && demangled ? demangled : current->name();
        copyText(described, sizeof described, type);
        try {
            // Rethrowing is the way to reach what(). A std::runtime_error with the message "disk
            // full" gives "std::runtime_error: disk full"; a type not derived from std::exception
            // keeps its type name alone.
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& error) {
            const size_t used = length(described);
            copyText(described + used, sizeof described - used, ": ");
            copyText(described + used + 2, sizeof described - used - 2, error.what());
        } catch (...) {
        }
    } else {
        copyText(described, sizeof described, "std::terminate");
    }
    // Must be stored before abort(), whose SIGABRT handler writes it to the record.
    copyText(exceptionText, sizeof exceptionText, described);
    std::abort();
}

}  // namespace

// Returns false, with no handler installed, when the folder cannot be ensured or the path is too
// long. The buffers must be filled before sigaction(), since a signal may arrive right after it.
bool install(const QString& pendingFolder, const QString& version, const QString& build) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#endif
    if (!pelvane::PrivateFile::ensureFolder(pendingFolder)) return false;
    struct timespec start {};
    ::clock_gettime(CLOCK_REALTIME, &start);
    // Process id and start time in nanoseconds make the name, so a later process that gets the
    // same id still has its own file.
    const QByteArray path = QFile::encodeName(QDir(pendingFolder).filePath(
        QString("%1-%2.crash").arg(::getpid()).arg(qint64(start.tv_sec) * 1000000000 + start.tv_nsec)));
    // Checked here because copyText() would cut the path silently and the record would go to
    // another name.
    if (static_cast<size_t>(path.size()) >= sizeof recordPath) return false;
    copyText(recordPath, sizeof recordPath, path.constData());
    copyText(versionText, sizeof versionText, version.toUtf8().constData());
    copyText(buildText, sizeof buildText, build.toUtf8().constData());

    // The first backtrace() loads the unwinder, which must not happen inside a signal handler.
    void* warmUp[4];
    ::backtrace(warmUp, 4);

    stack_t stack {};
    stack.ss_sp = alternateStack;
    // sigaltstack() applies to the calling thread only.
    stack.ss_size = alternateStackSize;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onSignal;
    // SA_SIGINFO passes the code and address, SA_ONSTACK selects the alternate stack, and
    // SA_RESETHAND lets the raise() in onSignal() end the process instead of entering the handler
    // again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals) ::sigaction(signal, &action, nullptr);
    std::set_terminate(onTerminate);
    return true;
}

void markQuitDone() { quitDone = 1; }

}  // namespace halvor::CrashCatcher
