/*
 * Paints two square widgets, a symbol on a coloured tile and the application's icon. Both round a
 * fractional size up to get the widget's fixed size, then centre the exact size inside it when
 * painting.
 */
#include "Halvor/IconTile.h"

#include "Halvor/SymbolIcon.h"
#include "Halvor/Theme.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace halvor {

IconTile::IconTile(QString symbol, QColor color, qreal size, qreal symbolSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(std::move(color)), size_(size), symbolSize_(symbolSize) {
    // Widget sizes are whole numbers: a size of 27.5 gives a 28 by 28 widget, with the tile 0.25
    // in from each edge.
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF tile((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    // The corner grows with the tile, so its shape is the same at each size: 28 gives a radius of
    // 8.12.
    const qreal radius = size_ * 0.29;
    // Just a touch lighter at the top, like a system gradient of the colour.
    QLinearGradient gradient(tile.topLeft(), tile.bottomLeft());
    gradient.setColorAt(0, color_.lighter(112));
    gradient.setColorAt(1, color_);
    // The faint dark copy, shifted down by half a point, has to go in first so that the tile
    // covers most of it.
    p.fillPath(Theme::rounded(tile.translated(0, 0.5), radius), QColor(0, 0, 0, 26));
    p.fillPath(Theme::rounded(tile, radius), gradient);
    const qreal dpr = devicePixelRatioF();
    // A 13-point symbol on a 28-point tile starts 7.5 in from the tile's left and top.
    const QPointF at(tile.center().x() - symbolSize_ / 2, tile.center().y() - symbolSize_ / 2);
    p.drawImage(at + QPointF(0, 0.5), SymbolIcon::image(symbol_, symbolSize_, QColor(0, 0, 0, 31), dpr));
    p.drawImage(at, SymbolIcon::image(symbol_, symbolSize_, Qt::white, dpr));
}

AppIconImage::AppIconImage(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
}

void AppIconImage::paintEvent(QPaintEvent*) {
    const QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    const int px = int(std::ceil(size_ * devicePixelRatioF()));
    p.drawPixmap(target, icon.pixmap(px, px), QRectF(0, 0, px, px));
}

}  // namespace halvor
