#pragma once

#include <QFuture>
#include <QTest>
#include <gtest/gtest.h>

namespace pelvane::test {

// Runs the event loop until the future is done: its continuations finish on the main thread.
template <typename T>
QFuture<T> await(QFuture<T> future, int timeoutMs = 120000) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs)) << "still running";
    return future;
}

}  // namespace pelvane::test
