#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace pelvane::test {

// The crash records the program's crash catcher leaves for the next start, under its XDG_DATA_HOME.
inline QStringList crashRecords(const QString& dataHome) {
    const QString pending = QDir(dataHome).filePath("com.tallowin.pelvane/Reports/pending");
    return QDir(pending).entryList({"*.crash"}, QDir::Files);
}

// Whether the finished program ended by its own exit with status 0, not by a signal, and left no crash
// record in `dataHome` (its XDG_DATA_HOME) for the next start; `log` is shown when not. Unless the test held the
// GUI thread on purpose, an end by the fallback for a GUI thread that never took up the quit is no clean end:
// only the log, to its end, tells it, so there is no call without it.
inline ::testing::AssertionResult endedByItsOwnExit(const QProcess& process, const QString& dataHome,
                                                    const QByteArray& log, bool guiThreadHeldOnPurpose = false) {
    if (process.state() != QProcess::NotRunning) return ::testing::AssertionFailure() << "it still runs\n" << log.constData();
    if (process.exitStatus() != QProcess::NormalExit)
        return ::testing::AssertionFailure() << "it ended by signal " << process.exitCode() << "\n" << log.constData();
    if (process.exitCode() != 0)
        return ::testing::AssertionFailure() << "it ended with status " << process.exitCode() << "\n" << log.constData();
    if (const QStringList records = crashRecords(dataHome); !records.isEmpty())
        return ::testing::AssertionFailure() << "it left a crash record: " << records.join(", ").toStdString() << "\n"
                                             << log.constData();
    if (!guiThreadHeldOnPurpose && log.contains("without its GUI thread"))
        return ::testing::AssertionFailure() << "its GUI thread never took up the quit\n" << log.constData();
    return ::testing::AssertionSuccess();
}

}  // namespace pelvane::test
