#include "Capture/Image/SelectorView.h"

#include "Capture/Image/OverlayGeometry.h"
#include "Capture/Image/SelectionCanvas.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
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

}  // namespace

SelectorView::SelectorView(QScreen* screen, ScreenSnapshot snapshot, SelectionCanvas& canvas, CaptureIntent intent,
                           Look look)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint),
      canvas_(&canvas), snapshot_(std::move(snapshot)), space_(ScreenSpace::current()),
      screenFrame_(space_.display(screen).frame), qtGeometry_(screen->geometry()), look_(std::move(look)),
      hintText_(OverlayGeometry::hintText(intent)) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setScreen(screen);
    setGeometry(screen->geometry());
    setCursor(crosshair(screen->devicePixelRatio()));

    // The snapshot's pixels map one to one onto the screen's; the dimmed copy is made once, and the
    // selection shows the snapshot itself.
    dimmed_ = QPixmap::fromImage(snapshot_.image);
    dimmed_.setDevicePixelRatio(snapshot_.scale > 0 ? snapshot_.scale : 1);
    {
        QPainter painter(&dimmed_);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.fillRect(QRectF(QPointF(0, 0), dimmed_.deviceIndependentSize()), look_.veil);
    }

    const QFontMetricsF metrics(hintFont());
    const QRectF textBox = metrics.boundingRect(hintText_);
    hintFrame_ = OverlayGeometry::hintFrame(screenFrame_, Size{textBox.width(), metrics.height()});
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
    painter.drawPixmap(QPointF(0, 0), dimmed_);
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
