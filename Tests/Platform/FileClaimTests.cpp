#include "Platform/FileClaim.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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
