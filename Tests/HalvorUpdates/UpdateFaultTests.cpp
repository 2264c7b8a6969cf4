#include "UpdateFixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThreadPool>

#include <csignal>
#include <sys/resource.h>

using namespace halvor;
using namespace updates_test;
using State = Updater::CheckState;
using Answer = pelvane::test::LoopbackHttpServer::Answer;

namespace {

bool processAlive(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    return !QString::fromLatin1(stat.readAll()).section(')', -1).trimmed().startsWith('Z');
}

}  // namespace

// A feed only counts while it is fresh: replaying an old one, or one signed long ago, must not make the
// user believe they are up to date.
TEST_F(Fixture, AFeedPastItsExpiryOrWithoutOneIsRefused) {
    const QByteArray archive = programArchive("1.1.0");
    struct Case {
        const char* name;
        QJsonValue expires;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {"expired a second ago", double(now.toSecsSinceEpoch() - 1), "The update feed is out of date: it expired on "},
        {"expires now", double(now.toSecsSinceEpoch()), "The update feed is out of date: it expired on "},
        {"no expiry", QJsonValue(QJsonValue::Undefined), "The update feed is out of date: it doesn't say until when"},
        {"not a number", "tomorrow", "The update feed is not readable."},
        {"still fresh", double(now.toSecsSinceEpoch() + 60), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->remove("updateEngine.lastCheck");
        auto u = updater();
        expires = c.expires;
        serveFeed({item("1.1.0", archive, "/u.tar.gz")});
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
        if (!c.error) {
            EXPECT_EQ(u->checkState(), State::available("1.1.0"));
            continue;
        }
        EXPECT_EQ(u->checkState(), State::failed());
        EXPECT_TRUE(u->lastError().startsWith(c.error)) << u->lastError().toStdString();
        EXPECT_FALSE(u->lastChecked().has_value()) << "a refused feed is no check";
        EXPECT_FALSE(u->failedToInstall());
    }
    // A clock far ahead makes a fresh feed look expired: the user learns that their date may be the cause.
    now = QDateTime(QDate(2027, 3, 1), QTime(8, 0), Qt::UTC);
    expires = double(QDateTime(QDate(2027, 1, 13), QTime(9, 30), Qt::UTC).toSecsSinceEpoch());
    auto u = updater();
    serveFeed({item("1.1.0", archive, "/u.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    EXPECT_EQ(u->lastError(), "The update feed is out of date: it expired on 2027-01-13 09:30 UTC, and this computer's date "
                              "is 2027-03-01 08:00 UTC, so nothing in it was offered. If this computer's date is wrong, "
                              "correct it and check again.");
}

// An item that fails to install (here a signed old archive under a newer version) is not offered again,
// so it cannot hide a good newer release behind it.
TEST_F(Fixture, AFailedItemDoesNotHideAGoodOne) {
    const QByteArray old = programArchive("0.9.0");
    const QByteArray good = programArchive("1.1.0");
    const QJsonArray feed{item("9.9.9", old, "/old.tar.gz"), item("1.1.0", good, "/good.tar.gz")};
    auto u = updater();
    serveFeed(feed);
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    ASSERT_EQ(u->checkState(), State::available("9.9.9"));
    serveArchive(old);
    u->install();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::failed(); }));
    EXPECT_TRUE(u->lastError().startsWith("The update is version 0.9.0, not 9.9.9")) << u->lastError().toStdString();
    EXPECT_TRUE(u->failedToInstall());

    // Also after a restart.
    u.reset();
    u = updater();
    serveFeed(feed);
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    ASSERT_EQ(u->checkState(), State::available("1.1.0"));
    serveArchive(good);
    u->install();
    ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
    EXPECT_EQ(quits, 1) << u->lastError().toStdString();
    EXPECT_EQ(currentTarget(), "1.1.0");
}

// A download that the transfer broke (not the item) is offered again.
TEST_F(Fixture, AnItemBrokenInTransferIsOfferedAgain) {
    const QByteArray good = programArchive("1.1.0");
    QByteArray broken = good;
    broken[broken.size() / 2] = char(broken[broken.size() / 2] ^ 0x55);
    auto u = updater();
    serveFeed({item("1.1.0", good, "/good.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.0"); }));
    serveArchive(broken);
    u->install();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::failed(); }));
    serveFeed({item("1.1.0", good, "/good.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    EXPECT_EQ(u->checkState(), State::available("1.1.0"));
}

// A download folder that runs out of room says why, with the system's own words.
TEST_F(Fixture, AFullDownloadFolderSaysWhy) {
    const QByteArray archive = programArchive("1.1.0");
    auto u = updater();
    serveFeed({item("1.1.0", archive, "/u.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.0"); }));
    // Files of this process may not grow past 64 KiB: writes beyond fail as on a full disk.
    rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 64 * 1024;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    serveArchive(archive);
    u->install();
    const bool failed = waitUntil([&] { return u->checkState() == State::failed() || quits > 0; });
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(failed);
    EXPECT_EQ(u->lastError(), "Couldn't save the update: File too large");
    EXPECT_TRUE(u->failedToInstall());
    EXPECT_TRUE(QDir(dir.filePath("downloads")).isEmpty());
    EXPECT_EQ(currentTarget(), "1.0.0");
}

// A server that stops sending is named as such, for the feed and for the archive; a download the user
// cancels still says it was cancelled.
TEST_F(Fixture, AStalledServerIsToldFromACancelledDownload) {
    const QByteArray archive = programArchive("1.1.0");
    auto stalling = [&] {
        auto o = options();
        o.stallTimeLimitMs = 1500;
        return o;
    };
    {
        auto u = updater(stalling);
        server.enqueue(Answer::silent());
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::failed(); }));
        EXPECT_EQ(u->lastError(), "The update server stopped sending the feed: nothing arrived for 1.5 seconds.");
        EXPECT_FALSE(u->failedToInstall());
    }
    {
        auto u = updater(stalling);
        serveFeed({item("1.1.0", archive, "/u.tar.gz")});
        server.enqueue(Answer::silent());
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.0"); }));
        u->install();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::failed(); }));
        EXPECT_EQ(u->lastError(), "The update server stopped sending the update: nothing arrived for 1.5 seconds.");
        EXPECT_TRUE(u->failedToInstall());
        EXPECT_TRUE(QDir(dir.filePath("downloads")).isEmpty());
    }
}

// After the switch the new version must come up; when it does not, `current` goes back to the version
// before and the user is told. Real processes stand in for the new version.
TEST_F(Fixture, ANewVersionThatDoesNotComeUpIsRolledBack) {
    struct Case {
        const char* name;
        QByteArray program;
        bool confirms;        // the new version confirms that its launch is done
        const char* error;    // null: the update stays
        bool offeredAgain;
        int startTimeLimitMs = 60000;
        // The start registers as the one being watched, and ends before its watcher is there.
        bool registersThenEnds = false;
    };
    const Case cases[] = {
        {"exits at once", "#!/bin/sh\nexit 3\n", false, "Version 1.1.0 stopped right after it started, so pelvane went back to version 1.0.0.", false},
        {"never comes up", "#!/bin/sh\nexec sleep 30\n", false,
         "Version 1.1.0 didn't finish starting within 1.5 seconds, so pelvane went back to version 1.0.0.", true, 1500},
        {"comes up", "#!/bin/sh\nexec sleep 30\n", true, nullptr, false},
        {"registers, then ends unwatched", "#!/bin/sh\nexit 0\n", false,
         "Version 1.1.0 didn't finish starting within 1.5 seconds, so pelvane went back to version 1.0.0.", true, 1500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root + "/current");
        ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
        defaults->remove("updateEngine.failedItems");
        quits = 0;
        const QByteArray archive = programArchive("1.1.0", {}, c.program);
        qint64 started = 0;
        auto u = updater([&] {
            auto o = options();
            o.startTimeLimitMs = c.startTimeLimitMs;
            o.relaunch = [&](const QString& executable) {
                started = 0;
                QProcess::startDetached(executable, {}, {}, &started);
                if (c.registersThenEnds && started > 0) {
                    EXPECT_TRUE(waitUntil([&] { return !processAlive(started); }));
                    changeRecord({{"pid", double(started)}, {"since", "1"}});
                }
                return started;
            };
            return o;
        });
        QStringList told;
        u->onReopenFailed = [&](const QString& error) { told << error; };
        ASSERT_NO_FATAL_FAILURE(offerAndInstall(*u, archive));
        ASSERT_TRUE(waitUntil([&] { return started != 0; }));
        EXPECT_EQ(currentTarget(), "1.1.0");
        // The new version's launch is done.
        if (c.confirms) FirstStartWatch(root).confirm("1.1.0");
        ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
        if (!c.error) {
            EXPECT_EQ(quits, 1);
            EXPECT_EQ(currentTarget(), "1.1.0");
            EXPECT_TRUE(told.isEmpty());
            ::kill(pid_t(started), SIGTERM);
            continue;
        }
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(u->lastError(), c.error);
        EXPECT_EQ(told, QStringList{c.error}) << "also told outside the Updates page";
        EXPECT_TRUE(u->failedToInstall());
        EXPECT_EQ(currentTarget(), "1.0.0");
        EXPECT_TRUE(waitUntil([&] { return !processAlive(started); })) << "a version that hangs is ended";
        EXPECT_FALSE(Updater::takeReopenAfterInstall(*defaults)) << "nothing reopens";
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_EQ(rootEntries(), QStringList({"1.0.0", "current"}));

        serveFeed({item("1.1.0", archive, "/u.tar.gz")});
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
        EXPECT_EQ(u->checkState(), c.offeredAgain ? State::available("1.1.0") : State::upToDate());
    }
}

// A relaunched start that ended because it was asked to (a logout, a quit) handed the record back, or, when it
// found the lock busy and did not register, left its note: this copy stops waiting, and nothing goes back or
// counts against the item. The version stays switched to: this copy says it starts next time, and offers nothing
// up to it again.
TEST_F(Fixture, ARelaunchedStartEndedAsAskedIsNoFailure) {
    const QByteArray archive = programArchive("1.1.0");
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "handed back" : "unregistered, with its note");
        QFile::remove(root + "/current");
        ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
        qint64 started = 0;
        auto u = updater([&] {
            auto o = options();
            o.relaunch = [&](const QString&) -> qint64 {
                if (registered) {
                    changeRecord({{"pid", 0}, {"since", "0"}, {"handedBack", true}});
                    return QCoreApplication::applicationPid();
                }
                QProcess::startDetached("sleep", {"60"}, {}, &started);
                const auto since = FirstStartWatch::processStart(started);
                EXPECT_TRUE(since.has_value());
                QString error;
                EXPECT_TRUE(pelvane::PrivateFile::write(root + QString("/.first-start.%1.ended-as-asked").arg(started),
                                                        QString("1.1.0 %1 %2\n").arg(started).arg(since.value_or(0)).toUtf8(),
                                                        &error, ".aside"));
                return started;
            };
            return o;
        });
        ASSERT_NO_FATAL_FAILURE(offerAndInstall(*u, archive));
        if (!registered) {
            ASSERT_TRUE(waitUntil([&] { return started > 0; }));
            ::kill(pid_t(started), SIGKILL);
        }
        ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::startsNextTime("1.1.0") || u->checkState() == State::failed(); }));
        EXPECT_EQ(u->checkState(), State::startsNextTime("1.1.0")) << u->lastError().toStdString();
        EXPECT_FALSE(Updater::takeReopenAfterInstall(*defaults)) << "the next start opens as any start does";
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(currentTarget(), "1.1.0");
        const auto record = FirstStartWatch(root).record();
        ASSERT_TRUE(record.has_value()) << "the next start is watched";
        EXPECT_FALSE(record->rolledBack);
        EXPECT_FALSE(defaults->contains("updateEngine.failedItems"));

        serveFeed({item("1.1.0", archive, "/u.tar.gz")});
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
        EXPECT_EQ(u->checkState(), State::startsNextTime("1.1.0")) << "not offered again";
        const QByteArray newer = programArchive("1.2.0");
        serveFeed({item("1.1.0", archive, "/u.tar.gz"), item("1.2.0", newer, "/n.tar.gz")});
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
        EXPECT_EQ(u->checkState(), State::available("1.2.0"));
    }
}

// The relaunched version did not come up and its watcher could not go back (the version before is no longer
// whole): `current` stays on the new version, and this copy, still running, says so on the page instead of quitting
// as if the update came up, and in a notice unless the watcher posted one.
TEST_F(Fixture, AFailedRollbackOfTheRelaunchedVersionIsToldNotTakenForAConfirmation) {
    const QByteArray archive = programArchive("1.1.0");
    const QString failed = "Version 1.1.0 didn't come up, and going back to version 1.0.0 failed: its folder is missing or "
                           "incomplete. pelvane stays at version 1.1.0; to repair it, install pelvane again with “make install”.";
    for (const bool watcherTold : {false, true}) {
        SCOPED_TRACE(watcherTold ? "the watcher posted its notice" : "no notice yet");
        QFile::remove(root + "/current");
        ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
        placeVersion(root + "/1.0.0", "1.0.0");
        auto u = updater([&] {
            auto o = options();
            o.relaunch = [&](const QString&) -> qint64 {
                // What its watcher does once the start crashed, with the version before emptied meanwhile.
                EXPECT_TRUE(QFile::remove(root + "/1.0.0/VERSION"));
                const auto always = [](const FirstStartWatch::Record&) { return true; };
                const auto result = FirstStartWatch(root).rollBack("1.1.0", always, "why", true, false);
                EXPECT_EQ(result.error, failed);
                if (watcherTold) changeRecord({{"failureTold", true}});
                return QCoreApplication::applicationPid();
            };
            return o;
        });
        QStringList told;
        u->onReopenFailed = [&](const QString& error) { told << error; };
        ASSERT_NO_FATAL_FAILURE(offerAndInstall(*u, archive));
        ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(u->lastError(), failed);
        EXPECT_TRUE(u->failedToInstall());
        EXPECT_EQ(told, watcherTold ? QStringList() : QStringList{failed});
        EXPECT_EQ(currentTarget(), "1.1.0");
        EXPECT_FALSE(FirstStartWatch(root).record().has_value()) << "told once";
        EXPECT_FALSE(Updater::takeReopenAfterInstall(*defaults)) << "nothing reopens";
    }
}
