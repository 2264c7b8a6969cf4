#pragma once

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>

// A deterministic 3840 × 2160 "busy" desktop: windows full of text, toolbars, gradients and a photo-like
// area, the mix that makes PNG encoding slow.
inline QImage busyScreen(int width = 3840, int height = 2160) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(20261214);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor(40, 70, 120));
    sky.setColorAt(1, QColor(190, 120, 80));
    painter.fillRect(image.rect(), sky);
    QFont font(QStringLiteral("DejaVu Sans"));
    for (int w = 0; w < 9; ++w) {
        const QRect frame(int(random.bounded(width - 1200)), int(random.bounded(height - 800)),
                          700 + int(random.bounded(500)), 500 + int(random.bounded(300)));
        painter.fillRect(frame, QColor(250, 250, 250));
        painter.fillRect(frame.x(), frame.y(), frame.width(), 36, QColor(60 + w * 15, 60, 70));
        for (int y = frame.y() + 50; y < frame.bottom() - 20; y += 20) {
            font.setPixelSize(12 + int(random.bounded(5)));
            painter.setFont(font);
            painter.setPen(QColor::fromHsv(int(random.bounded(360)), 200, int(random.bounded(160))));
            QString line;
            for (int k = 0; k < 120; ++k) line += QChar(u'a' + int(random.bounded(26))) + QString(k % 7 ? "" : " ");
            painter.drawText(frame.x() + 10, y, line);
        }
    }
    // A photo: smooth colour with grain.
    const QRect photo(width - 1700, height - 1100, 1600, 1000);
    for (int y = photo.top(); y <= photo.bottom(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = photo.left(); x <= photo.right(); ++x) {
            const int grain = int(random.bounded(24));
            line[x] = qRgb((x / 5 + grain) & 255, (y / 4 + grain) & 255, ((x + y) / 9 + grain) & 255);
        }
    }
    return image;
}

// A desktop whose wallpaper is a photograph: smooth colour with fine grain over the whole screen, a few
// windows of text over it. Grain is what sets a PNG's size here, and what a deflate level pays most for.
inline QImage wallpaperScreen(int width = 3840, int height = 2160) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(20261215);
    {
        QPainter painter(&image);
        QLinearGradient sky(0, 0, width, height);
        sky.setColorAt(0, QColor(20, 60, 140));
        sky.setColorAt(1, QColor(200, 120, 60));
        painter.fillRect(image.rect(), sky);
    }
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int grain = int(random.bounded(7)) - 3;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + grain, 0, 255), std::clamp(qGreen(p) + grain, 0, 255),
                           std::clamp(qBlue(p) + grain, 0, 255));
        }
    }
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    painter.setFont(font);
    for (int w = 0; w < 3; ++w) {
        const QRect frame(300 + w * 1100, 250 + w * 350, 1400, 900);
        painter.fillRect(frame, QColor(245, 245, 245));
        painter.fillRect(frame.x(), frame.y(), frame.width(), 36, QColor(60, 60, 70));
        painter.setPen(QColor(30, 30, 30));
        for (int y = frame.y() + 70; y < frame.bottom() - 20; y += 30)
            painter.drawText(frame.x() + 20, y, QStringLiteral("The quick brown fox jumps over the lazy dog 0123456789"));
    }
    return image;
}
