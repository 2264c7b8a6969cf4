#include "Platform/RegularFile.h"
#include "Platform/RegularFileDevice.h"
#include "Support/FileFaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pelvane;
using pelvane::test::withinDeadline;
using Links = RegularFile::Links;

namespace {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

void writeRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class RegularFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

}  // namespace

// Only a regular file opens; a FIFO, a device or a folder at the name, or a link to one, is refused at once, and a
// link itself where links are refused.
TEST_F(RegularFileTest, OpensOnlyARegularFileAndNeverWaits) {
    writeRaw(path("plain"), "plain");
    ASSERT_EQ(::mkfifo(encoded(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(path("folder")));
    ASSERT_EQ(::symlink("plain", encoded(path("link")).constData()), 0);
    ASSERT_EQ(::symlink("fifo", encoded(path("fifo-link")).constData()), 0);
    ASSERT_EQ(::symlink("/dev/zero", encoded(path("device-link")).constData()), 0);
    const struct {
        QString name;
        Links links;
        int result;  // 0: a descriptor
    } cases[] = {
        {path("plain"), Links::refuse, 0},          {path("plain"), Links::follow, 0},
        {path("link"), Links::follow, 0},           {path("link"), Links::refuse, -ELOOP},
        {path("fifo"), Links::follow, -EINVAL},     {path("fifo-link"), Links::follow, -EINVAL},
        {path("fifo-link"), Links::refuse, -ELOOP}, {"/dev/zero", Links::follow, -EINVAL},
        {"/dev/tty", Links::follow, -EINVAL},       {path("device-link"), Links::follow, -EINVAL},
        {path("folder"), Links::follow, -EINVAL},   {path("missing"), Links::follow, -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + (c.links == Links::refuse ? " refusing links" : ""));
        const int fd = withinDeadline(
            [name = encoded(c.name), links = c.links] { return RegularFile::open(name.constData(), links); }, path("fifo"));
        if (c.result == 0) {
            ASSERT_GE(fd, 0);
            char bytes[8] = {};
            EXPECT_EQ(::read(fd, bytes, sizeof bytes), 5);
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, c.result);
        }
    }
    // Relative to an open folder, as the history looks its files up.
    const int folder = ::open(encoded(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const int fd = RegularFile::openAt(folder, "plain", Links::refuse);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(RegularFile::openAt(folder, "fifo", Links::refuse), -EINVAL);
    ::close(folder);
}

// Qt's readers read the very file that was checked, however the name changes after, and never past the cap: a
// file larger than it is refused, and one that grows past it while read gives an error there, not an end.
TEST_F(RegularFileTest, TheDeviceReadsTheCheckedFileUpToItsCap) {
    writeRaw(path("image"), "01234567");
    RegularFileDevice file(path("image"), 8);
    ASSERT_TRUE(file.isOpen()) << file.errorString().toStdString();
    ASSERT_TRUE(QFile::rename(path("image"), path("moved")));
    ASSERT_EQ(::mkfifo(encoded(path("image")).constData(), 0600), 0);
    EXPECT_EQ(file.size(), 8);
    EXPECT_EQ(file.read(3), "012");
    EXPECT_TRUE(file.seek(6));
    EXPECT_EQ(file.peek(10), "67");
    EXPECT_EQ(file.readAll(), "67");
    EXPECT_TRUE(file.atEnd());
    EXPECT_EQ(file.read(1), "");
    {
        QFile grown(path("moved"));
        ASSERT_TRUE(grown.open(QIODevice::Append));
        grown.write(QByteArray(4096, 'x'));
    }
    EXPECT_TRUE(file.seek(0));
    char bytes[16];
    EXPECT_EQ(file.read(bytes, 8), 8);
    EXPECT_EQ(QByteArray(bytes, 8), "01234567");
    EXPECT_EQ(file.read(bytes, sizeof bytes), -1);
    EXPECT_FALSE(file.errorString().isEmpty());

    // The same file, now larger than the cap, is not opened.
    RegularFileDevice larger(path("moved"), 8);
    EXPECT_FALSE(larger.isOpen());
    EXPECT_FALSE(larger.errorString().isEmpty());

    // What can't be opened leaves the device closed, with the reason, and no wait.
    for (const QString& name : {path("image"), QString("/dev/zero"), path("missing")}) {
        SCOPED_TRACE(name.toStdString());
        const auto reason = withinDeadline(
            [name] {
                RegularFileDevice refused(name, 8);
                return refused.isOpen() ? QString() : refused.errorString();
            },
            path("image"));
        EXPECT_FALSE(reason.isEmpty());
    }
}

// A FIFO swapped in at the name while it is opened is never opened itself: a writer waiting for a reader of it
// stays waiting, however the swaps fall.
TEST_F(RegularFileTest, AFIFOSwappedInAtTheNameIsNeverOpened) {
    writeRaw(path("name"), "plain");
    ASSERT_EQ(::mkfifo(encoded(path("swap")).constData(), 0600), 0);
    ASSERT_EQ(::link(encoded(path("swap")).constData(), encoded(path("fifo")).constData()), 0);
    const test::WaitingWriter writer(encoded(path("fifo")).toStdString());
    std::atomic<bool> done{false};
    std::thread swapper([&, name = encoded(path("name")), swap = encoded(path("swap"))] {
        while (!done) ::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
    });
    int opened = 0;
    for (int i = 0; i < 20000 && !writer.readerCame(); ++i) {
        const int fd = RegularFile::open(encoded(path("name")).constData());
        if (fd >= 0) {
            ++opened;
            ::close(fd);
        }
    }
    done = true;
    swapper.join();
    EXPECT_FALSE(writer.readerCame());
    EXPECT_GT(opened, 0);
}
