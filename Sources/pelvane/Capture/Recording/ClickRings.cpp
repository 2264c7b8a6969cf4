/*
 * Shows a short-lived ring window for each mouse press inside an area. start() creates the click
 * monitor, whose signal leads to click() with the cursor's current position, and stop() destroys
 * it. Rings are not owned by ClickRings: each one animates, closes and deletes itself, so those
 * already showing outlive stop() and even the object that made them. The count of living rings is
 * shared by all instances.
 */
#include "Capture/Recording/ClickRings.h"

#include "Capture/Recording/RecordingChrome.h"
#include "Platform/GlobalClicks.h"
#include "Platform/ScreenSpace.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <cmath>

namespace pelvane {

namespace {

// Raised in Ring's constructor and lowered in its destructor, so it follows object lifetime, not
// visibility.
int shown = 0;

// One ring: it grows from 0.35 to full size while it fades, in 0.4 s, and closes itself after 0.45 s.
class Ring : public QWidget {
public:
    Ring() {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                       Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QStringLiteral("Click"));
        translucent_ = RecordingChrome::translucent();
        if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(56, 56);
        ++shown;
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setDuration(400);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            // The value is already eased, so most of the growth comes early: halfway through the
            // time progress is 0.875, which gives a scale of about 0.92 and an opacity of 0.125.
            progress_ = v.toDouble();
            reshape();
            update();
        });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
        QTimer::singleShot(450, this, &QWidget::close);
        // Sets the mask for progress 0 before the window is first shown; otherwise it could appear
        // as a full square.
        reshape();
    }
    ~Ring() override { --shown; }

private:
    double scale() const { return 0.35 + 0.65 * progress_; }
    // Centred in the 56-point window, the diameter runs from 17.5 to 50. At full size the 3-wide
    // pen reaches 26.5 from the centre, within the 28 available, so the stroke is not cut off.
    QRectF circle() const {
        const double d = 50 * scale();
        return QRectF(28 - d / 2, 28 - d / 2, d, d);
    }
    // Without a compositing manager the window is cut to the ring itself, drawn opaque.
    void reshape() {
        if (translucent_) return;
        // Both circles are moved by half the pen's width, so the mask keeps about the band that
        // the stroke covers.
        const QRect outer = circle().adjusted(-1.5, -1.5, 1.5, 1.5).toAlignedRect();
        const QRect inner = circle().adjusted(1.5, 1.5, -1.5, -1.5).toRect();
        setMask(QRegion(outer, QRegion::Ellipse).subtracted(QRegion(inner, QRegion::Ellipse)));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = QGuiApplication::palette().color(QPalette::Highlight);
        if (translucent_) {
            painter.setOpacity(1 - progress_);
            QColor fill = accent;
            fill.setAlphaF(0.18);
            painter.setBrush(fill);
        } else {
            painter.setBrush(Qt::NoBrush);
        }
        painter.setPen(QPen(accent, 3));
        painter.drawEllipse(circle());
    }

    double progress_ = 0;
    bool translucent_ = false;
};

}  // namespace

ClickRings::ClickRings(const Rect& area) : area_(area) {}

ClickRings::~ClickRings() { stop(); }

int ClickRings::ringsShown() { return shown; }

// Calling it again while watching changes nothing. If the monitor can't watch, it is dropped and
// isWatching() stays false, so a later call tries again.
void ClickRings::start() {
    if (monitor_) return;
    auto monitor = std::make_unique<GlobalClicks>();
    if (!monitor->isWatching()) return;
    // The monitor is also the connection's context object, so destroying it in stop() ends the
    // calls into this object.
    QObject::connect(monitor.get(), &GlobalClicks::pressed, monitor.get(), [this](int) {
        click(ScreenSpace::current().fromQt(QPointF(QCursor::pos())));
    });
    monitor_ = std::move(monitor);
}

void ClickRings::stop() { monitor_.reset(); }

void ClickRings::click(Point point) {
    if (!area_.contains(point)) return;
    auto* ring = new Ring;
    // The rectangle is built in y-up points around the click and then converted, so a press at
    // (500, 400) gives a window covering 472 to 528 by 372 to 428.
    ring->move(ScreenSpace::current().toQt(Rect(point.x - 28, point.y - 28, 56, 56)).toAlignedRect().topLeft());
    ring->show();
}

}  // namespace pelvane
