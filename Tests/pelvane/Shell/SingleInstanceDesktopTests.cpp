// Two real pelvane processes on the test desktop's session bus.
#include "Halvor/SingleInstance.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <unistd.h>

using namespace pelvane;

namespace {

std::unique_ptr<QProcess> startPelvane() {
    auto app = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
    app->setProcessEnvironment(env);
    app->setProcessChannelMode(QProcess::MergedChannels);
    app->start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
    EXPECT_TRUE(app->waitForStarted(30000));
    QByteArray output;
    for (QDeadlineTimer deadline(60000); !output.contains("pelvane launched") && !deadline.hasExpired();) {
        app->waitForReadyRead(100);
        output += app->readAll();
    }
    EXPECT_TRUE(output.contains("pelvane launched")) << output.constData();
    return app;
}

}  // namespace

TEST(SingleInstanceDesktop, ASecondCopyMakesTheFirstQuit) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    auto first = startPelvane();
    auto second = startPelvane();
    EXPECT_TRUE(first->waitForFinished(30000)) << "the first copy kept running";
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->state(), QProcess::Running);
    ASSERT_GT(second->processId(), 0);
    ::kill(static_cast<pid_t>(second->processId()), SIGTERM);
    EXPECT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitCode(), 0);
}

TEST(SingleInstance, RunningCopiesMatchTheExecutableAndUserOnly) {
    // A /proc of symbolic links: ours (1), another copy (2), a copy replaced on disk (3), another program
    // (4), and a copy started after ours (5).
    QTemporaryDir proc;
    const QString exe = "/opt/pelvane/bin/pelvane";
    const auto fake = [&](const QString& pid, const QString& target, int start) {
        QDir(proc.path()).mkdir(pid);
        QFile::link(target, proc.filePath(pid + "/exe"));
        QFile stat(proc.filePath(pid + "/stat"));
        ASSERT_TRUE(stat.open(QIODevice::WriteOnly));
        // The command name may itself hold ") ".
        stat.write(pid.toUtf8() + " (pel) vane) S 1 1 1 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 3 0 " +
                   QByteArray::number(start) + " 1000 100\n");
    };
    fake("1", exe, 500);
    fake("2", exe, 400);
    fake("3", exe + " (deleted)", 300);
    fake("4", "/usr/bin/other", 200);
    fake("5", exe, 600);
    fake("self", exe, 100);
    EXPECT_EQ(halvor::SingleInstance::startTime(proc.path(), 5), 600u);
    auto copies = halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid(), 1);
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<pid_t>{2, 3}));
    EXPECT_TRUE(halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid() + 1, 1).empty());
    // Without readable start times every other copy is asked.
    QFile::remove(proc.filePath("1/stat"));
    EXPECT_EQ(halvor::SingleInstance::runningCopies(proc.path(), exe, ::getuid(), 1).size(), 3u);
}
