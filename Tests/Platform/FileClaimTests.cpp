#include "Platform/FileClaim.h"
#include "Platform/Shutdown.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

using namespace pelvane;

namespace {

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// The new file takes the target's name from the same folder or from another file system (/dev/shm is
// tmpfs), leaving no temporary behind; a failed replacement changes neither file.
TEST(FileClaimReplace, ReplacesInPlaceAcrossFileSystemsAndFailsCleanly) {
    QTemporaryDir folder;
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/pelvane-claim-XXXXXX"));
    for (const QTemporaryDir* source : {&folder, &elsewhere}) {
        if (!source->isValid()) continue;
        SCOPED_TRACE(source->path().toStdString());
        const QString target = folder.filePath("clip.mp4");
        const QString from = source->filePath("new.mp4");
        write(target, "old");
        write(from, "new contents");
        std::error_code error;
        FileClaim::replace(from, target, error);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(contents(target), "new contents");
        EXPECT_FALSE(QFile::exists(from));
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"clip.mp4"});
    }

    const QString target = folder.filePath("clip.mp4");
    std::error_code error;
    FileClaim::replace(folder.filePath("missing.mp4"), target, error);
    EXPECT_TRUE(error);
    EXPECT_EQ(contents(target), "new contents");

    write(folder.filePath("new.gif"), "gif");
    FileClaim::replace(folder.filePath("new.gif"), folder.filePath("gone/clip.gif"), error);
    EXPECT_TRUE(error);
    EXPECT_EQ(contents(folder.filePath("new.gif")), "gif");
}

// An exit that cannot wait for a save removes the hidden file it was writing, and nothing else: not a file
// it has already named, nor the hidden file of another copy of the program in the same folder.
TEST(FileClaimExit, AFastExitRemovesOnlyTheHiddenFilesItsOwnSavesLeftUnnamed) {
    QTemporaryDir folder;
    const QString others = folder.filePath(QString::fromLatin1(FileClaim::temporaryPrefix) + "0123456789abcdef");
    write(others, "another copy's save");
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::error_code error;
        const QString named = FileClaim::moveToFreeName(FileClaim::writeTemporary(folder.path(), "kept", error),
                                                        folder.path(), [](int) { return QStringLiteral("kept.png"); },
                                                        error);
        const QString unfinished = FileClaim::writeTemporary(folder.path(), "half", error);
        const QByteArray said = QFile::encodeName(unfinished);
        if (error || named.isEmpty() || ::write(pipeEnds[1], said.constData(), size_t(said.size())) != said.size())
            ::_exit(3);
        Shutdown::exitNow(0);
    }
    ::close(pipeEnds[1]);
    char buffer[4096];
    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(got, 0);
    EXPECT_FALSE(QFile::exists(QFile::decodeName(QByteArray(buffer, int(got)))));
    EXPECT_EQ(contents(folder.filePath("kept.png")), "kept");
    EXPECT_EQ(contents(others), "another copy's save");
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}
