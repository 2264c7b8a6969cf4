// Starts the real pelvane program on the test desktop.
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>

using namespace pelvane;

TEST(Launch, StartsAsATrayProgramAndQuitsCleanlyOnTerm) {
    ASSERT_TRUE(test::hasDisplay()) << "needs the virtual desktop of make test";
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", "pelvane.*.info=true");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(test::binaryDir() + "/Sources/pelvane/pelvane", {});
    ASSERT_TRUE(app.waitForStarted(30000));

    QByteArray output;
    for (QDeadlineTimer deadline(60000); !output.contains("pelvane launched") && !deadline.hasExpired();) {
        app.waitForReadyRead(100);
        output += app.readAll();
    }
    EXPECT_TRUE(output.contains("pelvane launched")) << output.constData();
    EXPECT_FALSE(output.contains("no system tray host")) << output.constData();
    EXPECT_FALSE(app.waitForFinished(1000)) << "pelvane quit by itself";

    ASSERT_GT(app.processId(), 0);
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(30000));
    output += app.readAll();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(output.contains("pelvane quit")) << output.constData();
}
