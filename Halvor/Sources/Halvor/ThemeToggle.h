#pragma once

#include <QAbstractButton>

class QVariantAnimation;

namespace halvor {

// The kit's switch: a 40 x 24 capsule with a 20-point knob that slides in 0.15 s (jumps under reduced
// motion). Its accessible description reads "on" or "off"; a settings row's title names it.
class ThemeToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit ThemeToggle(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {40, 24}; }
    // 1 when enabled, 0.45 when disabled.
    qreal lookOpacity() const { return isEnabled() ? 1.0 : 0.45; }
    // The knob's travel, 0 at the off end and 1 at the on end.
    qreal knobPosition() const { return position_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    void stateChanged(bool on);

    qreal position_ = 0;
    QVariantAnimation* animation_;
};

}  // namespace halvor
