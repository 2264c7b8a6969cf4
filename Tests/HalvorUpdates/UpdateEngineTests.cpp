/*
 * Drives the updater from a feed check to the switched install folder, and calls the archive
 * extraction and the release check directly for cases that need no server. An update test queues
 * replies on the fixture's loopback server, calls checkNow() or runScheduledCheck(), waits for the
 * state to change, and then looks at the folder, the saved defaults and what the user would be
 * told. A feed has to be queued before the check that fetches it, and an archive before the
 * download. The fixture's clock, recorded states, quit count and relaunch list last for a whole
 * test, so loops over cases reset whatever an earlier case changed.
 */
#include "UpdateFixture.h"
#include "Support/Ed25519TestKeys.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

using namespace halvor;
using namespace updates_test;
using State = Updater::CheckState;

// The feed lists the running version and an older one, and neither counts as news. The state is
// already checking when checkNow() returns, before the event loop has run, which is why the second
// call can be made at once and the request count of 1 proves that it was ignored.
TEST_F(Fixture, ACheckThatFindsNothingNewIsUpToDate) {
    auto u = updater();
    ASSERT_TRUE(u->isAvailable());
    EXPECT_EQ(u->checkState(), State::idle());
    EXPECT_FALSE(u->lastChecked().has_value());
    serveFeed({item("1.0.0", "same", "/same.tar.gz"), item("0.9.0", "old", "/old.tar.gz")});
    u->checkNow();
    EXPECT_EQ(u->checkState(), State::checking());
    u->checkNow();  // a second call while checking starts nothing
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    EXPECT_EQ(u->checkState(), State::upToDate());
    EXPECT_EQ(server.requests().size(), 1);
    ASSERT_TRUE(u->lastChecked().has_value());
    // The time comes from the fixture's clock, not the system's, and is compared in whole seconds
    // so that a lost fraction of a second does not matter.
    EXPECT_EQ(u->lastChecked()->toSecsSinceEpoch(), now.toSecsSinceEpoch());
}

// The full successful path in one run: check, offer, download, verification, unpacking, switch,
// relaunch and cleanup. The later assertions depend on the folders and the values file planted
// before the updater is made.
TEST_F(Fixture, AnOfferIsDownloadedVerifiedUnpackedAndSwappedIn) {
    const QByteArray archive = programArchive("1.2.0");
    // Two versions older than the running one, so the cleanup after the switch has something to
    // remove. With 1.2.0 installed over 1.0.0, the version to keep for a rollback is 1.0.0, and
    // both of these must be gone at the end.
    QDir().mkpath(root + "/0.9.0/bin");
    QDir().mkpath(root + "/0.8.1/bin");
    QFile values(dir.filePath("bundle-info.json"));
    ASSERT_TRUE(values.open(QIODevice::WriteOnly));
    values.write(R"({"UpdateFeedURL": "https://updates.example/feed.json"})");
    values.close();
    auto u = updater([&] {
        auto o = options();
        o.bundleInfoFile = values.fileName();
        return o;
    });
    int background = 0;
    u->onBackgroundUpdateFound = [&](const QString&) { ++background; };
    // The newest version stands in the middle, so an updater that took the first or the last entry
    // would offer the wrong one. The payloads "x" and "y" are never fetched.
    serveFeed({item("1.1.0", "x", "/a.tar.gz"), item("1.2.0", archive, "/b.tar.gz"), item("1.0.0", "y", "/c.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    EXPECT_EQ(u->checkState(), State::available("1.2.0"));
    EXPECT_EQ(u->offeredVersion(), "1.2.0");
    EXPECT_EQ(background, 0) << "the user asked for this check";

    serveArchive(archive);
    u->install();
    // install() enters the downloading state before it returns, with no fraction yet. The loop
    // over the recorded states below therefore skips entries without one.
    EXPECT_EQ(u->checkState(), State::downloading(std::nullopt));
    // The wait also ends on a failure, so a refused update shows up in the assertions below at
    // once and not as a timeout.
    ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
    // Request 0 was the feed. The path of request 1 shows that the archive of the 1.2.0 entry was
    // chosen.
    EXPECT_EQ(server.requests().at(1).target, "/b.tar.gz");

    // Fractions rise to exactly 1, then unpacking and installing.
    std::vector<double> fractions;
    for (const State& s : states) {
        if (s.kind == State::Kind::downloading && s.fraction) fractions.push_back(*s.fraction);
    }
    // Has to stop the test when nothing was recorded, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_EQ(states.back(), State::installing());

    EXPECT_EQ(currentTarget(), "1.2.0");
    EXPECT_TRUE(QFileInfo(root + "/1.0.0/bin/pelvane").exists()) << "the previous version stays for a rollback";
    EXPECT_FALSE(QFileInfo::exists(root + "/current.new"));
    EXPECT_FALSE(QFileInfo::exists(root + "/1.2.0.staging"));
    QFile program(root + "/current/bin/pelvane");
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    EXPECT_EQ(program.readAll(), "#!/bin/sh\necho 1.2.0\n");
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    // The relaunch goes through `current` and not through the 1.2.0 folder, so the path that is
    // started stays valid across later updates.
    EXPECT_EQ(relaunched, QStringList{root + "/current/bin/pelvane"});
    // The install-time values go along; the version before stays, older ones go.
    QFile carried(root + "/1.2.0/bin/bundle-info.json");
    ASSERT_TRUE(carried.open(QIODevice::ReadOnly));
    EXPECT_EQ(carried.readAll(), R"({"UpdateFeedURL": "https://updates.example/feed.json"})");
    // Old versions are removed on the global thread pool, so the folder can be listed only after
    // the pool is idle; otherwise 0.9.0 or 0.8.1 might still be there.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(rootEntries(), QStringList({"1.0.0", "1.2.0", "current"}));
    EXPECT_TRUE(QDir(dir.filePath("downloads")).isEmpty());
    EXPECT_EQ(quits, 1);
    // Taking the mark also clears it: the first call returns true and the second false, so one
    // install leads to one reopening.
    EXPECT_TRUE(Updater::takeReopenAfterInstall(*defaults));
    EXPECT_FALSE(Updater::takeReopenAfterInstall(*defaults));
}

// In each case the feed itself is accepted and offers 1.1.0, and only the archive's own signature
// or digest is wrong. The refusal must therefore come after the download and before the installing
// state.
TEST_F(Fixture, AnArchiveThatFailsVerificationIsNeverUnpacked) {
    const QByteArray archive = programArchive("1.1.0");
    struct Case {
        const char* name;
        std::optional<QByteArray> signedBytes;
        std::optional<QByteArray> digest;
    };
    const Case cases[] = {
        {"signature over other bytes", QByteArray("something else"), std::nullopt},
        {"wrong sha256", std::nullopt, QCryptographicHash::hash("other", QCryptographicHash::Sha256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded states pile up over the cases, and the check for installing() below must
        // see those of this case alone.
        states.clear();
        auto u = updater();
        serveFeed({item("1.1.0", archive, "/u.tar.gz", c.signedBytes, c.digest)});
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.0"); }));
        serveArchive(archive);
        u->install();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::failed(); }));
        for (const State& s : states) EXPECT_NE(s, State::installing()) << "nothing was unpacked";
        EXPECT_EQ(rootEntries(), QStringList({"1.0.0", "current"}));
        EXPECT_EQ(currentTarget(), "1.0.0");
        EXPECT_TRUE(relaunched.isEmpty());
    }
}

// The archive is served exactly as it was signed, so signature and digest pass and the refusal has
// to come from the extraction. A valid signature does not excuse a path that leaves the folder.
TEST_F(Fixture, ASignedArchiveWithAnEscapingPathIsRefused) {
    const QByteArray archive = programArchive("1.1.0", {{"../evil", "boo"}});
    auto u = updater();
    serveFeed({item("1.1.0", archive, "/u.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.0"); }));
    serveArchive(archive);
    u->install();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::failed(); }));
    EXPECT_FALSE(QFileInfo::exists(root + "/evil"));
    EXPECT_FALSE(QFileInfo::exists(root + "/1.1.0.staging/../evil"));
    EXPECT_EQ(rootEntries(), QStringList({"1.0.0", "current"}));
    EXPECT_EQ(currentTarget(), "1.0.0");
}

namespace {

// Returns the refusal, or nothing when the extraction succeeds. The target lies three levels deep,
// at a/b/out, so that a path climbing one, two or three levels still lands inside the temporary
// folder, where the tests can look for it. The file is closed first so that its bytes are on disk
// before extract() reads them.
std::optional<QString> extractEntries(const QTemporaryDir& dir, const std::vector<Entry>& entries, qint64 maxBytes) {
    const QString archive = dir.filePath("a.tar.gz");
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly)) return QString("no archive");
    file.write(tarball(entries));
    file.close();
    QDir().mkpath(dir.filePath("a/b"));
    return InstallRoot::extract(archive, dir.filePath("a/b/out"), maxBytes);
}

}  // namespace

// Links are judged by where they finally lead, once the whole archive is known. The accepted chain
// lists libx.so and libx.so.1 before the file they end at, so refusing a link because its target
// has not been unpacked yet would break ordinary library links, while a link whose target never
// comes is refused.
TEST(Extraction, RefusesEveryPathThatLeavesTheFolder) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool ok;
    };
    // An entry's third field is its mode, the fourth a symbolic link's target and the fifth a hard
    // link's. The link chain, traced from a/b/out: l1 is out itself, l2 is a/b, l3 is a, l4 is the
    // temporary folder, and evil leads to a/b, outside out. Writing through a link is refused even
    // when, as with "dir" leading to ".", the file would have stayed inside.
    const Case cases[] = {
        {"plain", {{"bin/", {}}, {"bin/pelvane", "x", 0755}, {"lib/link", {}, 0, "../bin/pelvane"}}, true},
        {"chain of links inside",
         {{"lib/libx.so", {}, 0, "libx.so.1"}, {"lib/libx.so.1", {}, 0, "libx.so.1.0"}, {"lib/libx.so.1.0", "elf"}, {"here", {}, 0, "."}},
         true},
        {"parent", {{"../evil", "x"}}, false},
        {"parent inside", {{"bin/../../evil", "x"}}, false},
        {"absolute", {{"/tmp/evil", "x"}}, false},
        {"link out", {{"out", {}, 0, "../.."}}, false},
        {"absolute link", {{"out", {}, 0, "/etc"}}, false},
        {"through a link", {{"dir", {}, 0, "."}, {"dir/evil", "x"}}, false},
        {"hard link", {{"a", "x"}, {"b", {}, 0, {}, "/etc/passwd"}}, false},
        // Each link looks harmless by its own text; together they climb out of the folder.
        {"link chain",
         {{"l1", {}, 0, "."}, {"l2", {}, 0, "l1/.."}, {"l3", {}, 0, "l2/.."}, {"l4", {}, 0, "l3/.."}, {"evil", {}, 0, "l4/a/b"}},
         false},
        {"dangling link", {{"nowhere", {}, 0, "missing/file"}}, false},
        {"link loop", {{"x", {}, 0, "y"}, {"y", {}, 0, "x"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // The limit of 64 MiB is far above what these entries hold, so no refusal here can be
        // caused by the size.
        const auto error = extractEntries(dir, c.entries, 64 * 1024 * 1024);
        EXPECT_EQ(!error.has_value(), c.ok) << (error ? error->toStdString() : "");
        // These are the places three, two and one levels above the target. "bin/../../evil", for
        // example, would land at a/b/evil.
        for (const char* outside : {"evil", "a/evil", "a/b/evil"}) EXPECT_FALSE(QFileInfo::exists(dir.filePath(outside)));
    }
}

// The limit is 1 MiB for the whole archive, not for each file: two files of 600 KiB make 1200 KiB
// and are refused although each would fit alone, while a single one of 900 KiB passes.
TEST(Extraction, StopsAtTheUnpackedLimit) {
    std::vector<Entry> manyFiles;
    // The files are empty, so their contents add up to nothing, but a tar header takes 512 bytes
    // and 3000 of them make 1,536,000 bytes, more than the 1,048,576 allowed. A limit that counted
    // only file contents would let this case through.
    for (int i = 0; i < 3000; ++i) manyFiles.push_back({QString("f/%1").arg(i), {}});
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool ok;
    };
    const Case cases[] = {
        {"within", {{"a.bin", QByteArray(900 * 1024, '\0')}}, true},
        {"one large file", {{"zeros.bin", QByteArray(32 * 1024 * 1024, '\0')}}, false},
        {"many small files", manyFiles, false},
        {"several files", {{"a", QByteArray(600 * 1024, 'a')}, {"b", QByteArray(600 * 1024, 'b')}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const auto error = extractEntries(dir, c.entries, 1024 * 1024);
        EXPECT_EQ(!error.has_value(), c.ok) << (error ? error->toStdString() : "");
        if (error) {
            EXPECT_TRUE(error->startsWith("The update unpacks to more than 1 MB")) << error->toStdString();
        }
    }
}

// These archives unpack without complaint, which the ASSERT on extractEntries() makes sure of, so
// the verdict is that of checkRelease() alone. The links in them stay inside the folder and are
// still refused, because both bin and the program must be the real thing. A line feed after the
// version in VERSION is accepted.
TEST(Extraction, TheReleaseMustHoldItsOwnProgramAndName) {
    const std::vector<Entry> program{{"bin/", {}}, {"bin/pelvane", "x", 0755}};
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* error;  // the start of the refusal, or null
    };
    // Adds a case's entries to the usual bin folder and program. A case that brings its own bin
    // passes false, or the archive would also hold the good program and hide what is being tested.
    auto with = [&](std::vector<Entry> more, bool withProgram = true) {
        std::vector<Entry> all = withProgram ? program : std::vector<Entry>{};
        for (Entry& e : more) all.push_back(std::move(e));
        return all;
    };
    const Case cases[] = {
        {"complete", with({{"VERSION", "1.2.0\n"}}), nullptr},
        {"no version file", with({}), "The update doesn't say which version"},
        {"another version", with({{"VERSION", "0.9.0"}}), "The update is version 0.9.0, not 1.2.0"},
        {"bin is a link", with({{"old/bin/pelvane", "x", 0755}, {"bin", {}, 0, "old/bin"}, {"VERSION", "1.2.0"}}, false),
         "The update doesn't hold the program"},
        {"program is a link", with({{"bin/", {}}, {"bin/real", "x", 0755}, {"bin/pelvane", {}, 0, "real"}, {"VERSION", "1.2.0"}}, false),
         "The update doesn't hold the program"},
        {"program not executable", with({{"bin/", {}}, {"bin/pelvane", "x", 0644}, {"VERSION", "1.2.0"}}, false),
         "The update doesn't hold the program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_EQ(extractEntries(dir, c.entries, 1024 * 1024), std::nullopt);
        const auto error = InstallRoot::checkRelease(dir.filePath("a/b/out"), "pelvane", "1.2.0");
        if (!c.error) {
            EXPECT_EQ(error, std::nullopt);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(error->startsWith(c.error)) << error->toStdString();
        }
    }
}

// A skip holds for the schedule and for that one version: 1.1.0 stays quiet in this run and in the
// next, and 1.1.1 brings the offer back.
TEST_F(Fixture, ASkippedVersionIsNotOfferedByTheSchedule) {
    auto u = updater();
    u->answerPermission(true);
    const QByteArray archive = programArchive("1.1.0");
    serveFeed({item("1.1.0", archive, "/u.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.0"); }));
    u->skip();
    EXPECT_EQ(u->checkState(), State::idle());
    EXPECT_EQ(u->offeredVersion(), "1.1.0") << "kept for the rest of the run";

    int background = 0;
    u->onBackgroundUpdateFound = [&](const QString&) { ++background; };
    // Moves the clock by one whole interval since the manual check, which counts as a check too,
    // so that the scheduled one is due.
    now = now.addSecs(FeedUpdateEngine::checkInterval);
    ASSERT_TRUE(engine->scheduledCheckDue());
    serveFeed({item("1.1.0", archive, "/u.tar.gz")});
    engine->runScheduledCheck();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::upToDate(); }));
    EXPECT_EQ(background, 0);

    // Also after a restart; a newer version is offered, with a notice, and the user can still ask for it.
    u.reset();
    // The new updater has to learn of the skip from the saved defaults. The notice callback
    // belongs to the instance and is set again, while `background` keeps counting from 0. The
    // archive served for 1.1.1 is really 1.1.0, which does not matter because it is never
    // downloaded.
    u = updater();
    u->onBackgroundUpdateFound = [&](const QString&) { ++background; };
    now = now.addSecs(FeedUpdateEngine::checkInterval);
    serveFeed({item("1.1.0", archive, "/u.tar.gz"), item("1.1.1", archive, "/v.tar.gz")});
    engine->runScheduledCheck();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.1"); }));
    EXPECT_EQ(background, 1);
}

TEST_F(Fixture, TheScheduleRunsOnceADay) {
    auto u = updater();
    EXPECT_FALSE(engine->scheduledCheckDue()) << "automatic checks are not on until the user says so";
    EXPECT_TRUE(u->asksPermission());
    EXPECT_FALSE(u->automaticallyChecks());
    u->answerPermission(true);
    EXPECT_FALSE(u->asksPermission());
    EXPECT_TRUE(u->automaticallyChecks());
    EXPECT_TRUE(engine->automaticallyChecks());
    EXPECT_TRUE(engine->scheduledCheckDue()) << "never checked";

    // An empty feed is still a completed check, so it sets the time from which the next interval
    // is counted.
    serveFeed({});
    engine->runScheduledCheck();
    ASSERT_TRUE(waitUntil([&] { return u->lastChecked().has_value(); }));
    // Tests the boundary from both sides: one second short of the interval nothing is due, and at
    // exactly the interval the check is.
    now = now.addSecs(FeedUpdateEngine::checkInterval - 1);
    EXPECT_FALSE(engine->scheduledCheckDue());
    now = now.addSecs(1);
    EXPECT_TRUE(engine->scheduledCheckDue());
    // The interval has passed at this point, so only the setting can be what holds the check back.
    u->setAutomaticallyChecks(false);
    EXPECT_FALSE(engine->scheduledCheckDue());

    // The answer is kept: a later start does not ask again.
    u.reset();
    u = updater();
    EXPECT_FALSE(u->asksPermission());
}

// Covers both ways to an update that waits: the user asks for it, or the schedule downloads it
// unasked because automatic installs are on. In both the new version is unpacked while `current`
// stays at 1.0.0 until the application quits.
TEST_F(Fixture, WhileTheUserIsBusyTheUpdateWaitsForQuit) {
    const QByteArray archive = programArchive("1.1.0");
    struct Case {
        const char* name;
        bool scheduled;
    };
    for (const Case c : {Case{"offered", false}, Case{"downloaded on its own", true}}) {
        SCOPED_TRACE(c.name);
        // The case before left `current` at 1.1.0 with that folder in place. The old link must go
        // first, since symlink() fails on a name that exists, and the folder is removed so that
        // this case unpacks its own.
        QFile::remove(root + "/current");
        ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
        QDir(root + "/1.1.0").removeRecursively();
        auto u = updater();
        u->isBusy = [] { return true; };
        u->answerPermission(true);
        u->setAutomaticallyInstalls(c.scheduled);
        serveFeed({item("1.1.0", archive, "/u.tar.gz")});
        // Queued before the check because the scheduled case goes from the feed to the archive
        // without a stop in between. The replies are handed out in order, so the feed has to come
        // first.
        serveArchive(archive);
        if (c.scheduled) {
            now = now.addSecs(FeedUpdateEngine::checkInterval);
            engine->runScheduledCheck();
        } else {
            u->checkNow();
            ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::available("1.1.0"); }));
            u->install();
        }
        ASSERT_TRUE(waitUntil([&] { return u->installsOnQuit() || u->checkState() == State::failed(); }));
        EXPECT_EQ(u->checkState(), State::installing());
        EXPECT_EQ(currentTarget(), "1.0.0");
        EXPECT_TRUE(relaunched.isEmpty());

        // Quitting installs it without reopening.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        // The signal is raised by hand with a direct connection, so the switch has already
        // happened when the call returns, although the application itself goes on running.
        EXPECT_EQ(currentTarget(), "1.1.0");
        EXPECT_TRUE(relaunched.isEmpty());
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(Updater::takeReopenAfterInstall(*defaults));
    }
}

TEST_F(Fixture, WithoutAWorkingSetUpTheUpdaterIsNotAvailable) {
    struct Case {
        const char* name;
        std::function<void(FeedUpdateEngine::Options&)> change;
    };
    // Each case spoils one setting of an otherwise working set-up. Plain HTTP is accepted only for
    // a loopback address and only with the option on, so "plain http" turns the option off and
    // "remote http" keeps it on but names another host.
    const Case cases[] = {
        {"no feed", [](auto& o) { o.feedURL.reset(); }},
        {"no key", [](auto& o) { o.publicKey.reset(); }},
        {"bad key", [](auto& o) { o.publicKey = "c2hvcnQ="; }},
        {"plain http", [](auto& o) { o.allowLoopbackHttp = false; }},
        {"remote http", [](auto& o) { o.feedURL = "http://example.org/feed.json"; }},
        {"no install root", [](auto& o) { o.installRoot.reset(); }},
        {"missing root", [this](auto& o) { o.installRoot = dir.filePath("nowhere"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = updater([&] {
            auto o = options();
            c.change(o);
            return o;
        });
        EXPECT_FALSE(u->isAvailable());
        // Asking anyway must do nothing: no request, no failure, and the state stays idle.
        u->checkNow();
        EXPECT_EQ(u->checkState(), State::idle());
    }
    // Root may write regardless of the mode bits, so the folder without write permission proves
    // something only for other users. The mode is put back so that the folder can be removed at
    // the end.
    if (::geteuid() != 0) {
        ::chmod(QFile::encodeName(root).constData(), 0500);
        EXPECT_FALSE(updater()->isAvailable());
        ::chmod(QFile::encodeName(root).constData(), 0700);
    }
    // A copy installed by the system package is updated by the system.
    EXPECT_EQ(FeedUpdateEngine::installRootFor("/usr/bin/pelvane"), std::nullopt);
    EXPECT_EQ(FeedUpdateEngine::installRootFor(root + "/current/bin/pelvane"), QDir(root).absolutePath());
    EXPECT_EQ(FeedUpdateEngine::installRootFor(root + "/1.0.0/bin/pelvane"), QDir(root).absolutePath());
    // Login starts the installed program through `current`, which follows every update.
    EXPECT_EQ(FeedUpdateEngine::launcherFor(root + "/1.0.0/bin/pelvane"), QDir(root).absolutePath() + "/current/bin/pelvane");
    EXPECT_EQ(FeedUpdateEngine::launcherFor("/usr/bin/pelvane"), "/usr/bin/pelvane");
}

namespace {

// The message handler is a plain function pointer, so its lambda cannot capture anything, and the
// lines have to live somewhere static.
QStringList& loggedLines() {
    static QStringList lines;
    return lines;
}

}  // namespace

// Under a point of small order forged signatures verify: such a key leaves updates off, and the log says why.
TEST_F(Fixture, ASmallOrderKeyLeavesUpdatesOff) {
    // The two lists are refused for different reasons, and each key is paired with the words its
    // log line must contain.
    std::vector<std::pair<QString, const char*>> cases;
    for (const char* key : pelvane::test::smallOrderKeys) cases.emplace_back(key, "a point of small order");
    for (const char* key : pelvane::test::nonCanonicalSmallOrderKeys) cases.emplace_back(key, "no point on the curve");
    // The handler is global to the process, so the one before is kept and put back after the loop.
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { loggedLines() << message; });
    for (const auto& [key, why] : cases) {
        SCOPED_TRACE(key.toStdString());
        loggedLines().clear();
        // `key` is a structured binding, which a C++17 lambda cannot capture by name; the
        // initializer makes a copy that it can hold.
        auto u = updater([&, key = key] {
            auto o = options();
            o.publicKey = key;
            return o;
        });
        EXPECT_FALSE(u->isAvailable());
        // Both filters must match the same line, and exactly one such line may appear for each
        // key.
        EXPECT_EQ(loggedLines().filter("updater failed to start").filter(why).size(), 1) << loggedLines().join('\n').toStdString();
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(updater()->isAvailable());
}

namespace {

// Answers every request with headers and then a body that does not end: fast, or a byte at a time.
// Stops on its own after `limit` bytes so that a client that never aborts cannot run the test forever.
class EndlessServer : public QObject {
public:
    // An interval of 0 sends 64 KiB whenever the event loop is free, while 20 sends one byte every
    // 20 ms, about 50 bytes a second. The limit, 256 MiB by default, covers all connections of the
    // server together, because sent_ is shared between them.
    explicit EndlessServer(int intervalMs = 0, qint64 limit = qint64(256) << 20) : intervalMs_(intervalMs), limit_(limit) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
        });
    }
    QUrl url(const QString& path) const { return QUrl(QString("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path)); }
    qint64 sent() const { return sent_; }

private:
    void serve(QTcpSocket* socket) {
        // The socket owns the timer, so the sending stops when the socket is destroyed.
        auto* timer = new QTimer(socket);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, timer] {
            socket->readAll();
            // One request can arrive in several pieces and raise readyRead for each; a running
            // timer means that the answer has already begun.
            if (timer->isActive()) return;
            // There is no Content-Length, so the body ends only with the connection and the client
            // has to count the bytes itself to notice that there are too many.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
            const QByteArray chunk = intervalMs_ ? QByteArray(1, ' ') : QByteArray(64 * 1024, ' ');
            connect(timer, &QTimer::timeout, socket, [this, socket, chunk] {
                if (sent_ >= limit_) return socket->disconnectFromHost();
                // Only as fast as the client takes it.
                if (socket->bytesToWrite() > 1024 * 1024) return;
                sent_ += socket->write(chunk);
            });
            timer->start(intervalMs_);
        });
    }

    QTcpServer server_;
    int intervalMs_;
    qint64 limit_;
    qint64 sent_ = 0;
};

}  // namespace

// Each way a server (or whoever sits in front of it) could push something onto the user is refused with
// nothing installed, the install root untouched and no download left behind.
TEST_F(Fixture, EveryAttackFromTheServerIsRefusedWithNothingInstalled) {
    const QByteArray archive = programArchive("1.1.0");
    // A genuine archive of an older release. Offered as 9.9.9 it passes signature and digest, and
    // only the VERSION file inside gives it away.
    const QByteArray oldArchive = programArchive("0.9.0");
    const QByteArray bomb = programArchive("1.1.0", {{"share/zeros.bin", QByteArray(96 * 1024 * 1024, '\0')}});
    const QByteArray chain = programArchive("1.1.0", {{"l1", {}, 0, "."}, {"l2", {}, 0, "l1/.."}, {"l3", {}, 0, "l2/.."},
                                                     {"etc-passwd", {}, 0, "l3/etc/passwd"}});
    // The feed entry is made from `archive`, so its length and signature are right for the first
    // part and the server sends 1 MiB more than promised.
    const QByteArray pastLength = archive + QByteArray(1024 * 1024, 'x');
    EndlessServer endless;
    EndlessServer trickle(20);
    KeyPair stranger;
    // Listening gives a port that is free, and the probe closes when the lambda returns, so a
    // connection to that port is refused.
    const quint16 closedPort = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    }();
    // The same server under another host name. A client that followed the redirect would reach it
    // and leave a request with a localhost Host header, which the last loop of the test looks for.
    const QString otherHost = QString("http://localhost:%1").arg(server.port());
    using Answer = pelvane::test::LoopbackHttpServer::Answer;

    struct Case {
        const char* name;
        std::function<void()> serve;  // the feed (and archive) the server gives
        bool offered;                 // the feed is accepted and offers 1.1.0 or 9.9.9
        const char* error;            // the start of what the user is told
        std::function<void(FeedUpdateEngine::Options&)> change = {};
    };
    const Case cases[] = {
        {"an old signed archive labelled as new",
         [&] {
             serveFeed({item("9.9.9", oldArchive, "/old.tar.gz")});
             serveArchive(oldArchive);
         },
         true, "The update is version 0.9.0, not 9.9.9"},
        {"a replayed older feed",
         [&] { server.enqueue(Answer::reply(200, signedFeed({item("1.1.0", archive, "/u.tar.gz")}, 1))); }, false,
         "The update feed is older than one already seen"},
        {"an unsigned feed",
         [&] { server.enqueue(Answer::reply(200, QJsonDocument(QJsonObject{{"items", QJsonArray{item("1.1.0", archive, "/u.tar.gz")}}}).toJson())); },
         false, "The update feed is not readable"},
        {"a feed signed by another key",
         [&] { server.enqueue(Answer::reply(200, signedFeed({item("1.1.0", archive, "/u.tar.gz")}, std::nullopt, &stranger))); },
         false, "The update feed's signature is not valid"},
        {"a feed redirected to another host",
         [&] { server.enqueue(Answer::reply(302, {}, {{"Location", (otherHost + "/feed.json").toUtf8()}})); }, false,
         "The update server sent it to another address"},
        {"an archive redirected to another host",
         [&] {
             serveFeed({item("1.1.0", archive, "/u.tar.gz")});
             server.enqueue(Answer::reply(302, {}, {{"Location", (otherHost + "/u.tar.gz").toUtf8()}}));
         },
         true, "The update server sent it to another address"},
        {"a feed redirected to another port of the same host",
         [&] {
             // Nothing listens on that port, so following the redirect would end in "Couldn't
             // reach" and not in the refusal expected here.
             server.enqueue(Answer::reply(302, {}, {{"Location", QString("http://127.0.0.1:%1/feed.json").arg(closedPort).toUtf8()}}));
         },
         false, "The update server sent it to another address"},
        {"an archive redirected to a local file",
         [&] {
             serveFeed({item("1.1.0", archive, "/u.tar.gz")});
             server.enqueue(Answer::reply(302, {}, {{"Location", "file:///etc/passwd"}}));
         },
         true, "The update server sent it to another address (file:///etc/passwd)"},
        {"a redirect loop",
         [&] {
             // Queues 11 redirects: ten may be followed, and the eleventh is the one refused.
             for (int i = 0; i <= 10; ++i) server.enqueue(Answer::reply(302, {}, {{"Location", "/feed.json"}}));
         },
         false, "The update server redirected it more than 10 times"},
        {"an endless feed", [] {}, false, "The update feed is larger than 4 MB",
         [&](auto& o) { o.feedURL = endless.url("/feed.json").toString(); }},
        {"an unreachable server", [] {}, false, "Couldn't reach the update server for the feed",
         [&](auto& o) { o.feedURL = QString("http://127.0.0.1:%1/feed.json").arg(closedPort); }},
        {"a server error", [&] { server.enqueue(Answer::reply(500, "<h1>Internal error</h1>")); }, false,
         "The update server answered HTTP 500 for the feed."},
        {"a feed that trickles forever", [] {}, false, "The update server took too long",
         [&](auto& o) {
             o.feedURL = trickle.url("/feed.json").toString();
             // A byte arrives every 20 ms, so a limit on silence would never run out; only one on
             // the whole transfer ends it, here after 1.5 seconds.
             o.feedTimeLimitMs = 1500;
         }},
        {"an archive past its signed length",
         [&] {
             serveFeed({item("1.1.0", archive, "/u.tar.gz")});
             serveArchive(pastLength);
         },
         true, "The update is larger than the feed says"},
        {"an archive that never ends",
         [&] {
             auto endlessItem = item("1.1.0", archive, "/u.tar.gz");
             // Only the address changes. The entry keeps the length of the real archive, which is
             // what cuts the endless body off.
             endlessItem["url"] = endless.url("/u.tar.gz").toString();
             serveFeed({endlessItem});
         },
         true, "The update is larger than the feed says"},
        {"a link chain out of the folder",
         [&] {
             serveFeed({item("1.1.0", chain, "/u.tar.gz")});
             serveArchive(chain);
         },
         true, "The update holds a link that leads outside it"},
        {"a decompression bomb",
         [&] {
             serveFeed({item("1.1.0", bomb, "/u.tar.gz")});
             serveArchive(bomb);
         },
         true, "The update unpacks to more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        states.clear();
        // The saved sequence and the fixture's own counter are set to 2 for every case, since
        // earlier cases move them on. The replayed feed carries 1 and is therefore older than one
        // already seen.
        defaults->setInteger("updateEngine.feedSequence", 2);
        sequence = 2;
        auto u = updater([&] {
            auto o = options();
            if (c.change) c.change(o);
            return o;
        });
        ASSERT_TRUE(u->isAvailable());
        c.serve();
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
        if (c.offered) {
            // Compares the kind alone because the offered version is 9.9.9 in one case and 1.1.0
            // in the others. A feed that is refused has already failed by now, and the wait below
            // returns at once.
            ASSERT_TRUE(u->checkState().kind == State::Kind::available) << u->lastError().toStdString();
            u->install();
        }
        ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::failed() || quits > 0; }));
        EXPECT_TRUE(u->lastError().startsWith(c.error)) << u->lastError().toStdString();
        // Only a connection that failed is put down to the connection.
        EXPECT_EQ(u->lastError().endsWith("Check your internet connection, then try again."),
                  QString(c.error).startsWith("Couldn't reach"))
            << u->lastError().toStdString();
        EXPECT_EQ(rootEntries(), QStringList({"1.0.0", "current"}));
        EXPECT_EQ(currentTarget(), "1.0.0");
        EXPECT_TRUE(relaunched.isEmpty());
        EXPECT_TRUE(QDir(dir.filePath("downloads")).isEmpty()) << "the download is removed";
    }
    // The server would stop by itself only at 256 MiB, so a total below 64 MiB for both cases
    // shows that the client broke off.
    EXPECT_LT(endless.sent(), qint64(64) << 20) << "the endless feed and archive were abandoned early";
    for (const auto& request : server.requests()) EXPECT_NE(request.header("Host").left(9), "localhost") << "never followed";
}

TEST_F(Fixture, OnlyNewerReleasesAreOfferedAndTheFeedMovesForward) {
    struct Case {
        const char* running;
        QStringList feed;
        const char* offered;  // null: up to date
    };
    // Versions are ordered by number and not as text, so 1.10.0 beats 1.9.9. A pre-release comes
    // before its release: 0.6.5-beta is not offered to 0.6.5, but 0.6.5 is offered to 0.6.5-beta,
    // ahead of 0.6.5-rc.1. Build metadata does not make a version newer.
    const Case cases[] = {
        {"0.6.5", {"0.6.5-beta", "0.6.5+build.7", "0.6.4"}, nullptr},
        {"0.6.5-beta", {"0.6.5", "0.6.5-rc.1"}, "0.6.5"},
        {"1.9.0", {"1.10.0", "1.9.9"}, "1.10.0"},
        {"1.0.0", {"1.0.0-rc.1", "1.0"}, nullptr},
    };
    const QByteArray archive = programArchive("x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.running);
        auto u = updater([&] {
            auto o = options();
            o.currentVersion = c.running;
            return o;
        });
        QJsonArray items;
        for (const QString& version : c.feed) items.append(item(version, archive, "/u.tar.gz"));
        serveFeed(items);
        u->checkNow();
        ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
        EXPECT_EQ(u->checkState(), c.offered ? State::available(c.offered) : State::upToDate());
    }
    // The same feed again is fine; the newest sequence seen is kept.
    auto u = updater();
    // Signed with the sequence seen last, not a higher one. Equal has to be accepted, or a server
    // whose feed has not changed would be refused at the second check.
    server.enqueue(pelvane::test::LoopbackHttpServer::Answer::reply(200, signedFeed({}, sequence)));
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    EXPECT_EQ(u->checkState(), State::upToDate());
    EXPECT_EQ(defaults->integer("updateEngine.feedSequence"), sequence);
}

// One feed holds an entry for each bad length: too large for an integer, negative, zero,
// fractional, a string, and four times the allowed maximum. Accepting a single one would offer
// 1.1.0. The result is up to date and not failed, so a bad entry is passed over without spoiling
// the feed.
TEST_F(Fixture, AHugeOrBrokenLengthIsNeverOffered) {
    const QByteArray archive = programArchive("1.1.0");
    QJsonArray items;
    for (const QJsonValue& length : {QJsonValue(1e300), QJsonValue(-1), QJsonValue(0), QJsonValue(1.5), QJsonValue("12"),
                                    QJsonValue(double(FeedUpdateEngine::maxArchiveBytes) * 4)}) {
        QJsonObject entry = item("1.1.0", archive, "/u.tar.gz");
        entry["length"] = length;
        items.append(entry);
    }
    auto u = updater();
    serveFeed(items);
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    EXPECT_EQ(u->checkState(), State::upToDate());
}

TEST_F(Fixture, LeftoversOfAnInterruptedUpdateAreClearedAtStart) {
    QDir().mkpath(dir.filePath("downloads/download-aBc123"));
    QFile partial(dir.filePath("downloads/download-aBc123/update.archive"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write(noise(4096));
    partial.close();
    QDir().mkpath(root + "/1.1.0.staging/bin");
    // Unpacked but never switched to (killed before the switch); the version before stays for a rollback.
    QDir().mkpath(root + "/1.2.0/share");
    QFile unused(root + "/1.2.0/share/data.bin");
    ASSERT_TRUE(unused.open(QIODevice::WriteOnly));
    unused.write(noise(4096));
    unused.close();
    // The cleanup goes by what `current` names, 1.0.0, and not by which version is highest: 1.2.0
    // was never switched to and goes, while 0.9.0 is the version before and stays.
    QDir().mkpath(root + "/0.9.0/bin");
    auto u = updater();
    ASSERT_TRUE(u->isAvailable());
    // Making the updater starts the cleanup on the thread pool, so the folders can be checked only
    // when the pool is done. The .lock file in the expected list was not planted by the test; it
    // remains after the cleanup.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(QDir(dir.filePath("downloads")).isEmpty());
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
              QStringList({".lock", "0.9.0", "1.0.0", "current"}));
}
