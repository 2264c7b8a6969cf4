#include "UpdateFixture.h"

#include "HalvorUpdates/FirstStartWatch.h"
#include "HalvorUpdates/InstallRoot.h"

#include <QDirIterator>
#include <QSemaphore>
#include <QThreadPool>

using namespace halvor;
using namespace updates_test;
using State = Updater::CheckState;

namespace {

// A leftover that any cleanup removes; listed after every version folder, so once it is gone the cleanup
// has looked at all of them.
void plantLeftover(const QString& root) { QDir().mkpath(root + "/9.9.9.staging/bin"); }
bool leftoverGone(const QString& root) { return !QFileInfo::exists(root + "/9.9.9.staging"); }

// Every file under the folder with its bytes, and every folder, by relative path.
std::map<QString, QByteArray> treeOf(const QString& folder) {
    std::map<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        tree[QDir(folder).relativeFilePath(path)] = it.fileInfo().isDir() ? QByteArray("/") : (file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    return tree;
}

}  // namespace

// Another copy of the same user (on another display) starts while this one unpacks an update, or while the
// unpacked update waits for this copy to quit: its cleanup leaves the update alone, and the update goes in.
TEST_F(Fixture, AnotherCopyStartingLeavesAnUpdateInProgressAlone) {
    const QByteArray archive = programArchive("1.1.0");
    pelvane::UserDefaults theirs(dir.filePath("theirs.json"));
    const auto startOtherCopy = [&] {
        plantLeftover(root);
        auto o = options();
        return std::make_unique<Updater>(
            "pelvane", [&, o](UpdateUserDriver& driver, UpdateEngineDelegate& delegate) {
                return std::make_unique<FeedUpdateEngine>(o, theirs, driver, delegate);
            },
            theirs);
    };

    {
        SCOPED_TRACE("while it unpacks");
        QSemaphore reached;
        QSemaphore proceed;
        auto u = updater([&] {
            auto o = options();
            o.unpacked = [&] {
                reached.release();
                proceed.acquire();
            };
            return o;
        });
        ASSERT_NO_FATAL_FAILURE(offerAndInstall(*u, archive));
        ASSERT_TRUE(waitUntil([&] { return reached.tryAcquire(); }));
        auto other = startOtherCopy();
        const bool cleaned = waitUntil([&] { return leftoverGone(root); });
        proceed.release();
        ASSERT_TRUE(cleaned);
        ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
        EXPECT_EQ(quits, 1) << u->lastError().toStdString();
        EXPECT_EQ(currentTarget(), "1.1.0");
        EXPECT_FALSE(defaults->contains("updateEngine.failedItems"));
    }

    QFile::remove(root + "/current");
    ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
    QThreadPool::globalInstance()->waitForDone();
    QDir(root + "/1.1.0").removeRecursively();
    quits = 0;
    {
        SCOPED_TRACE("while it waits for this copy to quit");
        auto u = updater();
        ASSERT_NO_FATAL_FAILURE(installOnQuit(*u, archive));
        auto other = startOtherCopy();
        ASSERT_TRUE(waitUntil([&] { return leftoverGone(root); }));
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_TRUE(QFileInfo(root + "/1.1.0/bin/pelvane").isFile());
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        EXPECT_EQ(currentTarget(), "1.1.0");
        EXPECT_NE(u->checkState(), State::failed()) << u->lastError().toStdString();
    }
}

// A link at a name that an update replaces, the unpacking folder or the version's own, goes as a link: the
// folder it leads to keeps every byte, and the update goes in.
TEST_F(Fixture, ALinkAtANameAnUpdateReplacesGoesAsALink) {
    const QString outside = dir.filePath("outside");
    QDir().mkpath(outside + "/sub");
    for (const auto& [name, bytes] : {std::pair{"a.txt", QByteArray("first\n")}, {"b.txt", noise(5000)}, {"sub/c.txt", "third"}}) {
        QFile file(outside + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const auto before = treeOf(outside);
    ASSERT_EQ(before.size(), 4u);
    const QByteArray archive = programArchive("1.1.0");
    for (const char* name : {"1.1.0.staging", "1.1.0"}) {
        SCOPED_TRACE(name);
        QFile::remove(root + "/current");
        ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
        quits = 0;
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(root + "/" + name).constData()), 0);
        auto u = updater();
        ASSERT_NO_FATAL_FAILURE(offerAndInstall(*u, archive));
        ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_EQ(treeOf(outside), before);
        EXPECT_EQ(quits, 1) << u->lastError().toStdString();
        EXPECT_EQ(currentTarget(), "1.1.0");
        EXPECT_FALSE(QFileInfo(root + "/1.1.0").isSymLink());
        EXPECT_TRUE(QFileInfo(root + "/1.1.0/bin/pelvane").isFile());
        EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
                  QStringList({".lock", "1.0.0", "1.1.0", "current"}));
        u.reset();
        if (QFileInfo(root + "/1.1.0").isSymLink()) QFile::remove(root + "/1.1.0");
        else QDir(root + "/1.1.0").removeRecursively();
    }
}

// `current` only ever names a folder that is there and whole when it is switched; otherwise the update is
// abandoned, the user is told, and nothing about the item is held against it.
TEST_F(Fixture, TheSwitchToAMissingOrEmptiedFolderIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const QString& folder)> damage;
    };
    const Case cases[] = {
        {"missing", [](const QString& folder) { QDir(folder).removeRecursively(); }},
        {"emptied", [](const QString& folder) {
             QDir(folder).removeRecursively();
             QDir().mkpath(folder);
         }},
        {"without its program", [](const QString& folder) { QFile::remove(folder + "/bin/pelvane"); }},
        {"without its VERSION", [](const QString& folder) { QFile::remove(folder + "/VERSION"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = root + "/1.1.0";
        placeVersion(folder, "1.1.0");
        c.damage(folder);
        QString previous;
        const auto error = InstallRoot(root).switchTo("1.1.0", "pelvane", "1.1.0 00", 60000, &previous);
        EXPECT_EQ(error, "Couldn't switch to version 1.1.0: its folder is missing or incomplete, so the update was abandoned.");
        EXPECT_EQ(currentTarget(), "1.0.0");
        EXPECT_FALSE(FirstStartWatch(root).record().has_value()) << "no start to watch";
        QDir(folder).removeRecursively();
    }

    // Through the engine: the folder is emptied while the update waits for the application to quit.
    const QByteArray archive = programArchive("1.1.0");
    auto u = updater();
    ASSERT_NO_FATAL_FAILURE(installOnQuit(*u, archive));
    QDir(root + "/1.1.0/bin").removeRecursively();
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    EXPECT_EQ(currentTarget(), "1.0.0");
    EXPECT_EQ(u->checkState(), State::failed());
    EXPECT_EQ(u->lastError(), "Couldn't switch to version 1.1.0: its folder is missing or incomplete, so the update was abandoned.");
    EXPECT_FALSE(defaults->contains("updateEngine.failedItems"));
}

// Only a regular file is the install folder's lock, and nothing in the folder changes without it: an update that
// meets a link or anything else at .lock, before it unpacks or when it is switched to as the application quits,
// is refused and the user told why, and what a link leads to stays as it is.
TEST_F(Fixture, AnUpdateThatCannotTakeTheLockChangesNothing) {
    const QString lock = root + "/.lock";
    const QString outside = dir.filePath("outside");
    const QByteArray mine = "not a lock\n";
    const struct {
        const char* name;
        std::function<bool()> make;
        const char* why;
    } cases[] = {
        {"a link to a file", [&] { return QFile::link(outside, lock); }, "it is a link, which is never taken as the lock"},
        {"a dangling link", [&] { return QFile::link(dir.filePath("nowhere"), lock); }, "it is a link, which is never taken as the lock"},
        {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(lock).constData(), 0600) == 0; }, "it is not a regular file"},
    };
    const auto entries = [&] { return QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden); };
    const QByteArray archive = programArchive("1.1.0");
    for (const auto& c : cases) {
        for (const bool atQuit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (atQuit ? ", when it is switched to at quit" : ", before it unpacks"));
            {
                QFile file(outside);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(mine);
            }
            QFile::remove(lock);
            if (!atQuit) {
                ASSERT_TRUE(c.make());
            }
            auto u = updater();
            QStringList before = entries();
            if (atQuit) {
                ASSERT_NO_FATAL_FAILURE(installOnQuit(*u, archive));
                ASSERT_TRUE(u->installsOnQuit()) << u->lastError().toStdString();
                QThreadPool::globalInstance()->waitForDone();
                QFile::remove(lock);
                ASSERT_TRUE(c.make());
                before = entries();
                QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
            } else {
                ASSERT_NO_FATAL_FAILURE(offerAndInstall(*u, archive));
                ASSERT_TRUE(waitUntil([&] { return quits > 0 || u->checkState() == State::failed(); }));
            }
            QThreadPool::globalInstance()->waitForDone();
            EXPECT_EQ(u->checkState(), State::failed());
            // Under the card's title "Couldn't install the update", which it does not repeat.
            EXPECT_EQ(u->lastError(), QString("The install folder's lock (%1) can't be taken: %2.")
                                          .arg(lock, c.why));
            EXPECT_EQ(quits, 0);
            EXPECT_TRUE(relaunched.isEmpty());
            EXPECT_EQ(currentTarget(), "1.0.0");
            EXPECT_EQ(entries(), before);
            EXPECT_FALSE(QFileInfo::exists(root + "/.first-start"));
            EXPECT_FALSE(QFileInfo::exists(dir.filePath("nowhere")));
            QFile file(outside);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), mine);
            u.reset();
            QDir(root + "/1.1.0").removeRecursively();
            QFile::remove(lock);
        }
    }
}

// A version's folder name is the whole name: nothing may follow it, not even a line feed.
TEST(VersionName, OnlyAWholeSafeNameIsTaken) {
    for (const QString& name : QStringList{"1.0.0", "1.0.0-rc.1+b7", "9"})
        EXPECT_TRUE(InstallRoot::isSafeVersionName(name)) << name.toStdString();
    for (const QString& name : QStringList{"1.0.0\n", "current\n", "1.0.staging\n", "\n1.0.0", "current", "1.0.staging", "1..2",
                                           "-1", "", "1/2", QString(65, '1')}) {
        EXPECT_FALSE(InstallRoot::isSafeVersionName(name)) << name.toStdString();
    }
}
