// The report dialog opened by the launch variable, in the real program on the test desktop.
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <csignal>

using namespace pelvane;

namespace {

// Runs pelvane with PELVANE_SHOW_REPORT set and waits for the dialog's log line and its window.
struct ReportLaunch {
    QProcess process;
    QByteArray log;

    explicit ReportLaunch(const QString& value) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // waitFor matches text that the program logs, so info messages are switched on for its
        // categories here.
        env.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
        env.insert("PELVANE_SHOW_REPORT", value);
        process.setProcessEnvironment(env);
        // With both channels merged, the single readAll in waitFor sees standard error as well as
        // standard output.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
        process.waitForStarted(10000);
    }
    ~ReportLaunch() {
        // A process that has ended has id 0, and kill with id 0 would send SIGTERM to the test's
        // own process group.
        if (process.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        // SIGTERM gets 30 seconds to work before the hard kill. The last wait collects the exit,
        // so the next case doesn't start beside this window.
        if (!process.waitForFinished(30000)) process.kill();
        process.waitForFinished(10000);
    }
    // Output piles up in log, so text split between two reads is still found. Gives up after 60
    // seconds, or as soon as the process has ended.
    bool waitFor(const QByteArray& text) {
        for (QDeadlineTimer deadline(60000); !log.contains(text) && !deadline.hasExpired();) {
            if (process.state() == QProcess::NotRunning) break;
            process.waitForReadyRead(100);
            log += process.readAll();
        }
        return log.contains(text);
    }
};

// Starts a new search up to 100 times with a 100 ms pause after each miss, so false takes at least
// 10 seconds. The anchored pattern rejects longer titles.
bool dialogVisible() {
    for (int i = 0; i < 100; ++i) {
        QProcess search;
        search.start("xdotool", {"search", "--onlyvisible", "--name", "^Report a Problem$"});
        search.waitForFinished(10000);
        if (!search.readAllStandardOutput().trimmed().isEmpty()) return true;
        QTest::qWait(100);
    }
    return false;
}

}  // namespace

TEST(ReportLaunch, TheVariableOpensTheFormOrTheReceipt) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    const struct {
        QString value;
        QByteArray line;
    } cases[] = {
        {"1", "Report window shows the form"},
        {"sent:", "Report window shows the sent receipt"},
        {"sent:ABC", "Report window shows the sent receipt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        ReportLaunch app(c.value);
        ASSERT_TRUE(app.waitFor(c.line)) << app.log.constData();
        EXPECT_FALSE(app.log.contains("No report window is set up"));
        EXPECT_TRUE(dialogVisible());
    }
}
