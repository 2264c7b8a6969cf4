/*
 * Lets the update pages be tested against a real updater without a network or an installer.
 * Harness has the updater build a FakeEngine and keeps the driver it hands over; tests then call
 * that driver as an engine would, and the updater's replies to offers collect in `answers`.
 * saveShot renders a page to an image file.
 */
#pragma once

#include "HalvorUpdates/UpdateEngine.h"
#include "HalvorUpdates/Updater.h"
#include "Platform/UserDefaults.h"
#include "Halvor/SymbolIcon.h"
#include "Halvor/Theme.h"

#include <QApplication>
#include "Support/TestEnvironment.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

namespace updates_pages_test {

// An engine that does what the test tells its driver; it starts or fails as set up.
class FakeEngine : public halvor::UpdateEngine {
public:
    // Empty means that start() succeeds; a text is returned as its error.
    std::optional<QString> startError;
    std::optional<QDateTime> last;
    bool checks = false;
    bool downloads = false;
    int checkCalls = 0;

    std::optional<QString> start() override { return startError; }
    bool canCheckForUpdates() const override { return true; }
    void checkForUpdates() override { ++checkCalls; }
    bool automaticallyChecks() const override { return checks; }
    void setAutomaticallyChecks(bool value) override { checks = value; }
    bool automaticallyDownloads() const override { return downloads; }
    void setAutomaticallyDownloads(bool value) override { downloads = value; }
    std::optional<QDateTime> lastCheckDate() const override { return last; }
    QMap<QString, QString> notes;
    QMap<QString, QString> releaseNotes() const override { return notes; }
};

// The updater owns the engine, so `engine` and `driver` are plain pointers, valid only while it
// lives. The folder and the defaults are declared before the updater and so outlive it.
struct Harness {
    QTemporaryDir dir;
    pelvane::UserDefaults defaults{dir.filePath("defaults.json")};
    halvor::UpdateUserDriver* driver = nullptr;
    FakeEngine* engine = nullptr;
    std::unique_ptr<halvor::Updater> updater;

    explicit Harness(std::optional<QString> startError = std::nullopt, std::optional<QDateTime> last = std::nullopt,
                     QMap<QString, QString> notes = {}) {
        updater = std::make_unique<halvor::Updater>(
            "pelvane",
            [&](halvor::UpdateUserDriver& d, halvor::UpdateEngineDelegate&) {
                driver = &d;
                auto e = std::make_unique<FakeEngine>();
                e->startError = startError;
                e->last = last;
                e->notes = notes;
                // Taken before the return below gives ownership away.
                engine = e.get();
                return e;
            },
            defaults);
    }

    void offer(const QString& version, bool userInitiated = true) {
        halvor::FeedItem item;
        item.version = item.displayVersion = version;
        // The reply may come long after this call, so it is stored in the harness, in the order
        // given.
        driver->updateFound(item, {userInitiated}, [this](halvor::UpdateChoice c) { answers.push_back(c); });
    }
    std::vector<halvor::UpdateChoice> answers;
};

inline QString artifacts() { return pelvane::test::artifactsDir("pelvane/Updates"); }

inline void saveShot(QWidget* page, const QString& name, int width = 560) {
    QApplication::setWindowIcon(halvor::SymbolIcon::appIcon());
    page->show();
    // Negative when the page's height doesn't depend on its width; the size hint is used then.
    const int height = page->heightForWidth(width);
    page->resize(width, height > 0 ? height : page->sizeHint().height());
    // Twice the pixels at a ratio of 2 keeps the layout and sharpens the picture: a page 560 wide
    // gives an image 1120 wide.
    QImage image(page->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    // DrawChildren alone leaves out the page's own window background, so it is painted in first.
    image.fill(halvor::Theme::color(halvor::Theme::Token::windowBg));
    page->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    image.save(artifacts() + "/" + name);
}

}  // namespace updates_pages_test
