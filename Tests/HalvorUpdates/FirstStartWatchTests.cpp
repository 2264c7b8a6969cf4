// The record of a watched first start, as the copies of one user read and change it.
#include "UpdateFixture.h"

#include "HalvorUpdates/FirstStartWatch.h"
#include "HalvorUpdates/InstallRoot.h"
#include "Support/ScriptRun.h"

using namespace halvor;
using namespace updates_test;
using pelvane::test::readAll;

// A version switched to waits for its first start; a rollback is noted for the version before and told once.
TEST_F(Fixture, ARollbackIsNotedForTheVersionBeforeAndTakenOnce) {
    const InstallRoot installRoot(root);
    const FirstStartWatch watch(root);
    QDir().mkpath(root + "/1.1.0/bin");
    QFile program(root + "/1.1.0/bin/pelvane");
    program.open(QIODevice::WriteOnly);
    program.close();
    program.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    QFile version(root + "/1.1.0/VERSION");
    version.open(QIODevice::WriteOnly);
    version.write("1.1.0");
    version.close();
    QString previous;
    ASSERT_EQ(installRoot.switchTo("1.1.0", "pelvane", "1.1.0 ab", 5000, &previous), std::nullopt);
    EXPECT_EQ(previous, "1.0.0");
    EXPECT_EQ(currentTarget(), "1.1.0");
    const auto waiting = watch.record();
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->previous, "1.0.0");
    EXPECT_EQ(waiting->limitMs, 5000);
    EXPECT_EQ(waiting->pid, 0);

    const auto always = [](const FirstStartWatch::Record&) { return true; };
    const auto result = watch.rollBack("1.1.0", always, "why", true, false);
    EXPECT_TRUE(result.acted);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(currentTarget(), "1.0.0");
    EXPECT_FALSE(watch.rollBack("1.1.0", always, "again", true, false).acted) << "once";
    EXPECT_FALSE(watch.takeRollback("1.1.0").has_value()) << "only the version rolled back to takes it";
    const auto taken = watch.takeRollback("1.0.0");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->why, "why");
    EXPECT_TRUE(taken->itemFault);
    EXPECT_EQ(taken->item, "1.1.0 ab");
    EXPECT_FALSE(watch.takeRollback("1.0.0").has_value());

    // Confirmed: nothing is left to roll back.
    ASSERT_EQ(installRoot.switchTo("1.1.0", "pelvane", "1.1.0 ab", 5000, &previous), std::nullopt);
    watch.confirm("1.1.0");
    EXPECT_FALSE(watch.record().has_value());
    EXPECT_FALSE(watch.rollBack("1.1.0", always, "late", false, true).acted);
    EXPECT_EQ(currentTarget(), "1.1.0");
}

// Going back fails when the version before is no longer whole: `current` stays on the version given up on, which
// is no confirmation of it. No start of it is watched any more, and whichever version runs next says what failed,
// once.
TEST_F(Fixture, AFailedRollbackIsKeptToBeToldNotTakenForAConfirmation) {
    placeVersion(root + "/1.1.0", "1.1.0");
    const FirstStartWatch watch(root);
    const auto always = [](const FirstStartWatch::Record&) { return true; };
    const QString failed = "Version 1.1.0 didn't come up, and going back to version 1.0.0 failed: its folder is missing or "
                           "incomplete. pelvane stays at version 1.1.0; to repair it, install pelvane again with “make install”.";
    for (const char* running : {"1.1.0", "1.0.0"}) {
        SCOPED_TRACE(running);
        placeVersion(root + "/1.0.0", "1.0.0");
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
        QString previous;
        ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", 5000, &previous), std::nullopt);
        ASSERT_TRUE(QFile::remove(root + "/1.0.0/VERSION"));

        const auto result = watch.rollBack("1.1.0", always, "why", true, false);
        EXPECT_TRUE(result.acted);
        EXPECT_EQ(result.error, failed);
        EXPECT_EQ(currentTarget(), "1.1.0");
        const auto kept = watch.record();
        ASSERT_TRUE(kept.has_value()) << "a failed rollback looks like a confirmation";
        EXPECT_TRUE(kept->rolledBack) << "no start of the version is watched any more";
        EXPECT_FALSE(watch.rollBack("1.1.0", always, "again", true, false).acted);
        watch.confirm("1.1.0");
        EXPECT_FALSE(watch.takeRollback("0.9.0").has_value());
        const auto taken = watch.takeRollback(running);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->why, failed);
        EXPECT_FALSE(taken->itemFault);
        EXPECT_FALSE(watch.record().has_value()) << "told once";
    }
}

// The record is read within bounds: a number that is no process id registers no start.
TEST_F(Fixture, ARecordedStartThatIsNoProcessIdIsNone) {
    placeVersion(root + "/1.1.0", "1.1.0");
    QString previous;
    ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", 5000, &previous), std::nullopt);
    for (const double pid : {1e300, -1e300, 9.3e18, 4294967296.0, -3.0}) {
        SCOPED_TRACE(pid);
        changeRecord({{"pid", pid}});
        const auto record = FirstStartWatch(root).record();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->pid, 0);
    }
}

// A start that ended as asked while the lock was busy left its note: the record that names that very start (its
// process id, start time and version) reads as handed back, so that nothing rolls the version back for it. Any
// other note, or one reached through a link, changes nothing, and the next change of the record removes them all.
TEST_F(Fixture, ANoteOfAStartEndedAsAskedHandsItsRecordBack) {
    placeVersion(root + "/1.1.0", "1.1.0");
    const FirstStartWatch watch(root);
    const QString note = root + "/.first-start.4242.ended-as-asked";
    const QString elsewhere = dir.filePath("note");
    const struct {
        const char* name;
        QString path;
        QByteArray text;
        bool link;
        bool handedBack;
    } cases[] = {
        {"its own note", note, "1.1.0 4242 777\n", false, true},
        {"the same process id, started at another time", note, "1.1.0 4242 778\n", false, false},
        {"another version", note, "1.2.0 4242 777\n", false, false},
        {"another process's note", root + "/.first-start.4243.ended-as-asked", "1.1.0 4242 777\n", false, false},
        {"a link to its note", note, "1.1.0 4242 777\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString previous;
        ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", 5000, &previous), std::nullopt);
        changeRecord({{"pid", 4242}, {"since", "777"}});
        QString error;
        ASSERT_TRUE(pelvane::PrivateFile::write(c.link ? elsewhere : c.path, c.text, &error, ".aside")) << error.toStdString();
        if (c.link) {
            ASSERT_TRUE(QFile::link(elsewhere, c.path));
        }

        const auto record = watch.record();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->pid, c.handedBack ? 0 : 4242);
        EXPECT_EQ(record->handedBack, c.handedBack);
        const auto result = watch.rollBack("1.1.0", [](const FirstStartWatch::Record& now) { return now.pid == 4242; },
                                           "why", false, true);
        EXPECT_EQ(result.acted, !c.handedBack);
        EXPECT_EQ(currentTarget(), c.handedBack ? "1.1.0" : "1.0.0");
        if (!c.handedBack) {
            EXPECT_FALSE(QFileInfo::exists(c.path) || QFileInfo(c.path).isSymLink()) << "removed with the record";
        }
        if (c.link) {
            EXPECT_EQ(readAll(elsewhere), c.text) << "a link goes as a link";
        }
        QFile::remove(elsewhere);
        ASSERT_EQ(InstallRoot::swapCurrent(root, "1.0.0"), std::nullopt);
    }
    // The note outlives nothing that changes the record: the next switch writes a new one.
    QString previous;
    ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", 5000, &previous), std::nullopt);
    EXPECT_EQ(QDir(root).entryList({".first-start.*"}, QDir::AllEntries | QDir::Hidden | QDir::System), QStringList{});
}

// A note left before a start registers says nothing of that start, even one with the same process id and start
// time (as after a restart of the computer): the registration is a change of the record and removes it, so a
// failure of the new start is still rolled back.
TEST_F(Fixture, ARegistrationRemovesANoteLeftBeforeIt) {
    placeVersion(root + "/1.1.0", "1.1.0");
    QString previous;
    ASSERT_EQ(InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 ab", 5000, &previous), std::nullopt);
    QString error;
    ASSERT_TRUE(pelvane::PrivateFile::write(root + "/.first-start.4242.ended-as-asked", "1.1.0 4242 777\n", &error, ".aside"))
        << error.toStdString();
    auto registered = FirstStartWatch(root).record();
    ASSERT_TRUE(registered.has_value());
    registered->pid = 4242;
    registered->since = 777;
    {
        InstallRoot::Lock lock(root);
        ASSERT_TRUE(FirstStartWatch(root).writeLocked(*registered, &error)) << error.toStdString();
    }
    const auto record = FirstStartWatch(root).record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, 4242);
    EXPECT_FALSE(record->handedBack);
    EXPECT_FALSE(QFileInfo::exists(root + "/.first-start.4242.ended-as-asked"));
}
