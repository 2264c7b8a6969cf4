/*
 * Reads text out of a screenshot in stages: inkOf() turns pixels near one colour into a black on
 * white mask, inkBounds() finds the box around them, and recognisedWords() passes that box to the
 * recogniser and splits its answer into words.
 */
#include "pelvane/Support/TextInk.h"

#include "Capture/Text/TextRecognizer.h"

#include <QPainter>
#include <QRegularExpression>
#include <QTest>
#include <cstdlib>

namespace pelvane::test {

QImage inkOf(const QImage& image, const QColor& colour, int tolerance) {
    QImage mask(image.size(), QImage::Format_Grayscale8);
    mask.fill(Qt::white);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel is judged alone: at tolerance 60 a red of 200 matches 255, but 190 does
            // not.
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                mask.setPixel(x, y, qRgb(0, 0, 0));
        }
    return mask;
}

QRect inkBounds(const QImage& mask) {
    // Starts null, and uniting a null rectangle with a pixel gives that pixel, so a blank mask
    // returns an empty rectangle.
    QRect ink;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            if (qGray(mask.pixel(x, y)) < 128) ink |= QRect(x, y, 1, 1);
    return ink;
}

QStringList recognisedWords(const QImage& mask) {
    const QRect ink = inkBounds(mask);
    if (ink.isEmpty()) return {};
    QImage framed(ink.size() + QSize(40, 40), QImage::Format_Grayscale8);
    framed.fill(Qt::white);
    QPainter(&framed).drawImage(QPoint(20, 20), mask, ink);
    QFuture<TextRecognizer::Result> reading = TextRecognizer::recognize(framed);
    // A timeout gives the same empty list as a mask without ink.
    if (!QTest::qWaitFor([&] { return reading.isFinished(); }, 120000)) return {};
    QStringList words;
    static const QRegularExpression apart("[^a-z0-9]+");
    for (const QString& word : reading.result().text.value_or(QString()).toLower().split(apart, Qt::SkipEmptyParts))
        words << word;
    return words;
}

}  // namespace pelvane::test
