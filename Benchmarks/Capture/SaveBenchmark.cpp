// Mouse release → PNG complete on disk, 3840 × 2160 of busy content and of a photo wallpaper. pelvane runs
// what follows the release of an on-screen selection with Save (compose the selection, flatten it, save it
// through the output service, clipboard included); scrot and Flameshot, where installed, capture the same
// content shown on a private display, timed for their whole run as a user starts them.
#include "Annotation/AnnotationRenderer.h"
#include "Capture/Shared/OutputService.h"
#include "Capture/Shared/RegionCompositor.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/BusyScreen.h"
#include "Support/Median.h"
#include "Support/PrivateDisplay.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace pelvane;

namespace {

constexpr int rounds = 5;

struct Figure {
    double ms = -1;
    qint64 bytes = 0;
};

// Runs a peer's command that writes one PNG into a fresh folder; its time and the file's size.
Figure peer(const QString& program, const std::function<QStringList(const QString& folder)>& arguments) {
    Figure figure;
    if (QStandardPaths::findExecutable(program).isEmpty()) return figure;
    figure.ms = medianMs(rounds, [&] {
        QTemporaryDir folder;
        QProcess process;
        process.start(program, arguments(folder.path()));
        if (!process.waitForFinished(60000) || process.exitCode() != 0) return false;
        const QFileInfoList made = QDir(folder.path()).entryInfoList({"*.png"}, QDir::Files);
        if (made.isEmpty()) return false;
        figure.bytes = made.first().size();
        return true;
    });
    return figure;
}

void print(const char* name, const Figure& figure, const Figure& ours) {
    if (figure.ms < 0) {
        std::printf("%-36s not installed or failed\n", name);
        return;
    }
    std::printf("%-36s %8.1f ms %6.2f MB", name, figure.ms, double(figure.bytes) / 1e6);
    if (&figure != &ours && ours.ms > 0)
        std::printf("   pelvane: %.2fx the time, %.2fx the size", ours.ms / figure.ms,
                    double(ours.bytes) / double(figure.bytes));
    std::printf("\n");
}

// The save of one screen's content, beside the peers capturing the same content shown on the display.
bool measure(const char* name, const QImage& content, OutputService& output) {
    QLabel screen;
    screen.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    screen.setPixmap(QPixmap::fromImage(content));
    screen.setGeometry(0, 0, content.width(), content.height());
    screen.show();
    (void)QTest::qWaitForWindowExposed(&screen);
    QTest::qWait(500);
    const Rect whole(0, 0, content.width(), content.height());
    const std::vector<ScreenSnapshot> snapshots{{1, content, whole, 1, whole}};

    Figure ours;
    ours.ms = medianMs(rounds, [&] {
        const auto composed = RegionCompositor::compose(whole, snapshots);
        const auto flat = AnnotationRenderer::flatten(composed.image, {}, composed.scale);
        if (!flat) return false;
        QFuture<QString> saved = output.handle(*flat, false);
        if (!QTest::qWaitFor([&] { return saved.isFinished(); }, 60000)) return false;
        ours.bytes = QFileInfo(saved.result()).size();
        return true;
    });
    // The part of it that is the save itself: encode, write, flush, clipboard.
    Figure save;
    save.ms = medianMs(rounds, [&] {
        QFuture<QString> saved = output.handle(content, false);
        if (!QTest::qWaitFor([&] { return saved.isFinished(); }, 60000)) return false;
        save.bytes = QFileInfo(saved.result()).size();
        return true;
    });
    const Figure scrot = peer("scrot", [](const QString& folder) { return QStringList{folder + "/scrot.png"}; });
    const Figure flameshot = peer("flameshot", [](const QString& folder) { return QStringList{"full", "-p", folder}; });

    std::printf("mouse release -> PNG complete on disk, %dx%d %s, median of %d\n", content.width(), content.height(),
                name, rounds);
    print("pelvane (release to file)", ours, ours);
    print("  of which the save", save, save);
    print("scrot (whole run)", scrot, ours);
    print("flameshot full (whole run)", flameshot, ours);
    return ours.ms >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::printf("save to PNG: skipped (no Xvfb)\n");
        return 0;
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    UserDefaults store(dir.filePath("settings.json"));
    AppSettings settings(store, dir.filePath("autostart.desktop"));
    settings.setSaveDirectoryPath(dir.filePath("Shots"));
    OutputService output(settings);

    const QImage busy = busyScreen();
    // One untimed save first: the encoder's threads and the allocator's arenas are made once per process.
    QFuture<QString> warmUp = output.handle(busy, false);
    if (!QTest::qWaitFor([&] { return warmUp.isFinished(); }, 60000)) return 1;

    // Both are measured, whatever the first gives.
    const bool busyMeasured = measure("busy content", busy, output);
    const bool wallpaperMeasured = measure("photo wallpaper", wallpaperScreen(), output);
    std::printf("goal: pelvane <= 300 ms, <= 1.05x Flameshot's size\n");
    return busyMeasured && wallpaperMeasured ? 0 : 1;
}
