/*
 * Runs PrivateFile against real files in a temporary folder: links, FIFOs, foreign owners, loose
 * modes, a full disk and a shortage of descriptors. Each test sets up the awkward entry with raw
 * system calls, makes the PrivateFile call, then looks at the disk again through helpers that do
 * not use PrivateFile. Besides the returned status, the tests check what must stay untouched, such
 * as a link's target, the old contents or a file's mode. Calls that could block on a FIFO run
 * under a deadline, and the parts that need root are skipped without it.
 */
#include "Platform/PrivateFile.h"
#include "Support/FileFaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <future>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pelvane;
using pelvane::test::SmallFileSystem;
using pelvane::test::withinDeadline;
using Status = PrivateFile::ReadResult::Status;

namespace {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// Looks at the name itself, not at what a link leads to. If lstat fails, the zeroed struct is
// returned, so a missing path has mode 0 and passes neither S_ISREG nor S_ISLNK.
struct stat lstatOf(const QString& path) {
    struct stat info {};
    ::lstat(encoded(path).constData(), &info);
    return info;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits.
unsigned modeOf(const QString& path) { return lstatOf(path).st_mode & 07777; }

void writeRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that cannot be opened reads as empty too, so only a comparison with non-empty text proves
// that the file is there.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Files and folders get their modes from us, not from a permissive umask.
class PrivateFileTest : public ::testing::Test {
protected:
    // With this mask a file asked for as 0666 comes out as 0644, so the 0600 expected below cannot
    // be the mask's doing. The mask belongs to the whole process, hence the reset in TearDown.
    void SetUp() override { oldMask = ::umask(022); }
    void TearDown() override { ::umask(oldMask); }
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
    mode_t oldMask = 0;
};

TEST_F(PrivateFileTest, ReadsOnlyRegularFilesUpToTheCapAndNeverWaitsOnAFifo) {
    writeRaw(path("other"), "other's");
    writeRaw(path("plain"), "12345");
    ASSERT_EQ(::mkfifo(encoded(path("fifo")).constData(), 0600), 0);
    // A relative target is resolved from the link's own folder, so this one leads to the FIFO
    // beside it.
    ASSERT_EQ(::symlink("fifo", encoded(path("fifo-link")).constData()), 0);
    ASSERT_EQ(::symlink("other", encoded(path("file-link")).constData()), 0);
    ASSERT_EQ(::link(encoded(path("other")).constData(), encoded(path("hard-link")).constData()), 0);
    QDir().mkpath(path("folder"));
    using PrivateFile::HardLinks;
    // The cap is inclusive: the five bytes of "plain" pass at 5 and are too large at 4. The two
    // links have the generous cap of 99, so their refusal can only come from what they are.
    const struct {
        const char* name;
        qint64 cap;
        HardLinks links;
        Status status;
        QByteArray bytes;
    } cases[] = {
        {"plain", 5, HardLinks::refuse, Status::ok, "12345"},
        {"plain", 4, HardLinks::allow, Status::tooLarge, {}},
        {"absent", 5, HardLinks::allow, Status::missing, {}},
        {"fifo", 5, HardLinks::allow, Status::notRegular, {}},
        {"fifo-link", 5, HardLinks::allow, Status::notRegular, {}},
        {"file-link", 99, HardLinks::allow, Status::notRegular, {}},
        {"hard-link", 99, HardLinks::refuse, Status::notRegular, {}},
        {"hard-link", 99, HardLinks::allow, Status::ok, "other's"},
        {"folder", 5, HardLinks::allow, Status::folder, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(c.name);
        // An ordinary open of a FIFO for reading blocks until someone opens it for writing, so a
        // wrong read would hang the test without a deadline.
        const PrivateFile::ReadResult result = withinDeadline(
            [file, cap = c.cap, links = c.links] { return PrivateFile::read(file, cap, links); }, path("fifo"));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytes, c.bytes);
    }
    // Refused, nothing is appended through a second name, and the file it names keeps its mode; allowed, the
    // file is appended to as under its first name.
    ::chmod(encoded(path("other")).constData(), 0644);
    QString error;
    EXPECT_FALSE(PrivateFile::append(path("hard-link"), "appended", HardLinks::refuse, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contents(path("other")), "other's");
    EXPECT_EQ(modeOf(path("other")), 0644u);
    // Asking for owner-only must not tighten the mode before the second name is noticed: the
    // refused file keeps 0644.
    EXPECT_EQ(PrivateFile::read(path("hard-link"), 99, HardLinks::refuse, /*ownerOnly=*/true).status, Status::notRegular);
    EXPECT_EQ(modeOf(path("other")), 0644u);
    EXPECT_TRUE(PrivateFile::append(path("hard-link"), " and more", HardLinks::allow, &error)) << error.toStdString();
    EXPECT_EQ(contents(path("other")), "other's and more");
}

// A file only the program writes: another user's file, a link or a FIFO is never read; a long one gives its
// start when asked to.
TEST_F(PrivateFileTest, ReadOwnTakesOnlyOurRegularFilesAndCanKeepTheStartOfALongOne) {
    writeRaw(path("ours"), "0123456789");
    ASSERT_EQ(::symlink("ours", encoded(path("link")).constData()), 0);
    ASSERT_EQ(::mkfifo(encoded(path("fifo")).constData(), 0600), 0);
    writeRaw(path("elsewhere"), "elsewhere");
    ASSERT_EQ(::link(encoded(path("elsewhere")).constData(), encoded(path("hard-link")).constData()), 0);
    using Overlong = PrivateFile::Overlong;
    const struct {
        const char* name;
        qint64 cap;
        Overlong overlong;
        Status status;
        QByteArray bytes;
        // Tells a shortened result from a whole one, as both have status ok: a cap of 4 gives
        // "0123" with cut set, while a cap of 10 fits all ten bytes and leaves it clear.
        bool cut;
    } cases[] = {
        {"ours", 10, Overlong::refuse, Status::ok, "0123456789", false},
        {"ours", 4, Overlong::refuse, Status::tooLarge, {}, false},
        {"ours", 4, Overlong::keepStart, Status::ok, "0123", true},
        {"ours", 10, Overlong::keepStart, Status::ok, "0123456789", false},
        {"link", 10, Overlong::keepStart, Status::notRegular, {}, false},
        {"fifo", 10, Overlong::keepStart, Status::notRegular, {}, false},
    };
    for (const auto& c : cases) {
        // "ours" comes up several times, so the cap is needed to tell which case failed.
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cap));
        const QString file = path(c.name);
        const auto result = withinDeadline(
            [&] { return PrivateFile::readOwn(file, c.cap, PrivateFile::HardLinks::refuse, c.overlong); }, path("fifo"));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytes, c.bytes);
        EXPECT_EQ(result.cut, c.cut);
    }
    // A second name is refused when asked, and read as the first one otherwise.
    EXPECT_EQ(PrivateFile::readOwn(path("hard-link"), 99, PrivateFile::HardLinks::refuse).status, Status::notRegular);
    EXPECT_EQ(PrivateFile::readOwn(path("hard-link"), 99, PrivateFile::HardLinks::allow).bytes, "elsewhere");
    // GTEST_SKIP returns from the test, so whatever can run without root has to stand above this
    // line.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    writeRaw(path("theirs"), "theirs");
    ASSERT_EQ(::chown(encoded(path("theirs")).constData(), 65534, 65534), 0);
    EXPECT_EQ(PrivateFile::readOwn(path("theirs"), 99, PrivateFile::HardLinks::allow).status, Status::notOurs);
    // The same file is readable through read, which shows that the owner check belongs to readOwn
    // and that the status above is not a plain failure to open.
    EXPECT_EQ(PrivateFile::read(path("theirs"), 99, PrivateFile::HardLinks::allow).status, Status::ok);
}

TEST_F(PrivateFileTest, AWriteReplacesALinkAtTheNameAndKeepsItAsideNeverTouchingItsTarget) {
    writeRaw(path("target"), "precious");
    ::chmod(encoded(path("target")).constData(), 0644);
    ASSERT_EQ(::symlink(encoded(path("target")).constData(), encoded(path("data.json")).constData()), 0);
    // Occupies the first aside name, so the link has to move on to data.json.aside-2 and this file
    // must survive.
    writeRaw(path("data.json.aside"), "an earlier one");

    QString error;
    ASSERT_TRUE(PrivateFile::write(path("data.json"), "{}", &error, ".aside")) << error.toStdString();
    EXPECT_EQ(contents(path("target")), "precious");
    EXPECT_EQ(modeOf(path("target")), 0644u);
    // Checked without following links: reading the contents alone could not tell a new file from a
    // link that was written through.
    EXPECT_TRUE(S_ISREG(lstatOf(path("data.json")).st_mode));
    EXPECT_EQ(contents(path("data.json")), "{}");
    EXPECT_TRUE(S_ISLNK(lstatOf(path("data.json.aside-2")).st_mode));
    EXPECT_EQ(contents(path("data.json.aside")), "an earlier one");
}

// A tree goes with everything in it, and a link at any level goes as a link: what it leads to keeps every byte.
TEST_F(PrivateFileTest, RemovingATreeFollowsNoLinkAtAnyLevel) {
    ASSERT_TRUE(QDir().mkpath(path("outside/sub")));
    writeRaw(path("outside/a.txt"), "first");
    writeRaw(path("outside/sub/c.txt"), "third");
    ASSERT_TRUE(QDir().mkpath(path("tree/deep/er")));
    writeRaw(path("tree/file"), "x");
    writeRaw(path("tree/deep/er/file"), "y");
    ASSERT_EQ(::mkfifo(encoded(path("tree/deep/fifo")).constData(), 0600), 0);
    ASSERT_EQ(::symlink(encoded(path("outside")).constData(), encoded(path("tree/folder-link")).constData()), 0);
    ASSERT_EQ(::symlink(encoded(path("outside/sub")).constData(), encoded(path("tree/deep/er/sub-link")).constData()), 0);
    ASSERT_EQ(::symlink(encoded(path("outside/a.txt")).constData(), encoded(path("tree/deep/file-link")).constData()), 0);
    ASSERT_EQ(::symlink(encoded(path("outside")).constData(), encoded(path("top-link")).constData()), 0);
    // This link leads nowhere, so a removal that first asked whether the target exists would leave
    // it behind.
    ASSERT_EQ(::symlink("nowhere", encoded(path("dangling")).constData()), 0);

    // A path that was never there counts as removed, so "missing" gives true as well.
    for (const char* name : {"tree", "top-link", "dangling", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(PrivateFile::removeTree(path(name)));
        struct stat gone {};
        // Has to be lstat: stat would also fail on a dangling link that is still in place.
        EXPECT_NE(::lstat(encoded(path(name)).constData(), &gone), 0);
    }
    EXPECT_EQ(contents(path("outside/a.txt")), "first");
    EXPECT_EQ(contents(path("outside/sub/c.txt")), "third");
    EXPECT_EQ(QDir(path("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"a.txt", "sub"}));
}

// An entry that cannot go deep in a tree (here: the descriptors run out partway down, as in a tree deeper than
// the process may hold open) leaves the tree and says so at once, however many levels lie above it.
TEST_F(PrivateFileTest, ATreeThatCannotAllGoIsLeftAtOnceHoweverDeep) {
    QString deepest = path("tree");
    // Sixty levels against room for thirty descriptors, so a walk that holds one open per level
    // runs out about halfway.
    for (int level = 0; level < 60; ++level) deepest += "/d";
    ASSERT_TRUE(QDir().mkpath(deepest));
    writeRaw(deepest + "/file", "x");
    // Room for 30 more descriptors, gaps below the highest one open included.
    std::set<int> open;
    // The System filter brings in descriptors for pipes, sockets and devices, which would
    // otherwise be missing from the count.
    for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        open.insert(fd.toInt());
    // Counts up until thirty free numbers lie below the limit. With 0, 1 and 2 open, the free ones
    // are 3 to 32 and the limit ends at 33; with 5 open as well it ends at 34. Counting open
    // descriptors alone would ignore such gaps.
    int limit = 0;
    for (int room = 30; room > 0; ++limit)
        if (!open.count(limit)) --room;
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // Only the soft limit goes down. The hard one stays, so the old value can be put back without
    // privileges.
    lowered.rlim_cur = rlim_t(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Shared with the detached thread, so the promise lives until both sides are done with it.
    auto removed = std::make_shared<std::promise<bool>>();
    std::future<bool> result = removed->get_future();
    std::thread([removed, tree = path("tree")] { removed->set_value(PrivateFile::removeTree(tree)); }).detach();
    // If every level tried its children again after a failure, the work would double with each
    // level and run far past this minute.
    const bool returned = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // With every descriptor back, a walk still going finishes.
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(returned);
    // Waits for a walk that missed the deadline, so the file is not checked while the removal is
    // still going.
    EXPECT_FALSE(result.get());
    EXPECT_EQ(contents(deepest + "/file"), "x");
}

TEST_F(PrivateFileTest, FilesAreOwnerOnlyAndOurFoldersBecomeOwnerOnlyEvenWhenTheyExisted) {
    ASSERT_TRUE(PrivateFile::ensureFolder(path("new/nested")));
    EXPECT_EQ(modeOf(path("new/nested")), 0700u);
    QDir().mkpath(path("existing"));
    ::chmod(encoded(path("existing")).constData(), 0755);
    // The folder is already there with 0755, so success has to include tightening it, not just
    // finding it.
    ASSERT_TRUE(PrivateFile::ensureFolder(path("existing")));
    EXPECT_EQ(modeOf(path("existing")), 0700u);
    // A link to a folder is followed for use, but the folder it names is not ours to change.
    QDir().mkpath(path("shared"));
    ::chmod(encoded(path("shared")).constData(), 0755);
    ::symlink(encoded(path("shared")).constData(), encoded(path("linked")).constData());
    EXPECT_TRUE(PrivateFile::ensureFolder(path("linked")));
    EXPECT_EQ(modeOf(path("shared")), 0755u);
    writeRaw(path("a-file"), "");
    // A name taken by a regular file is a failure; the file is not replaced by a folder.
    EXPECT_FALSE(PrivateFile::ensureFolder(path("a-file")));

    QString error;
    ASSERT_TRUE(PrivateFile::write(path("existing/written"), "w", &error, ".aside"));
    ASSERT_TRUE(PrivateFile::append(path("existing/appended"), "a", PrivateFile::HardLinks::refuse, &error));
    ASSERT_TRUE(PrivateFile::create(path("existing/created"), "c", &error));
    // Unlike write, create never replaces: the second call fails and the first contents stay.
    EXPECT_FALSE(PrivateFile::create(path("existing/created"), "again", &error));
    EXPECT_EQ(contents(path("existing/created")), "c");
    writeRaw(path("existing/older"), "");
    ::chmod(encoded(path("existing/older")).constData(), 0644);
    // Appending also tightens a file that was there before, from 0644 to 0600.
    ASSERT_TRUE(PrivateFile::append(path("existing/older"), "more", PrivateFile::HardLinks::refuse, &error));
    for (const char* name : {"written", "appended", "created", "older"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(modeOf(path(QString("existing/") + name)), 0600u);
    }
    ::mkfifo(encoded(path("existing/pipe")).constData(), 0600);
    // Hard links are allowed here, so the refusal is about the FIFO itself. Opening one for
    // writing with no reader would otherwise block.
    EXPECT_FALSE(PrivateFile::append(path("existing/pipe"), "x", PrivateFile::HardLinks::allow, &error));
}

// A temporary is the file's name, a dot and exactly six letters or digits. "Ab12Z" is one short,
// "Ab12Z-" has a dash, "damaged" has seven letters, and "Ab12Zz.more" goes on after the six.
TEST_F(PrivateFileTest, OnlyTemporariesOfTheSameNameAreRemoved) {
    const QStringList stale = {"data.json.Ab12Zz", "data.json.000000"};
    const QStringList kept = {"data.json", "data.json.damaged", "data.json.Ab12Z", "data.json.Ab12Z-",
                              "other.json.Ab12Zz", "data.json.Ab12Zz.more", "data.json.bad-2"};
    for (const QString& name : stale + kept) writeRaw(path(name), "x");
    QDir().mkpath(path("elsewhere"));
    writeRaw(path("elsewhere/target"), "x");
    ::symlink(encoded(path("elsewhere/target")).constData(), encoded(path("data.json.LinkAb")).constData());

    PrivateFile::removeStaleTemporaries(path("data.json"));
    for (const QString& name : stale) EXPECT_FALSE(QFile::exists(path(name))) << name.toStdString();
    for (const QString& name : kept) EXPECT_TRUE(QFile::exists(path(name))) << name.toStdString();
    // "LinkAb" fits the pattern, but a link is not a temporary of ours, so both it and its target
    // stay.
    EXPECT_TRUE(S_ISLNK(lstatOf(path("data.json.LinkAb")).st_mode));
    EXPECT_TRUE(QFile::exists(path("elsewhere/target")));
}

TEST_F(PrivateFileTest, OnAFullDiskTheOldFileStaysAndTheReasonIsTheSystems) {
    SmallFileSystem disk(path("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    QString error;
    ASSERT_TRUE(PrivateFile::write(path("disk/data.json"), "old", &error, ".aside"));
    disk.fill();
    // The old file must not be opened for truncation first: with no room for the new bytes, its
    // contents would be lost.
    EXPECT_FALSE(PrivateFile::write(path("disk/data.json"), QByteArray(8192, 'n'), &error, ".aside"));
    EXPECT_EQ(error, "No space left on device");
    EXPECT_EQ(contents(path("disk/data.json")), "old");
    // A temporary left by the failed write would show up in this list.
    EXPECT_EQ(QDir(path("disk")).entryList(QDir::Files), (QStringList{"data.json", "filler"}));
    // Large enough not to fit into the spare room of the file's last block, where a few bytes
    // might still go. What the file holds after this failed append is not checked.
    EXPECT_FALSE(PrivateFile::append(path("disk/data.json"), QByteArray(8192, 'n'), PrivateFile::HardLinks::allow, &error));
    EXPECT_EQ(error, "No space left on device");
}

}  // namespace
