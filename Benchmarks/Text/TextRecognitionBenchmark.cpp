// Text recognition of a 1920 × 1080 screenshot with several lines of text, on an idle machine and with
// every core kept busy by spinning threads: the second should stay within twice the first.
#include "Capture/Text/TextRecognizer.h"
#include "Support/Median.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace pelvane;

namespace {

constexpr int rounds = 3;

const QStringList lines{
    "Quarterly report: revenue grew 12 percent",
    "Open issues 48, closed this week 17",
    "The quick brown fox jumps over the lazy dog",
    "Meeting moved to Thursday at 14:30",
    "Build 2041 passed all 312 checks",
    "Send the draft to the review team by Friday",
};

QImage screenshot() {
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor(246, 246, 248));
    QPainter painter(&image);
    // A title bar and a side panel, as around text on a real screen.
    painter.fillRect(0, 0, 1920, 36, QColor(52, 56, 64));
    painter.fillRect(0, 36, 320, 1044, QColor(230, 232, 236));
    QFont font("DejaVu Sans");
    painter.setPen(QColor(24, 24, 28));
    int y = 140;
    for (int i = 0; i < lines.size(); ++i) {
        font.setPixelSize(i % 2 ? 16 : 22);
        painter.setFont(font);
        painter.drawText(400, y, lines[i]);
        y += 120;
    }
    return image;
}

double recognitionMs(const QImage& image) {
    return medianMs(rounds, [&] {
        QFuture<TextRecognizer::Result> future = TextRecognizer::recognize(image);
        future.waitForFinished();
        return future.result().text.value_or(QString()).contains(lines[2]);
    });
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QImage image = screenshot();
    recognitionMs(image);  // loads the language data once
    const double idle = recognitionMs(image);

    std::atomic<bool> stop = false;
    std::vector<std::thread> spinners;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const double busy = recognitionMs(image);
    stop = true;
    for (std::thread& spinner : spinners) spinner.join();

    if (idle < 0 || busy < 0) {
        std::printf("text recognition: the screenshot's text was not read\n");
        return 1;
    }
    std::printf("text recognition, 1920x1080, %lld lines: idle %.0f ms, all %u cores busy %.0f ms, ratio %.2fx "
                "(goal: under 2x)\n",
                static_cast<long long>(lines.size()), idle, std::max(1u, std::thread::hardware_concurrency()), busy,
                busy / idle);
    return 0;
}
