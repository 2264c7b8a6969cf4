// Flattens 200 annotations of every kind, mosaics included, onto a 5K capture and prints the time and
// the memory the flattening adds at its peak, against the image's own bytes.
#include "Annotation/AnnotationRenderer.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <chrono>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pelvane;

namespace {

// VmRSS or VmHWM of this process, in KiB.
long statusKiB(const char* field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').front().toLong();
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("pelvane.*.info=false"));

    const double scale = 2;
    QImage image(5120, 2880, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) line[x] = qRgb(x % 256, y % 256, (x + y) % 256);
    }

    std::vector<Annotation> list;
    const QColor colour = QColor::fromRgbF(1, 0.23, 0.19);
    for (int i = 0; i < 200; ++i) {
        const double x = 40 + (i * 97) % 2300, y = 40 + (i * 53) % 1300;
        switch (i % 9) {
        case 0: list.push_back(Annotation::pencil({{x, y}, {x + 40, y + 30}, {x + 90, y + 10}, {x + 120, y + 60}}, colour, 4)); break;
        case 1: list.push_back(Annotation::highlight({{x, y}, {x + 150, y}}, Annotation::highlightYellow(), 18)); break;
        case 2: list.push_back(Annotation::line({x, y}, {x + 120, y + 80}, colour, 3, Point{x + 80, y + 10})); break;
        case 3: list.push_back(Annotation::arrow({x, y}, {x + 140, y + 40}, colour, 5)); break;
        case 4: list.push_back(Annotation::rect({x, y, 160, 90}, colour, 3)); break;
        case 5: list.push_back(Annotation::ellipse({x, y, 120, 80}, colour, 3)); break;
        case 6: list.push_back(Annotation::text("Annotated text", {x, y}, TextOptions{24, TextStyle::outline, {}}, colour)); break;
        case 7: list.push_back(Annotation::sequence(i, {x, y}, colour, 14)); break;
        case 8: list.push_back(Annotation::mosaic({x, y, 200, 120}, 8 + i % 3 * 8)); break;
        }
    }

    // A running program has its font database loaded long before anything is flattened: load it here too,
    // so the figure is the flattening's own.
    (void)QFontMetricsF(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).height();

    // The peak is counted over the first run: writing 5 to clear_refs resets VmHWM to the present size.
    // Each figure is the median of a few runs, each into memory of its own.
    constexpr int runs = 5;
    const long before = statusKiB("VmRSS:");
    if (QFile refs("/proc/self/clear_refs"); refs.open(QIODevice::WriteOnly)) refs.write("5");
    bool ok = true;
    double added = 0;
    std::vector<double> times, wholeTimes;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto out = AnnotationRenderer::flatten(image, list, scale);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ok = ok && out;
        if (run == 0) added = (statusKiB("VmHWM:") - before) / 1024.0;
    }
    const double imageMB = image.sizeInBytes() / (1024.0 * 1024.0);

    // The same list drawn the whole-image way, as a yardstick in this run: a blank canvas, the capture
    // drawn over it and every mosaic cut from one pixellated copy of the whole image.
    for (int run = 0; run < runs; ++run) {
        const auto wholeStart = std::chrono::steady_clock::now();
        QImage canvas(image.size(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        const auto pixellated = AnnotationRenderer::pixellate(image, 24 * scale);
        QPainter painter(&canvas);
        painter.drawImage(0, 0, image);
        painter.scale(scale, scale);
        for (const Annotation& a : list)
            if (const auto* m = a.as<Annotation::Mosaic>()) {
                painter.save();
                painter.setClipRect(QRectF(m->frame.origin.x, m->frame.origin.y, m->frame.size.width, m->frame.size.height));
                painter.drawImage(QRectF(0, 0, image.width() / scale, image.height() / scale), *pixellated);
                painter.restore();
            }
        painter.end();
        wholeTimes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wholeStart).count());
    }
    const double ms = median(times), wholeMs = median(wholeTimes);
    std::printf("flatten 200 annotations onto 5120x2880: %s in %.1f ms   whole-image passes alone %.1f ms   ratio %.2fx "
                "(goal <= 120 ms; median of %d)\n",
                ok ? "ok" : "FAILED", ms, wholeMs, ms / wholeMs, runs);
    std::printf("  memory added at the peak %.1f MB = %.2fx the image's %.1f MB (goal <= 2x)\n", added, added / imageMB,
                imageMB);
    return ok ? 0 : 1;
}
