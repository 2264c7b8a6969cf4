#include "UpdateFixture.h"

#include <QCoreApplication>

using namespace halvor;
using namespace updates_test;
using State = Updater::CheckState;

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
    EXPECT_EQ(u->lastChecked()->toSecsSinceEpoch(), now.toSecsSinceEpoch());
}

TEST_F(Fixture, AnOfferIsDownloadedVerifiedUnpackedAndSwappedIn) {
    const QByteArray archive = programArchive("1.2.0");
    auto u = updater();
    int background = 0;
    u->onBackgroundUpdateFound = [&](const QString&) { ++background; };
    serveFeed({item("1.1.0", "x", "/a.tar.gz"), item("1.2.0", archive, "/b.tar.gz"), item("1.0.0", "y", "/c.tar.gz")});
    u->checkNow();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() != State::checking(); }));
    EXPECT_EQ(u->checkState(), State::available("1.2.0"));
    EXPECT_EQ(u->offeredVersion(), "1.2.0");
    EXPECT_EQ(background, 0) << "the user asked for this check";

    serveArchive(archive);
    u->install();
    EXPECT_EQ(u->checkState(), State::downloading(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
    EXPECT_EQ(server.requests().at(1).target, "/b.tar.gz");

    // Fractions rise to exactly 1, then unpacking and installing.
    std::vector<double> fractions;
    for (const State& s : states) {
        if (s.kind == State::Kind::downloading && s.fraction) fractions.push_back(*s.fraction);
    }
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
    EXPECT_EQ(relaunched, QStringList{root + "/current/bin/pelvane"});
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(Updater::takeReopenAfterInstall(*defaults));
    EXPECT_FALSE(Updater::takeReopenAfterInstall(*defaults));
}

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

std::optional<QString> extractEntries(const QTemporaryDir& dir, const std::vector<Entry>& entries, qint64 maxBytes) {
    const QString archive = dir.filePath("a.tar.gz");
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly)) return QString("no archive");
    file.write(tarball(entries));
    file.close();
    QDir().mkpath(dir.filePath("a/b"));
    return FeedUpdateEngine::extract(archive, dir.filePath("a/b/out"), maxBytes);
}

}  // namespace

TEST(Extraction, RefusesEveryPathThatLeavesTheFolder) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool ok;
    };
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
        const auto error = extractEntries(dir, c.entries, 64 * 1024 * 1024);
        EXPECT_EQ(!error.has_value(), c.ok) << (error ? error->toStdString() : "");
        for (const char* outside : {"evil", "a/evil", "a/b/evil"}) EXPECT_FALSE(QFileInfo::exists(dir.filePath(outside)));
    }
}

TEST(Extraction, StopsAtTheUnpackedLimit) {
    std::vector<Entry> manyFiles;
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
        if (error) EXPECT_TRUE(error->startsWith("The update unpacks to more than 1 MB")) << error->toStdString();
    }
}

TEST(Extraction, TheReleaseMustHoldItsOwnProgramAndName) {
    const std::vector<Entry> program{{"bin/", {}}, {"bin/pelvane", "x", 0755}};
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* error;  // the start of the refusal, or null
    };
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
        const auto error = FeedUpdateEngine::checkRelease(dir.filePath("a/b/out"), "pelvane", "1.2.0");
        if (!c.error) {
            EXPECT_EQ(error, std::nullopt);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(error->startsWith(c.error)) << error->toStdString();
        }
    }
}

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
    now = now.addSecs(FeedUpdateEngine::checkInterval);
    ASSERT_TRUE(engine->scheduledCheckDue());
    serveFeed({item("1.1.0", archive, "/u.tar.gz")});
    engine->runScheduledCheck();
    ASSERT_TRUE(waitUntil([&] { return u->checkState() == State::upToDate(); }));
    EXPECT_EQ(background, 0);

    // Also after a restart; a newer version is offered, with a notice, and the user can still ask for it.
    u.reset();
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

    serveFeed({});
    engine->runScheduledCheck();
    ASSERT_TRUE(waitUntil([&] { return u->lastChecked().has_value(); }));
    now = now.addSecs(FeedUpdateEngine::checkInterval - 1);
    EXPECT_FALSE(engine->scheduledCheckDue());
    now = now.addSecs(1);
    EXPECT_TRUE(engine->scheduledCheckDue());
    u->setAutomaticallyChecks(false);
    EXPECT_FALSE(engine->scheduledCheckDue());

    // The answer is kept: a later start does not ask again.
    u.reset();
    u = updater();
    EXPECT_FALSE(u->asksPermission());
}

TEST_F(Fixture, WhileTheUserIsBusyTheUpdateWaitsForQuit) {
    const QByteArray archive = programArchive("1.1.0");
    struct Case {
        const char* name;
        bool scheduled;
    };
    for (const Case c : {Case{"offered", false}, Case{"downloaded on its own", true}}) {
        SCOPED_TRACE(c.name);
        QFile::remove(root + "/current");
        ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
        QDir(root + "/1.1.0").removeRecursively();
        auto u = updater();
        u->isBusy = [] { return true; };
        u->answerPermission(true);
        u->setAutomaticallyInstalls(c.scheduled);
        serveFeed({item("1.1.0", archive, "/u.tar.gz")});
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
        u->checkNow();
        EXPECT_EQ(u->checkState(), State::idle());
    }
    if (::geteuid() != 0) {
        ::chmod(QFile::encodeName(root).constData(), 0500);
        EXPECT_FALSE(updater()->isAvailable());
        ::chmod(QFile::encodeName(root).constData(), 0700);
    }
    // A copy installed by the system package is updated by the system.
    EXPECT_EQ(FeedUpdateEngine::installRootFor("/usr/bin/pelvane"), std::nullopt);
    EXPECT_EQ(FeedUpdateEngine::installRootFor(root + "/current/bin/pelvane"), QDir(root).absolutePath());
    EXPECT_EQ(FeedUpdateEngine::installRootFor(root + "/1.0.0/bin/pelvane"), QDir(root).absolutePath());
}
