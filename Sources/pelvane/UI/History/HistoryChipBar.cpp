/*
 * Paints the filter chips with a pill behind the current one and reports a click through onChoose.
 * The size hint, painting, hit test and the pill's target all take their geometry from chipRect,
 * so they stay aligned. A click does not move the pill by itself: the listener has to call
 * setCurrent, which either places it directly or starts the glide.
 */
#include "UI/History/HistoryChipBar.h"

#include "Halvor/Theme.h"
#include "UI/History/Spring.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace pelvane {

namespace {

constexpr qreal outer = 2, chipHeight = 24, chipPadding = 12;

QFont chipFont(bool current) { return halvor::Theme::font(12, current ? QFont::DemiBold : QFont::Medium); }

QColor primary(const QWidget*, qreal alpha) {
    QColor c = halvor::Theme::color(halvor::Theme::Token::ink);
    c.setAlphaF(alpha);
    return c;
}

}  // namespace

HistoryChipBar::HistoryChipBar(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pill_ = chipRect(current_);
    const Spring spring = Spring::fromResponse(0.22, 0.85);
    glide_.setStartValue(0.0);
    glide_.setEndValue(1.0);
    glide_.setDuration(int(spring.settlingDuration() * 1000));
    // The animation just runs from 0 to 1 as a clock, and the spring turns elapsed seconds into
    // progress: at 0.5 of 400 ms it is asked for 0.2 s. Position and width are blended separately,
    // because chips differ in width.
    connect(&glide_, &QVariantAnimation::valueChanged, this, [this, spring](const QVariant& value) {
        const double s = spring.value(value.toDouble() * glide_.duration() / 1000.0);
        const QRectF to = chipRect(current_);
        pill_ = QRectF(pillFrom_.x() + (to.x() - pillFrom_.x()) * s, to.y(),
                       pillFrom_.width() + (to.width() - pillFrom_.width()) * s, to.height());
        update();
    });
    connect(&glide_, &QVariantAnimation::finished, this, [this] {
        // The spring may end a fraction away from its target, so the pill is set exactly on the
        // chip.
        pill_ = chipRect(current_);
        update();
    });
}

// Adds up the widths of the chips before the wanted one. Each is rounded up, so a label 40.3 wide
// takes 65 with its padding. A filter not in the list gives an empty rectangle.
QRectF HistoryChipBar::chipRect(HistoryFilter filter) const {
    qreal x = outer;
    for (HistoryFilter f : HistoryRailModel::filters) {
        // The chip keeps its semibold width whether chosen or not, so the bar never shifts.
        const qreal width = QFontMetricsF(chipFont(true)).horizontalAdvance(HistoryRailModel::label(f)) + 2 * chipPadding;
        if (f == filter) return QRectF(x, outer, std::ceil(width), chipHeight);
        x += std::ceil(width);
    }
    return {};
}

QSize HistoryChipBar::sizeHint() const {
    // Takes the right edge of the text chip as the end of the row, so that filter has to stay last
    // in HistoryRailModel::filters.
    return QSize(int(std::ceil(chipRect(HistoryFilter::text).right() + outer)), int(chipHeight + 2 * outer));
}

void HistoryChipBar::setCurrent(HistoryFilter filter, bool animated) {
    current_ = filter;
    glide_.stop();
    if (animated) {
        // Starts from where the pill stands now, so a choice made in mid-glide carries on without
        // a jump.
        pillFrom_ = pill_;
        glide_.start();
    } else {
        pill_ = chipRect(filter);
    }
    update();
}

void HistoryChipBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bar(0, 0, sizeHint().width(), sizeHint().height());
    p.setPen(Qt::NoPen);
    p.setBrush(primary(this, 0.05));
    p.drawRoundedRect(bar, bar.height() / 2, bar.height() / 2);
    p.setBrush(primary(this, 0.12));
    p.drawRoundedRect(pill_, pill_.height() / 2, pill_.height() / 2);
    for (HistoryFilter f : HistoryRailModel::filters) {
        const bool current = f == current_;
        p.setFont(chipFont(current));
        p.setPen(current ? primary(this, 1) : halvor::Theme::color(halvor::Theme::Token::inkSecondary));
        p.drawText(chipRect(f), Qt::AlignCenter, HistoryRailModel::label(f));
    }
}

void HistoryChipBar::mousePressEvent(QMouseEvent* event) {
    for (HistoryFilter f : HistoryRailModel::filters) {
        QPainterPath capsule;
        const QRectF r = chipRect(f);
        capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
        // Tested against the rounded shape, so a press in the corners between two capsules chooses
        // nothing.
        if (capsule.contains(event->position())) {
            if (onChoose) onChoose(f);
            return;
        }
    }
}

}  // namespace pelvane
