/*
 * Paints a sliding switch whose knob position is kept apart from the checked state. A click and a
 * setChecked() call both end in stateChanged(), which updates the accessible description and
 * either jumps or animates position_ to its new end. Each animation step stores the position and
 * asks for a repaint.
 */
#include "Halvor/ThemeToggle.h"

#include "Halvor/Theme.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace halvor {

ThemeToggle::ThemeToggle(QWidget* parent) : QAbstractButton(parent), animation_(new QVariantAnimation(this)) {
    setCheckable(true);
    setFixedSize(40, 24);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    animation_->setDuration(150);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        position_ = v.toReal();
        update();
    });
    // No state change has run yet, so the description for the initial unchecked state is set by
    // hand.
    setAccessibleDescription("off");
    Theme::follow(this, [] {});
}

void ThemeToggle::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) update();
}

// Both paths run with signals blocked too, so a value shown from the model moves the knob.
void ThemeToggle::checkStateSet() { stateChanged(isChecked()); }

void ThemeToggle::nextCheckState() {
    // The base class flips the state first, so isChecked() below already gives the new value.
    QAbstractButton::nextCheckState();
    stateChanged(isChecked());
}

void ThemeToggle::stateChanged(bool on) {
    setAccessibleDescription(on ? "on" : "off");
    const qreal target = on ? 1.0 : 0.0;
    animation_->stop();
    // A hidden switch jumps too, so it appears with its knob in place instead of sliding when
    // first shown.
    if (Appearance::shared().reduceMotion() || !isVisible()) {
        position_ = target;
        update();
        return;
    }
    // Starts from where the knob is now, so a switch reversed at 0.4 slides back from 0.4 without
    // a jump.
    animation_->setStartValue(position_);
    animation_->setEndValue(target);
    animation_->start();
}

void ThemeToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Theme::paintLayer(painter, size(), lookOpacity(), [this](QPainter& p) {
        const QRectF track(0, 0, 40, 24);
        p.fillPath(Theme::rounded(track, 12), isChecked() ? Theme::accent() : Theme::color(Theme::Token::toggleOff));
        // The knob's left edge runs from 2 to 18, so its right edge stops at 38 and keeps the same
        // 2-point margin.
        const QRectF knob(2 + position_ * 16, 2, 20, 20);
        QPainterPath circle;
        circle.addEllipse(knob.translated(0, 1));
        p.fillPath(circle, QColor(0, 0, 0, 40));
        // Without this the white fill below would cover the shadow's ellipse as well.
        circle.clear();
        circle.addEllipse(knob);
        p.fillPath(circle, Qt::white);
    });
}

}  // namespace halvor
