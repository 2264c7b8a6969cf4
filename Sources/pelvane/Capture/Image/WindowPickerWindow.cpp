/*
 * Paints the picker's state over one screen and passes the user's input back to it. Mouse
 * positions are converted to global points before they reach the picker, and the hovered frame
 * comes back the other way, into this panel's coordinates, when painting. The panel holds no pick
 * state of its own, so several panels stay consistent by reading the same picker. A click on a
 * target or a cancel key calls finish(), which closes this very panel; handlers therefore do
 * nothing more with the pick afterwards.
 */
#include "Capture/Image/WindowPickerWindow.h"

#include "Capture/Image/WindowPicker.h"
#include "Platform/KeyTable.h"
#include "Platform/ScreenSpace.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace pelvane {

WindowPickerWindow::WindowPickerWindow(QScreen* screen, WindowPicker* picker, QImage backdrop)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
      picker_(picker),
      screen_(screen),
      backdrop_(std::move(backdrop)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    // The two attributes match what paintEvent() does: a see-through panel needs an alpha channel,
    // while one with a backdrop covers its whole area and needs no background erased first.
    if (isTranslucent()) setAttribute(Qt::WA_TranslucentBackground);
    else setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt reports moves only while a button is held, and hovering would not
    // update the highlight.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setWindowTitle(QStringLiteral("Window picker"));
    if (screen) setGeometry(screen->geometry());
}

QFont WindowPickerWindow::pillFont() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

QRect WindowPickerWindow::pillRect(const QString& text, double centerX, double bottom) const {
    const QFontMetrics metrics(pillFont());
    const int width = metrics.horizontalAdvance(text) + 24;
    const int height = metrics.height() + 12;
    // The left margin is applied first and the right one last, so the right one wins when the text
    // is too wide for both. In a panel 1920 wide, a 200-wide pill centred on 50 goes from -50 to
    // 8, and one centred on 1900 goes from 1800 to 1712.
    double x = std::max(8.0, centerX - width / 2.0);
    x = std::min(x, double(this->width()) - width - 8);
    return QRect(int(std::lround(x)), int(std::lround(bottom)) - height, width, height);
}

void WindowPickerWindow::drawPill(QPainter& painter, const QString& text, double centerX, double bottom) const {
    const QRect pill = pillRect(text, centerX, bottom);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(std::lround(0.65 * 255))));
    painter.drawRoundedRect(QRectF(pill), pill.height() / 2.0, pill.height() / 2.0);
    painter.setPen(Qt::white);
    painter.setFont(pillFont());
    painter.drawText(pill.adjusted(12, 6, -12, -6), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

void WindowPickerWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isTranslucent()) {
        // Source mode replaces the old pixels with transparent ones. With the default mode,
        // painting transparent changes nothing and the veil would grow darker with each repaint.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        painter.drawImage(rect(), backdrop_);
    }
    if (!picker_) return;

    const std::optional<WindowPicker::Target>& hovered = picker_->hovered();
    QRectF local;
    if (hovered) local = ScreenSpace::current().toQt(hovered->frame).translated(-QPointF(geometry().topLeft()));

    QPainterPath veil;
    // With the odd-even rule the inner rectangle counts as outside, which leaves a hole over the
    // hovered window. A frame on another screen falls outside this panel and is clipped, so the
    // veil stays whole here.
    veil.setFillRule(Qt::OddEvenFill);
    veil.addRect(QRectF(rect()));
    if (hovered) veil.addRoundedRect(local, 10, 10);
    painter.fillPath(veil, QColor(0, 0, 0, int(std::lround(0.25 * 255))));

    if (hovered) {
        QPen outline(palette().color(QPalette::Highlight), 3);
        painter.setPen(outline);
        painter.setBrush(Qt::NoBrush);
        // The pen is 3 wide and centred on the path, so moving the path out by 1.5 puts the
        // outline's inner edge on the window's edge and covers none of the window.
        painter.drawRoundedRect(local.adjusted(-1.5, -1.5, 1.5, 1.5), 11, 11);
        // One label, on the screen that holds the window: elsewhere the pill would sit at that panel's edge.
        if (screen_ && ScreenSpace::screenFor(hovered->frame) == screen_) {
            const QString label = hovered->appName + QStringLiteral(" · ") +
                                  QString::number(int(hovered->frame.width())) + QStringLiteral(" × ") +
                                  QString::number(int(hovered->frame.height()));
            // 12 points above the window's bottom edge, never closer than 8 to the panel's bottom.
            const double bottom = std::min(double(height()) - 8, local.bottom() - 12);
            drawPill(painter, label, local.center().x(), bottom);
        }
    }
    if (screen_ && picker_->pointerScreen() == screen_) drawPill(painter, picker_->hintText(), width() / 2.0, 80);
}

void WindowPickerWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!picker_) return;
    picker_->makeKey(this);
    picker_->update(ScreenSpace::current().fromQt(event->globalPosition()));
}

// The hover is recomputed at the press position, since a press can arrive without a move before
// it. A press over no target leaves the pick running.
void WindowPickerWindow::mousePressEvent(QMouseEvent* event) {
    // Only the primary button picks; the others do nothing.
    if (!picker_ || event->button() != Qt::LeftButton) return;
    picker_->update(ScreenSpace::current().fromQt(event->globalPosition()));
    if (const std::optional<WindowPicker::Target> target = picker_->hovered())
        picker_->finish(target, KeyTable::flagsFromQt(event->modifiers()));
}

// Control with the period key cancels as Escape does; other keys go on to QWidget.
void WindowPickerWindow::keyPressEvent(QKeyEvent* event) {
    const bool cancel = event->key() == Qt::Key_Escape ||
                        (event->key() == Qt::Key_Period && (event->modifiers() & Qt::ControlModifier));
    if (cancel && picker_) {
        picker_->finish(std::nullopt, 0);
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace pelvane
