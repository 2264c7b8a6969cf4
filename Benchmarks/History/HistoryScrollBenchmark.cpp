// Scrolls the history panel through 2,000 items (captures and texts) frame by frame, as a wheel would, and
// times each frame on the GUI thread: scroll, lay out the cards that come into view, paint, and take the
// thumbnails that arrived. The budget is one frame at 60 Hz.
#include "History/HistoryStore.h"
#include "Models/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "Support/PinCores.h"
#include "Support/PrivateDisplay.h"
#include "Support/SilentPanel.h"
#include "UI/History/HistoryList.h"
#include "UI/History/HistoryPanel.h"
#include "UI/History/HistoryRail.h"
#include "UI/History/ShadowedGlass.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pelvane;

namespace {

constexpr int imageCount = 1500;
constexpr int textCount = 500;
constexpr int stepPixels = 40;
// The GUI thread, the two decoders and the X server: a small machine's share.
constexpr int cores = 4;

QByteArray pngOf(int i) {
    QImage image(960, 600, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((i * 37) % 360, 160, 220));
    QPainter p(&image);
    p.fillRect(100 + i % 300, 100, 300, 200, Qt::white);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 90);
    return bytes;
}

void report(const char* edge, std::vector<double> frames) {
    std::sort(frames.begin(), frames.end());
    const double median = frames[frames.size() / 2], p95 = frames[frames.size() * 95 / 100], worst = frames.back();
    std::printf("history scroll (%s), %d items, %zu frames of %d px: median %.2f ms, p95 %.2f ms, worst %.2f ms; "
                "median/60 Hz frame %.2f, worst/60 Hz frame %.2f\n",
                edge, imageCount + textCount, frames.size(), stepPixels, median, p95, worst, median / 16.667,
                worst / 16.667);
}

}  // namespace

int main(int argc, char** argv) {
    // Before the X server starts, which inherits it.
    std::printf("history scroll: %d cores\n", pinToCores(cores));
    PrivateDisplay display;
    if (!display.isRunning()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString folder = dir.filePath("Screenshots");
    QDir().mkpath(folder);
    // A handful of distinct images, copied: decoding cost is per file all the same.
    std::vector<QByteArray> pngs;
    for (int i = 0; i < 16; ++i) pngs.push_back(pngOf(i));
    for (int i = 0; i < imageCount; ++i) {
        QFile file(folder + QString::asprintf("/pelvane-shot-%05d.png", i));
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write(pngs[size_t(i) % pngs.size()]);
    }

    UserDefaults defaults(dir.filePath("settings.json"));
    AppSettings settings(defaults, dir.filePath("autostart.desktop"));
    settings.setSaveDirectoryPath(folder);
    HistoryStore store(settings, dir.filePath("support"));
    {
        QEventLoop loop;
        QObject::connect(&store, &HistoryStore::itemsChanged, &loop, &QEventLoop::quit);
        loop.exec();
    }
    for (int i = 0; i < textCount; ++i)
        store.addText(QString("Copied text %1\nwith a second line\nand a third one that is a little longer").arg(i));

    HistoryPanel panel(silentPanelServices(store, settings));

    for (HistoryEdge edge : {HistoryEdge::right, HistoryEdge::top}) {
        settings.setHistoryEdge(edge);
        panel.show();
        QElapsedTimer settle;
        settle.start();
        while (panel.shell()->sliding() || settle.elapsed() < 500) app.processEvents();
        HistoryList* list = panel.rail()->list();
        QScrollBar* bar = list->mainScrollBar();
        if (panel.rail()->shown().size() != size_t(imageCount + textCount)) {
            std::fprintf(stderr, "shown %zu items\n", panel.rail()->shown().size());
            return 1;
        }
        std::vector<double> frames;
        bar->setValue(0);
        // Over a strip every item is 254 px wide, in the rail about 200 px high: scroll the first 600 items.
        const int end = std::min(bar->maximum(), 600 * (edge == HistoryEdge::top ? 254 : 200));
        for (int value = stepPixels; value <= end; value += stepPixels) {
            QElapsedTimer frame;
            frame.start();
            bar->setValue(value);
            list->viewport()->repaint();
            app.processEvents();
            frames.push_back(frame.nsecsElapsed() / 1e6);
        }
        report(edge == HistoryEdge::top ? "top strip" : "side rail", frames);
        panel.hide();
        while (panel.isVisible()) app.processEvents();
    }
    return 0;
}
