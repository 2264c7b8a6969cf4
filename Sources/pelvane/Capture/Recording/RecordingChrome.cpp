/*
 * Draws the windows shown while an area is recorded and works out where the control bar goes. Ring
 * and countdown disc let the mouse through and are handed out as plain widgets that delete
 * themselves on close; the bar is an object around a panel whose two buttons run the functions it
 * was given. All of them ask translucent() whether to paint with alpha or to paint opaquely inside
 * a window mask. Areas come in global points with y up, and qtRect turns them into Qt's
 * coordinates just before a window is placed.
 */
#include "Capture/Recording/RecordingChrome.h"

#include "Capture/Recording/RecordingSession.h"
#include "Platform/ScreenSpace.h"
#include "Platform/WindowList.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPalette>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

const QColor systemRed(255, 59, 48);

// A panel above everything that never activates; `input` false lets presses through.
void makePanel(QWidget* w, bool input) {
    // Bypassing the X11 window manager leaves stacking to the panels themselves, which is why the
    // code that shows or updates them calls raise().
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus;
    if (!input) flags |= Qt::WindowTransparentForInput;
    // Setting window flags hides a widget that is already visible, so makePanel is called from the
    // constructors, before show().
    w->setWindowFlags(flags);
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    // close() also deletes the panel, so whoever keeps a pointer past that needs a QPointer.
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setFocusPolicy(Qt::NoFocus);
    if (RecordingChrome::translucent()) w->setAttribute(Qt::WA_TranslucentBackground);
}

// Rounds outwards to whole pixels, so a fractional rectangle is never cut: 10.3 to 20.6 becomes 10
// to 21.
QRect qtRect(const Rect& r) { return ScreenSpace::current().toQt(r).toAlignedRect(); }

// The ring's window. dashes() gives both the painted shape and, without compositing, the window's
// mask, so the two always match.
class BorderView : public QWidget {
public:
    BorderView() { makePanel(this, false); }

    static QPainterPath dashes(const QSizeF& size) {
        QPainterPath outline;
        // Inset by 1.5 and stroked 2 wide, the line covers 0.5 to 2.5 points from the window's
        // edge, well within the 4-point band.
        outline.addRoundedRect(QRectF(QPointF(0, 0), size).adjusted(1.5, 1.5, -1.5, -1.5), 3, 3);
        QPainterPathStroker stroker;
        stroker.setWidth(2);
        stroker.setDashPattern(QVector<qreal>{3, 2});  // 6 points drawn, 4 left out, in line widths
        return stroker.createStroke(outline);
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        // The window covers only the band outside the area, so it never lies over recorded pixels; without
        // a compositing manager it is cut to the dashes themselves.
        const QRect all = rect();
        // The inset of 4 must equal the growth in makeBorder: a 648 × 368 window then keeps a hole
        // of 640 × 360 over the area.
        if (RecordingChrome::translucent()) setMask(QRegion(all).subtracted(QRegion(all.adjusted(4, 4, -4, -4))));
        else setMask(QRegion(dashes(size()).toFillPolygon().toPolygon()).subtracted(all.adjusted(4, 4, -4, -4)));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor red = systemRed;
        red.setAlphaF(0.9);
        painter.fillPath(dashes(size()), red);
    }
};

class CountdownView : public QWidget {
public:
    CountdownView() { makePanel(this, false); }
    int digit = 3;

protected:
    void resizeEvent(QResizeEvent*) override {
        // Without alpha the corners around the disc would show as an opaque square.
        if (!RecordingChrome::translucent()) setMask(QRegion(rect(), QRegion::Ellipse));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(RecordingChrome::translucent() ? QColor(0, 0, 0, int(std::lround(0.55 * 255))) : QColor(56, 56, 56));
        painter.drawEllipse(rect());
        QFont font = QGuiApplication::font();
        font.setPixelSize(64);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        // The box spans y 22 to 98, so its middle is 60, the centre of the 120-point disc that
        // makeCountdown sizes. Changing that size means changing this box.
        painter.drawText(QRect(0, 22, 120, 76), Qt::AlignCenter, QString::number(digit));
    }
};

class PulsingDot : public QWidget {
public:
    explicit PulsingDot(QWidget* parent) : QWidget(parent) {
        setFixedSize(10, 10);
        auto* pulse = new QVariantAnimation(this);
        pulse->setStartValue(1.0);
        // Opacity falls from 1 to 0.35 at 800 ms and is back at 1 at 1600 ms; equal start and end
        // values let the endless loop repeat without a jump.
        pulse->setKeyValueAt(0.5, 0.35);
        pulse->setEndValue(1.0);
        pulse->setDuration(1600);
        pulse->setEasingCurve(QEasingCurve::InOutSine);
        pulse->setLoopCount(-1);
        connect(pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            opacity_ = v.toDouble();
            update();
        });
        pulse->start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(opacity_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(systemRed);
        painter.drawEllipse(rect());
    }

private:
    double opacity_ = 1;
};

class BarBackground : public QWidget {
public:
    BarBackground() {
        makePanel(this, true);
        // The bar never becomes active, and Qt shows tool tips only in active windows unless told.
        setAttribute(Qt::WA_AlwaysShowToolTips);
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        if (!RecordingChrome::translucent()) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 22, 22);
            // A region has no partly covered pixels, so the rounded ends are cut hard here. The
            // radius of 22 is half the bar's height of 44, which makes them half circles.
            setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(RecordingChrome::translucent() ? QColor(28, 28, 30, 225) : QColor(40, 40, 42));
        painter.drawRoundedRect(QRectF(rect()), 22, 22);
    }
};

// Scales each channel by 1 - amount and drops any alpha: 0.25 takes a red of 255 to about 191, and
// 0 leaves an opaque colour as it is. The amount must lie between 0 and 1.
QColor blendTowardBlack(QColor c, double amount) {
    return QColor::fromRgbF(c.redF() * (1 - amount), c.greenF() * (1 - amount), c.blueF() * (1 - amount));
}

}  // namespace

bool RecordingChrome::translucent() {
    // Decided at the first call and kept for the life of the process, so a window's mask and its
    // painting always agree. That call needs the application object, because the platform name
    // comes from it.
    static const bool composited = QGuiApplication::platformName() == QLatin1String("xcb") && WindowList().hasCompositingManager();
    return composited;
}

QWidget* RecordingChrome::makeBorder(const Rect& rect) {
    auto* view = new BorderView;
    view->setWindowTitle(QStringLiteral("Recording border"));
    // An area at (100, 100) of 640 × 360 gives a window at (96, 96) of 648 × 368. The size is set
    // before show(), so the mask from resizeEvent is in place when the ring appears.
    view->setGeometry(qtRect(Rect(rect.minX() - 4, rect.minY() - 4, rect.width() + 8, rect.height() + 8)));
    view->show();
    return view;
}

QWidget* RecordingChrome::makeCountdown(const Rect& rect) {
    auto* view = new CountdownView;
    view->setWindowTitle(QStringLiteral("Countdown"));
    view->setGeometry(qtRect(Rect(rect.midX() - 60, rect.midY() - 60, 120, 120)));
    view->show();
    return view;
}

void RecordingChrome::setCountdownDigit(QWidget* countdown, int digit) {
    // A null pointer or another kind of widget fails the cast and is ignored, so a disc that has
    // already closed does no harm.
    if (auto* view = dynamic_cast<CountdownView*>(countdown)) {
        view->digit = digit;
        view->update();
        view->raise();
    }
}

BarButton::BarButton(Kind kind, std::function<void()> action, QWidget* parent)
    : QWidget(parent), kind_(kind), action_(std::move(action)) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(kind == Kind::stop ? QStringLiteral("Stop recording") : QStringLiteral("Cancel recording"));
    setToolTip(kind == Kind::stop ? QStringLiteral("Stop recording") : QStringLiteral("Cancel: discard the recording"));
    // kind_ is already set by the initialiser list, which sizeHint() depends on.
    setFixedSize(sizeHint());
}

QSize BarButton::sizeHint() const { return kind_ == Kind::stop ? QSize(70, 28) : QSize(26, 26); }

void BarButton::accessiblePress() {
    if (action_) action_();
}

void BarButton::enterEvent(QEnterEvent*) {
    hovering_ = true;
    update();
}

void BarButton::leaveEvent(QEvent*) {
    hovering_ = false;
    // pressed_ affects the painting alone; whether a click counts is decided by where the button
    // is released.
    pressed_ = false;
    update();
}

// Not passing the event on accepts it, so this button also receives the release when the pointer
// has moved off it.
void BarButton::mousePressEvent(QMouseEvent*) {
    pressed_ = true;
    update();
}

void BarButton::mouseReleaseEvent(QMouseEvent* event) {
    pressed_ = false;
    update();
    // Releasing outside gives the click up: x = 80 on the 70-wide Stop button does nothing. The
    // action runs last, after the button's own state is settled.
    if (rect().contains(event->position().toPoint()) && action_) action_();
}

void BarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    const QPointF centre = bounds.center();
    if (kind_ == Kind::stop) {
        painter.setPen(Qt::NoPen);
        // Pressed wins over hovering, as a press normally happens under the pointer.
        painter.setBrush(blendTowardBlack(systemRed, pressed_ ? 0.25 : hovering_ ? 0.1 : 0));
        painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(12, centre.y() - 4.5, 9, 9), 2, 2);
        QFont font = QGuiApplication::font();
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(28, 0, bounds.width() - 28, bounds.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("Stop"));
        return;
    }
    if (hovering_ || pressed_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, int(std::lround((pressed_ ? 0.18 : 0.10) * 255))));
        painter.drawEllipse(bounds);
    }
    QPen pen(QColor(235, 235, 245, 153), 1.8, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.drawLine(centre + QPointF(-4.5, 4.5), centre + QPointF(4.5, -4.5));
    painter.drawLine(centre + QPointF(-4.5, -4.5), centre + QPointF(4.5, 4.5));
}

// The panel owns the label and buttons, so time_, stop_ and cancel_ are valid just as long as it
// lives. The button actions capture this object, which must therefore stay at one address while
// the panel can take clicks.
RecordingControlBar::RecordingControlBar(std::function<void()> onStop, std::function<void()> onCancel)
    : onStop_(std::move(onStop)), onCancel_(std::move(onCancel)) {
    auto* panel = new BarBackground;
    panel->setWindowTitle(QStringLiteral("Recording"));
    panel->setFixedSize(int(width), int(height));
    panel_ = panel;
    auto* row = new QHBoxLayout(panel);
    // The right margin of 9 equals the gap above and below the 26-point Cancel button, (44 - 26) /
    // 2, so its circle sits evenly in the rounded end.
    row->setContentsMargins(16, 0, 9, 0);
    row->setSpacing(10);
    row->addWidget(new PulsingDot(panel), 0, Qt::AlignVCenter);
    time_ = new QLabel(QStringLiteral("0:00"), panel);
    QFont font = QGuiApplication::font();
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    font.setStyleHint(QFont::SansSerif);
    time_->setFont(font);
    QPalette palette = time_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    time_->setPalette(palette);
    row->addWidget(time_, 0, Qt::AlignVCenter);
    // The stretch takes up changes in the label's width, so Stop and Cancel stay put when 9:59
    // becomes 10:00.
    row->addStretch(1);
    stop_ = new BarButton(BarButton::Kind::stop, [this] { if (onStop_) onStop_(); }, panel);
    cancel_ = new BarButton(BarButton::Kind::cancel, [this] { if (onCancel_) onCancel_(); }, panel);
    row->addWidget(stop_, 0, Qt::AlignVCenter);
    row->addWidget(cancel_, 0, Qt::AlignVCenter);
}

RecordingControlBar::~RecordingControlBar() {
    // The panel may have been closed, and so deleted, before this. Otherwise deletion waits for
    // the event loop, and a repeated deleteLater() is harmless.
    if (panel_) {
        panel_->close();
        panel_->deleteLater();
    }
}

void RecordingControlBar::setSeconds(double seconds) { time_->setText(RecordingSession::elapsedText(seconds)); }

QString RecordingControlBar::timeText() const { return time_->text(); }

// The whole rectangle is converted, not just the point: with y up the origin is the bottom-left
// corner, while move() wants the top-left, which depends on the height.
void RecordingControlBar::place(Point origin) { panel_->move(qtRect(Rect(origin, Size{width, height})).topLeft()); }

void RecordingControlBar::show() {
    panel_->show();
    panel_->raise();
}

Point RecordingControlBar::origin(const Rect& area, const Rect& visible, const std::vector<Rect>& others, Size bar) {
    // The left margin, and the bottom one in clampY, is applied last and so wins when the frame is
    // too small for both.
    const auto clampX = [&](double x) { return std::max(std::min(x, visible.maxX() - bar.width - 8), visible.minX() + 8); };
    const auto clampY = [&](double y) { return std::max(std::min(y, visible.maxY() - bar.height - 8), visible.minY() + 8); };
    // In a frame of 1920 × 1080 at (0, 0), an area at (100, 200) of 640 × 360 gives 200 - 44 - 12
    // = 144, so the bar goes to (322, 144). With the area at y = 40 this would be -16, and the bar
    // goes above, at 412.
    const double below = area.minY() - bar.height - 12;
    if (below >= visible.minY() + 8) return Point{clampX(area.midX() - bar.width / 2), below};
    const double above = area.maxY() + 12;
    if (above + bar.height <= visible.maxY() - 8) return Point{clampX(area.midX() - bar.width / 2), above};
    // An area from x 100 to 740 over the full height of that frame puts the bar at (752, 518).
    const double right = area.maxX() + 12, left = area.minX() - 12 - bar.width;
    if (right + bar.width <= visible.maxX() - 8) return Point{right, clampY(area.midY() - bar.height / 2)};
    if (left >= visible.minX() + 8) return Point{left, clampY(area.midY() - bar.height / 2)};
    for (const Rect& other : others) {
        // The 16 is a margin of 8 on both sides, so a default bar needs a frame of at least 212 ×
        // 60.
        if (other.width() < bar.width + 16 || other.height() < bar.height + 16) continue;
        const Point there{other.midX() - bar.width / 2, other.maxY() - bar.height - 8};
        // Mirrored screens can share the same global points, so a bar on another screen could
        // still lie over the area.
        if (!Rect(there, bar).intersects(area)) return there;
    }
    // For an area filling the 1920 × 1080 frame this gives (862, 1028), inside the recording.
    return Point{clampX(area.midX() - bar.width / 2), std::min(above, visible.maxY() - bar.height - 8)};
}

}  // namespace pelvane
