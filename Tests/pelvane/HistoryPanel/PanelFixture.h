#pragma once

#include "History/HistoryStore.h"
#include "History/TextHistoryFile.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/TestEnvironment.h"
#include "UI/History/HistoryCard.h"
#include "UI/History/HistoryList.h"
#include "UI/History/HistoryPanel.h"
#include "UI/History/HistoryRail.h"
#include "UI/History/ShadowedGlass.h"
#include "UI/History/Thumbnails.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <memory>

namespace pelvane::test {

// A panel over a real store of temporary folders; what it tells the user and the desktop is recorded.
class PanelFixture : public ::testing::Test {
protected:
    struct Notice {
        QString title, body;
        double duration;
        Notifier::Action action;
    };

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*defaults, dir.filePath("autostart.desktop"));
        settings->setSaveDirectoryPath(saveFolder());
        QDir().mkpath(saveFolder());
    }

    void TearDown() override {
        panel.reset();
        store.reset();
        settle();
    }

    QString saveFolder() const { return dir.filePath("save"); }
    // Capture files are named "pelvane-…": the store lists only those.
    QString savePath(const QString& name) const { return saveFolder() + "/pelvane-" + name; }

    // Days back from now, in history seconds.
    static double daysAgo(double days) { return HistoryDate::now() - days * 86400; }

    // An image of the given size, dated by its modification time.
    QString writeImage(const QString& name, QSize size = {64, 48}, double date = HistoryDate::now(),
                       QColor color = Qt::red, const char* format = nullptr) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        const QString path = savePath(name);
        EXPECT_TRUE(image.save(path, format)) << path.toStdString();
        setDate(path, date);
        return path;
    }
    // A copy of one of the history's fixture files, dated.
    QString copyFixture(const QString& fixture, const QString& name, double date = HistoryDate::now()) {
        const QString path = savePath(name);
        EXPECT_TRUE(QFile::copy(sourceDir() + "/Tests/pelvane/History/Fixtures/" + fixture, path)) << fixture.toStdString();
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        setDate(path, date);
        return path;
    }
    static void setDate(const QString& path, double date) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(qint64(HistoryDate::toUnix(date) * 1000)),
                                     QFileDevice::FileModificationTime));
    }

    // Stored texts, newest first, written before the store starts.
    void writeTexts(const QStringList& texts, double date = HistoryDate::now()) {
        std::vector<HistoryItem> items;
        for (const QString& text : texts) items.push_back(HistoryItem::makeText(text, date--));
        QDir().mkpath(dir.filePath("support"));
        QString error;
        ASSERT_TRUE(TextHistoryFile::write(dir.filePath("support/text.json"), items, &error)) << error.toStdString();
    }

    HistoryPanel::Services services() {
        HistoryPanel::Services s;
        s.store = store.get();
        s.settings = settings.get();
        s.post = [this](const QString& title, const QString& body, double duration, const Notifier::Action& action) {
            notices.push_back({title, body, duration, action});
        };
        s.error = [this](const std::exception& error) { errors << QString::fromUtf8(error.what()); };
        s.reveal = [this](const QString& path) { revealed << path; };
        s.upload = [](const QUrl&, CaptureKind) -> UploadResult { throw std::runtime_error("no upload here"); };
        s.note = [this](const QString& text) { diary << text; };
        return s;
    }

    // Starts the store over the folders, then the panel.
    HistoryPanel& start() {
        store = std::make_unique<HistoryStore>(*settings, dir.filePath("support"));
        settle();
        panel = std::make_unique<HistoryPanel>(services());
        return *panel;
    }

    HistoryRail& rail() { return *panel->rail(); }

    // Lets scans, decodes and their deliveries finish.
    static void settle() {
        for (int round = 0; round < 3; ++round) {
            QThreadPool::globalInstance()->waitForDone();
            Thumbnails::shared().waitForDone();
            QCoreApplication::processEvents();
        }
    }

    // Shows the panel and waits for the slide-in to end.
    void showPanel() {
        panel->show();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->shell()->sliding(); }, 10000));
    }
    // Sliding out, or already ordered out when events were held up long enough for the slide to end.
    bool leaving() const { return panel->hiding() || !panel->isVisible(); }
    void waitHidden() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 10000));
    }

    const HistoryItem* find(const QString& id) const {
        for (const HistoryItem& item : store->items())
            if (item.id == id) return &item;
        return nullptr;
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<HistoryStore> store;
    std::unique_ptr<HistoryPanel> panel;
    std::vector<Notice> notices;
    QStringList errors;
    QStringList revealed;
    QStringList diary;
};

}  // namespace pelvane::test
