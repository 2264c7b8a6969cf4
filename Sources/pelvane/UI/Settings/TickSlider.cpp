/*
 * Shows a stored number on a whole-number slider whose positions count steps above the lower
 * bound. The constructor builds the widgets, fills them through refresh() and connects
 * valueChanged last, so building writes nothing to the setting. A move writes lower_ + position *
 * step_ through the binding, then refresh() reads the value back for the handle and the text.
 */
#include "UI/Settings/TickSlider.h"

#include "Halvor/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace Theme = halvor::Theme;

namespace {

// The strip under the slider holding the "Default" caption.
class DefaultCaption : public QWidget {
public:
    DefaultCaption(qreal centre, QWidget* parent) : QWidget(parent), centre_(centre) { setFixedHeight(12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(Theme::font(9));
        QColor ink = Theme::color(Theme::Token::inkSecondary);
        ink.setAlphaF(ink.alphaF() * 0.7);
        p.setPen(ink);
        const QString text = "Default";
        const qreal w = p.fontMetrics().horizontalAdvance(text);
        p.drawText(QRectF(centre_ - w / 2, 0, w, 12), Qt::AlignCenter, text);
    }

private:
    qreal centre_;
};

}  // namespace

TickSlider::TickSlider(Binding<double> value, double lower, double upper, double step, double defaultValue,
                       std::function<QString(double)> formatter, qreal width, QWidget* parent)
    : QWidget(parent),
      value_(std::move(value)),
      lower_(lower),
      upper_(upper),
      step_(step),
      default_(defaultValue),
      formatter_(std::move(formatter)),
      width_(width) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setFixedWidth(qRound(width));
    // Positions count steps from the lower bound; a step of nothing (or less) leaves one position.
    const int steps = step > 0 && upper > lower ? int(std::floor((upper - lower) / step + 1e-9)) : 0;
    // The 1e-9 in the count saves a last step that rounding would drop: 0 to 0.3 by 0.1 divides to
    // just under 3, and floor alone would give 2.
    slider_->setRange(0, steps);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    column->addWidget(slider_);
    auto* caption = new DefaultCaption(defaultCaptionCentre(), this);
    caption->setFixedWidth(qRound(width));
    column->addWidget(caption);
    row->addLayout(column);
    label_ = new QLabel(this);
    QFont mono = Theme::font(12);
    mono.setStyleHint(QFont::Monospace);
    mono.setFamilies({"monospace"});
    label_->setFont(mono);
    label_->setFixedWidth(40);
    label_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label_->setContentsMargins(0, 2, 0, 0);
    Theme::setInk(label_, Theme::Token::inkSecondary);
    row->addWidget(label_, 0, Qt::AlignTop);
    refresh();
    connect(slider_, &QSlider::valueChanged, this, [this](int position) {
        value_.set(lower_ + position * step_);
        refresh();
    });
}

qreal TickSlider::defaultCaptionCentre() const {
    const double span = upper_ - lower_;
    const double fraction = span > 0 ? (default_ - lower_) / span : 0;
    // The handle's travel is taken to start 10 pixels in from either end. With width 200, bounds 0
    // to 10 and default 5, the centre is 10 + 180 * 0.5 = 100.
    return 10 + (width_ - 20) * fraction;
}

void TickSlider::refresh() {
    const double value = value_.get();
    int position = 0;
    if (step_ > 0 && std::isfinite(value)) {
        const double steps = std::round((value - lower_) / step_);
        // Clamped while still a double, since casting an out-of-range double to int is undefined.
        // With lower 0 and step 5, a stored 12 lands on position 2, while the label still formats
        // 12.
        position = int(std::clamp(steps, double(slider_->minimum()), double(slider_->maximum())));
    }
    {
        // Without the block, setValue would fire valueChanged and write the rounded position's
        // value over a stored one between steps.
        const QSignalBlocker block(slider_);
        slider_->setValue(position);
    }
    label_->setText(formatter_(value));
}

}  // namespace pelvane
