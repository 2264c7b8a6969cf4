#include "Capture/Image/SelectorView.h"

#include "Capture/Image/OverlayGeometry.h"
#include "Capture/Image/SelectionCanvas.h"
#include "Capture/Shared/ImageBuffer.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

QFont hintFont() {
    QFont font;
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    return font;
}

QFont chipFont() {
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    font.setStyleHint(QFont::Monospace);
    return font;
}

// The snapshot under the veil colour (alpha included), opaque, in one pass over bands of rows on a few
// threads: at 4K the pass is a large part of showing the overlay.
QImage veiled(const QImage& image, const QColor& veil) {
    if (image.isNull()) return {};
    const QImage source = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32_Premultiplied
                              ? image
                              : image.convertToFormat(QImage::Format_RGB32);
    QImage out = largeImage(source.size(), QImage::Format_RGB32);
    if (out.isNull()) return {};
    const uint alpha = static_cast<uint>(veil.alpha()), keep = 255 - alpha;
    const QRgb cover = qPremultiply(veil.rgba()) | 0xff000000u;
    const auto band = [&](int from, int to) {
        for (int y = from; y < to; ++y) {
            const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < source.width(); ++x) {
                // Each colour channel times keep / 255, two channels per multiply.
                uint p = in[x];
                uint rb = (p & 0xff00ffu) * keep;
                rb = ((rb + ((rb >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
                uint g = ((p >> 8) & 0xffu) * keep;
                g = ((g + (g >> 8) + 0x80u) >> 8) & 0xffu;
                line[x] = ((rb | (g << 8)) + (cover & 0x00ffffffu)) | 0xff000000u;
            }
        }
    };
    inParallel(out.height(), 512, band);
    return out;
}

}  // namespace

SelectorView::SelectorView(QScreen* screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint),
      screen_(screen), space_(ScreenSpace::current()) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setScreen(screen);
    place();
}

bool SelectorView::fits(const QScreen* screen) const {
    return screen && screen == screen_ && QRectF(screen->geometry()) == qtGeometry_ && screen->devicePixelRatio() == dpr_;
}

void SelectorView::place() {
    space_ = ScreenSpace::current();
    screenFrame_ = space_.display(screen_).frame;
    qtGeometry_ = screen_->geometry();
    setGeometry(screen_->geometry());
    if (dpr_ != screen_->devicePixelRatio()) {
        dpr_ = screen_->devicePixelRatio();
        setCursor(crosshair(dpr_));
    }
}

void SelectorView::load(ScreenSnapshot snapshot, SelectionCanvas& canvas, CaptureIntent intent, Look look) {
    place();
    canvas_ = &canvas;
    snapshot_ = std::move(snapshot);
    look_ = std::move(look);
    hintText_ = OverlayGeometry::hintText(intent);
    selection_.reset();
    sizeText_.clear();
    sizeChip_.reset();
    dragging_ = false;
    painted_ = false;

    // The snapshot's pixels map one to one onto the screen's; the dimmed copy is made once, and the
    // selection shows the snapshot itself.
    dimmed_ = veiled(snapshot_.image, look_.veil);
    dimmed_.setDevicePixelRatio(snapshot_.scale > 0 ? snapshot_.scale : 1);

    const QFontMetricsF metrics(hintFont());
    const QRectF textBox = metrics.boundingRect(hintText_);
    hintFrame_ = OverlayGeometry::hintFrame(screenFrame_, Size{textBox.width(), metrics.height()});
}

void SelectorView::unload() {
    hide();
    canvas_ = nullptr;
    snapshot_ = {};
    dimmed_ = {};
    dragging_ = false;
}

void SelectorView::renderSelection(const Rect& rect) {
    selection_ = rect;
    update();
}

void SelectorView::renderSizeReadout(const QString& text, const Rect& rect, const Rect& limit) {
    const QFontMetricsF metrics(chipFont());
    const Size chip{std::ceil(metrics.horizontalAdvance(text)) + 16, std::ceil(metrics.height()) + 8};
    sizeText_ = text;
    sizeChip_ = OverlayGeometry::sizeChipFrame(rect, chip, limit);
    update();
}

QCursor SelectorView::crosshair(double devicePixelRatio) {
    const double dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
    QPixmap pixmap(QSize(std::lround(24 * dpr), std::lround(24 * dpr)));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(0, 12), QPointF(24, 12));
    painter.drawLine(QPointF(12, 0), QPointF(12, 24));
    painter.setPen(QPen(Qt::white, 1, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(0, 12), QPointF(24, 12));
    painter.drawLine(QPointF(12, 0), QPointF(12, 24));
    painter.end();
    return QCursor(pixmap, 12, 12);
}

QRectF SelectorView::local(const Rect& rect) const {
    return space_.toQt(rect).translated(-qtGeometry_.topLeft());
}

Point SelectorView::global(const QMouseEvent* event) const { return space_.fromQt(event->globalPosition()); }

void SelectorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), dimmed_);
    if (selection_) {
        const QRectF hole = local(*selection_);
        const double scale = snapshot_.scale > 0 ? snapshot_.scale : 1;
        const QRectF source(hole.x() * scale, hole.y() * scale, hole.width() * scale, hole.height() * scale);
        painter.drawImage(hole, snapshot_.image, source);
        painter.setPen(QPen(look_.accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(hole);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF pill = local(hintFrame_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 153));
    painter.drawRoundedRect(pill, 8, 8);
    painter.setPen(Qt::white);
    painter.setFont(hintFont());
    painter.drawText(pill, Qt::AlignCenter, hintText_);
    if (sizeChip_) {
        const QRectF chip = local(*sizeChip_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 178));
        painter.drawRoundedRect(chip, 4, 4);
        painter.setPen(Qt::white);
        painter.setFont(chipFont());
        painter.drawText(chip, Qt::AlignCenter, sizeText_);
    }
    painter.end();
    if (!painted_) {
        painted_ = true;
        emit firstPaint();
    }
}

void SelectorView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !canvas_) return;
    dragging_ = true;
    canvas_->mouseDown(global(event));
}

void SelectorView::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && canvas_) canvas_->mouseDragged(global(event));
}

void SelectorView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) return;
    dragging_ = false;
    if (canvas_) canvas_->mouseUp(global(event));
}

void SelectorView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (canvas_) canvas_->escapeStep();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace pelvane
