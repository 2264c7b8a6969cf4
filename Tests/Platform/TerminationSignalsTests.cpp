#include "Platform/TerminationSignals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <atomic>
#include <csignal>
#include <thread>

using namespace pelvane;

// A storm of signals, as from a script that repeats its kill while a long quit runs: the quit the first asked
// for has begun, nothing takes up the rest, and still no signal holds the thread it comes to.
TEST(TerminationSignals, AStormOfSignalsDuringTheQuitHoldsNoThread) {
    int quits = 0;
    quitOnTerminationSignals([&quits] { ++quits; }, [] {}, std::chrono::hours(1));
    std::atomic<bool> done{false};
    std::thread storm([&done] {
        for (int i = 0; i < 5000; ++i) ::raise(SIGTERM);
        done = true;
    });
    for (QDeadlineTimer deadline(60000); !done && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!done) {
        storm.detach();
        FAIL() << "a signal's handler was held";
    }
    storm.join();
    for (QDeadlineTimer deadline(60000); quits == 0 && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_GE(quits, 1);
}
