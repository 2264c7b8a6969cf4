#pragma once

#include "History/HistoryStore.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace pelvane::test {

// The permission bits of a file or folder, as the system sees them.
inline unsigned posixMode(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A store over real temporary folders: "save" is the save folder, "support" the support folder. The
// clock is a plain value the test moves.
class HistoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*defaults, dir.filePath("autostart.desktop"));
        settings->setSaveDirectoryPath(saveFolder());
        QDir().mkpath(saveFolder());
        clock = HistoryDate::now();
    }

    void TearDown() override {
        store.reset();
        settle();
    }

    QString saveFolder() const { return dir.filePath("save"); }
    QString supportFolder() const { return dir.filePath("support"); }
    QString textFile() const { return supportFolder() + "/text.json"; }
    QString savePath(const QString& name) const { return saveFolder() + "/" + name; }

    // Starts the store and lets its first scan finish.
    HistoryStore& start() {
        store = std::make_unique<HistoryStore>(*settings, supportFolder(), [this] { return clock; });
        store->setNoticePoster([this](const QString& title, const QString& body, double duration) {
            notices.push_back({title, body, duration});
        });
        settle();
        return *store;
    }

    // Lets background scans and Trash moves end and their results reach the store.
    static void settle() {
        for (int round = 0; round < 3; ++round) {
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
    }

    void refreshAndSettle() {
        store->refresh();
        settle();
    }

    static void writePng(const QString& path, int width = 4, int height = 3) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
    }

    static QString fixture(const QString& name) { return sourceDir() + "/Tests/pelvane/History/Fixtures/" + name; }

    const HistoryItem* find(const QString& id) const {
        for (const HistoryItem& item : store->items())
            if (item.id == id) return &item;
        return nullptr;
    }

    struct Notice {
        QString title, body;
        double duration;
    };

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<HistoryStore> store;
    std::vector<Notice> notices;
    double clock = 0;
};

}  // namespace pelvane::test
