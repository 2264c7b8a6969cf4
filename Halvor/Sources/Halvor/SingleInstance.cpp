#include "Halvor/SingleInstance.h"

#include "Platform/Log.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace halvor {

namespace {

SingleInstance* instance = nullptr;
QString claimInterface;

const pelvane::Log& log() {
    static const pelvane::Log l = pelvane::appLog("SingleInstance");
    return l;
}

}  // namespace

std::function<void()> SingleInstance::terminateSelf = [] { QCoreApplication::quit(); };

bool SingleInstance::hasClaimed() { return instance != nullptr; }

void SingleInstance::claim(const QString& identifier) {
    if (instance || identifier.isEmpty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The signal's name: "<identifier>.singleInstance" interface, member "claim".
    claimInterface = identifier + ".singleInstance";
    const QString token = QString::number(::getpid());

    instance = new SingleInstance;
    instance->token_ = token;
    if (bus.isConnected()) {
        bus.connect(QString(), objectPath, claimInterface, "claim", instance, SLOT(onClaim(QString, QDBusMessage)));
        QDBusMessage message = QDBusMessage::createSignal(objectPath, claimInterface, "claim");
        message << token;
        bus.send(message);
    } else {
        log().error("no session bus: the single-instance claim is not announced");
    }

    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    for (pid_t pid : runningCopies("/proc", self, ::getuid(), ::getpid())) {
        log().info("asking the running copy %d to quit", static_cast<int>(pid));
        ::kill(pid, SIGTERM);
    }
}

void SingleInstance::onClaim(const QString& token, const QDBusMessage& message) {
    if (token.isEmpty() || token == token_) return;
    // Any client may broadcast on the bus: only a claim sent by a process of our own user counts.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus || message.service().isEmpty()) return;
    const QDBusReply<uint> uid = bus->serviceUid(message.service());
    if (!uid.isValid() || uid.value() != ::getuid()) {
        log().error("ignored a claim from another user");
        return;
    }
    log().info("a newer copy (%s) claimed; quitting", qPrintable(token));
    if (terminateSelf) terminateSelf();
}

std::vector<pid_t> SingleInstance::runningCopies(const QString& procRoot, const QString& executable, uid_t uid,
                                                 pid_t self) {
    std::vector<pid_t> out;
    if (executable.isEmpty()) return out;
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
        if (target == executable) out.push_back(pid);
    }
    return out;
}

}  // namespace halvor
