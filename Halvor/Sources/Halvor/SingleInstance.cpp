#include "Halvor/SingleInstance.h"

#include "Platform/ClaimBus.h"
#include "Platform/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace halvor {

namespace {

pelvane::ClaimBus* bus = nullptr;

const pelvane::Log& log() {
    static const pelvane::Log l = pelvane::appLog("SingleInstance");
    return l;
}

}  // namespace

std::function<void()> SingleInstance::terminateSelf = [] { QCoreApplication::quit(); };

bool SingleInstance::hasClaimed() { return bus != nullptr; }

void SingleInstance::claim(const QString& identifier, const std::optional<QString>& installRoot) {
    if (bus || identifier.isEmpty()) return;
    bus = new pelvane::ClaimBus;  // observes for the life of the process
    const pid_t self = ::getpid();
    const unsigned long long launched = startTime("/proc", self).value_or(0);
    // Copies started together hear each other's claims: only the newer launch makes a copy quit.
    QObject::connect(bus, &pelvane::ClaimBus::claimedByOther,
                     [self, launched](const QString& token, std::optional<unsigned long long> theirLaunch) {
        bool numeric = false;
        const pid_t theirs = static_cast<pid_t>(token.toInt(&numeric));
        if (numeric && theirLaunch && !isNewer(*theirLaunch, theirs, launched, self)) {
            log().info("an older copy (%s) claimed; keeping this one", qPrintable(token));
            return;
        }
        log().info("a newer copy (%s) claimed; quitting", qPrintable(token));
        if (terminateSelf) terminateSelf();
    });
    if (!bus->announce(identifier + ".singleInstance", QString::number(self), launched))
        log().error("no session bus: the single-instance claim is not announced");

    const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    // Also a copy of another version: one that crashes right after its claim may have left the bus before a
    // running copy could check who sent it.
    for (pid_t pid : runningCopies("/proc", executable, ::getuid(), self, Session::current(), installRoot)) {
        log().info("asking the running copy %d to quit", static_cast<int>(pid));
        ::kill(pid, SIGTERM);
    }
}

std::vector<pid_t> SingleInstance::runningCopies(const QString& procRoot, const QString& executable, uid_t uid,
                                                 pid_t self, const Session& session,
                                                 const std::optional<QString>& installRoot) {
    std::vector<pid_t> out;
    if (executable.isEmpty()) return out;
    const QString name = QFileInfo(executable).fileName();
    const auto sameProgram = [&](const QString& target) {
        if (target == executable) return true;
        if (!installRoot || installRoot->isEmpty() || !target.startsWith(*installRoot + '/')) return false;
        const QStringList steps = target.mid(installRoot->size() + 1).split('/');
        return steps.size() == 3 && !steps[0].isEmpty() && steps[0] != "." && steps[0] != ".." && steps[1] == "bin" &&
               steps[2] == name;
    };
    const auto ourStart = startTime(procRoot, self);
    const QDir proc(procRoot);
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&numeric));
        if (!numeric || pid == self) continue;
        const QString dir = proc.filePath(entry);
        struct stat st {};
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid != uid) continue;
        QString target = QFileInfo(dir + "/exe").symLinkTarget();
        if (target.isEmpty()) continue;
        if (target.endsWith(QLatin1String(" (deleted)"))) target.chop(10);
        if (!sameProgram(target)) continue;
        const auto theirStart = startTime(procRoot, pid);
        if (ourStart && theirStart && isNewer(*theirStart, pid, *ourStart, self)) continue;
        // A copy whose session cannot be read is not known to be ours: it is left alone.
        const auto theirSession = Session::of(procRoot, pid);
        if (!theirSession || !theirSession->sharedWith(session)) continue;
        out.push_back(pid);
    }
    return out;
}

namespace {

// ":0", ":0.0" and "unix:0" name the same display; the screen number does not matter.
QString displayName(QString display) {
    const qsizetype colon = display.lastIndexOf(':');
    const qsizetype dot = display.indexOf('.', colon < 0 ? 0 : colon);
    if (dot >= 0) display.truncate(dot);
    if (display.startsWith(QLatin1String("unix:"))) display.remove(0, 4);
    return display;
}

}  // namespace

bool SingleInstance::Session::sharedWith(const Session& other) const {
    if (!display.isEmpty() && displayName(display) == displayName(other.display)) return true;
    return !bus.isEmpty() && bus == other.bus;
}

SingleInstance::Session SingleInstance::Session::current() {
    return {qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")};
}

std::optional<SingleInstance::Session> SingleInstance::Session::of(const QString& procRoot, pid_t pid) {
    constexpr qint64 limit = 1 << 20;  // the kernel's own cap on a process's arguments and environment
    QFile environ(QDir(procRoot).filePath(QString::number(pid) + "/environ"));
    if (!environ.open(QIODevice::ReadOnly)) return std::nullopt;
    Session session;
    for (const QByteArray& entry : environ.read(limit).split('\0')) {
        if (entry.startsWith("DISPLAY=")) session.display = QString::fromLocal8Bit(entry.mid(8));
        else if (entry.startsWith("DBUS_SESSION_BUS_ADDRESS=")) session.bus = QString::fromLocal8Bit(entry.mid(25));
    }
    return session;
}

bool SingleInstance::isNewer(unsigned long long launch, pid_t pid, unsigned long long otherLaunch, pid_t otherPid) {
    // Start times have clock-tick resolution: copies started in the same tick are ordered by process id.
    return launch > otherLaunch || (launch == otherLaunch && pid > otherPid);
}

std::optional<unsigned long long> SingleInstance::startTime(const QString& procRoot, pid_t pid) {
    QFile stat(QDir(procRoot).filePath(QString::number(pid) + "/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    // The command name may hold spaces and parentheses: fields are counted after the last ")".
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 20) return std::nullopt;
    bool ok = false;
    const unsigned long long ticks = fields[19].toULongLong(&ok);  // field 22 overall
    return ok ? std::optional(ticks) : std::nullopt;
}

}  // namespace halvor
