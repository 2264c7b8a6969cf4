/*
 * Provides a row of round colour swatches, with an optional special swatch in front and a well for
 * custom colours behind, all editing one string setting. The string is either a hex colour or the
 * word for glass or automatic. A click only writes to the binding; the selection rings and the
 * well's colour change when the owner calls refresh(), which reads the value back. The row and its
 * well hold the same binding, so a colour picked in the shared panel lands in the same setting as
 * a preset.
 */
#include "UI/Settings/ColorSwatchRow.h"

#include "Halvor/SymbolIcon.h"
#include "Halvor/Theme.h"
#include "Models/Color.h"
#include "Widgets/ColorPanel.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace pelvane {

namespace Theme = halvor::Theme;

namespace {
constexpr qreal swatchSize = 15;
// These words are stored in the setting in place of a hex colour. The Appearance page compares the
// toolbar background with "glass", so the spelling has to match there.
constexpr const char* glassWord = "glass";
constexpr const char* autoWord = "auto";
}  // namespace

const QStringList ColorSwatchRow::windowBackgrounds = {"#FFFFFF", "#E9E9EE", "#1D1D1F", "#5B6CFF",
                                                       "#AF52DE", "#FF6B9A", "#FF9F0A", "#34C759"};
const QStringList ColorSwatchRow::drawingColors = {"#FF3B30", "#FF9500", "#FFCC00", "#34C759",
                                                   "#007AFF", "#AF52DE", "#1F1F1F", "#FFFFFF"};

Swatch::Swatch(Fill fill, QColor color, QWidget* parent) : QAbstractButton(parent), fill_(fill), color_(color) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

// Does nothing when the state is unchanged, so a refresh of the row repaints only the swatches
// whose ring appears or goes.
void Swatch::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

// Compares squared distances, with a radius of 15 / 2 + 4 = 11.5 and so a limit of 132.25. A point
// 8 right and 8 down of the centre gives 128 and hits; 9 and 9 gives 162 and misses.
bool Swatch::hitButton(const QPoint& pos) const {
    // The circle grown by 4 points on every side.
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    const qreal r = swatchSize / 2 + 4;
    return d.x() * d.x() + d.y() * d.y() <= r * r;
}

void Swatch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const QRectF circle(c.x() - swatchSize / 2, c.y() - swatchSize / 2, swatchSize, swatchSize);
    QPainterPath path;
    path.addEllipse(circle);
    switch (fill_) {
    case Fill::color: p.fillPath(path, color_); break;
    case Fill::glass: {
        // Translucent material: a frosted light fill over what lies behind.
        const bool dark = halvor::Appearance::shared().isDark();
        p.fillPath(path, dark ? QColor(80, 80, 86, 150) : QColor(246, 246, 248, 190));
        break;
    }
    // Left half black, right half white. The stops at the middle lie a hair apart because
    // QGradient keeps one colour per position: a second stop at exactly 0.5 would replace the
    // first and blur the edge into a fade.
    case Fill::automatic: {
        QLinearGradient g(circle.topLeft(), circle.topRight());
        g.setColorAt(0, Qt::black);
        g.setColorAt(0.5, Qt::black);
        g.setColorAt(0.5 + 1e-6, Qt::white);
        g.setColorAt(1, Qt::white);
        p.fillPath(path, g);
        break;
    }
    }
    // A faint outline keeps a swatch visible on a background of its own colour. The inset of 0.25,
    // half the pen's width, keeps the stroke inside the circle.
    QColor ring = Theme::color(Theme::Token::ink);
    ring.setAlphaF(0.25);
    p.setPen(QPen(ring, 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle.adjusted(0.25, 0.25, -0.25, -0.25));
    // The selection ring runs 2 points outside the circle with a 2-point pen, so it covers the
    // band from 1 to 3 points out and leaves a 1-point gap around the colour.
    if (selected_) {
        p.setPen(QPen(Theme::accent(), 2));
        p.drawEllipse(circle.adjusted(-3 + 1, -3 + 1, 3 - 1, 3 - 1));
    }
}

ColorWell::ColorWell(Binding<QString> hex, QWidget* parent) : QAbstractButton(parent), hex_(std::move(hex)) {
    setFixedSize(sizeHint());
    setAccessibleName("Custom colour");
    setCursor(Qt::PointingHandCursor);
    refresh();
    connect(this, &QAbstractButton::clicked, this, &ColorWell::openPanel);
}

// A value that does not parse as hex shows as black. Colours are compared by their hex form, so a
// difference too small for hex causes no repaint.
void ColorWell::refresh() {
    const auto wanted = Rgb::fromHex(hex_.get());
    const QColor color = wanted ? wanted->toQColor() : QColor(Qt::black);
    if (Rgb::fromQColor(color_).hexString().compare(Rgb::fromQColor(color).hexString(), Qt::CaseInsensitive) == 0)
        return;
    color_ = color;
    update();
}

// The panel is shared and may call back after this well is gone, hence the guarded pointer. The
// choice goes to the binding alone; color_ follows with the next refresh().
void ColorWell::openPanel() {
    QPointer<ColorWell> self(this);
    ColorPanel::shared().open(this, color_, QRect(mapToGlobal(QPoint(0, 0)), size()), [self](const QColor& chosen) {
        if (!self) return;
        self->hex_.set(Rgb::fromQColor(chosen).hexString());
    });
}

void ColorWell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.fillPath(Theme::rounded(box, 5), Theme::color(Theme::Token::control));
    // The colour area is inset 3 points at the left, top and bottom, and is 6 points wider than it
    // is high: a box 21 high gives an area of 21 by 15. The space to its right holds the chevron.
    const QRectF swatch(box.x() + 3, box.y() + 3, box.height() - 6 + 6, box.height() - 6);
    p.fillPath(Theme::rounded(swatch, 3), color_);
    QColor ring = Theme::color(Theme::Token::ink);
    ring.setAlphaF(0.25);
    p.setPen(QPen(ring, 0.5));
    p.drawPath(Theme::rounded(swatch, 3));
    p.drawPath(Theme::rounded(box, 5));
    const qreal chevron = 8;
    const QImage glyph = halvor::SymbolIcon::image("chevron.down", chevron, Theme::color(Theme::Token::inkSecondary),
                                                   devicePixelRatioF());
    p.drawImage(QRectF(box.right() - chevron - 4, box.center().y() - chevron / 2, chevron, chevron), glyph);
}

ColorSwatchRow::ColorSwatchRow(Binding<QString> hex, std::optional<Extra> extra, QStringList presets,
                               QWidget* parent)
    : QWidget(parent), hex_(std::move(hex)), extra_(extra), presets_(std::move(presets)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // Each swatch is its circle and 3.5 points either side: 7 points between neighbouring circles.
    row->setSpacing(0);
    // Without an extra, extraTile_ is left unset and the row starts with the presets.
    if (extra_) {
        const bool glass = *extra_ == Extra::glass;
        extraTile_ = new Swatch(glass ? Swatch::Fill::glass : Swatch::Fill::automatic, {}, this);
        extraTile_->setToolTip(glass ? "Glass, like menus" : "Automatic: dark or light with the appearance");
        extraTile_->setAccessibleName(glass ? "Glass" : "Automatic");
        const QString word = glass ? glassWord : autoWord;
        connect(extraTile_, &QAbstractButton::clicked, this, [this, word] { hex_.set(word); });
        row->addWidget(extraTile_);
        row->addSpacing(4);
        auto* divider = new QWidget(this);
        divider->setObjectName("swatchDivider");
        divider->setFixedSize(1, 14);
        Theme::follow(divider, [divider] {
            QPalette palette = divider->palette();
            palette.setColor(QPalette::Window, Theme::color(Theme::Token::hairline));
            divider->setPalette(palette);
        });
        // A plain QWidget paints its Window colour only with this set; without it the divider
        // would not show.
        divider->setAutoFillBackground(true);
        row->addWidget(divider);
        row->addSpacing(4);
    }
    // Swatches are added in the order of presets_, and refresh() relies on the same index in both
    // lists. A preset that does not parse gets a transparent swatch.
    for (const QString& preset : presets_) {
        const auto rgb = Rgb::fromHex(preset);
        auto* swatch = new Swatch(Swatch::Fill::color, rgb ? rgb->toQColor() : QColor(Qt::transparent), this);
        swatch->setToolTip(preset);
        swatch->setAccessibleName(preset);
        connect(swatch, &QAbstractButton::clicked, this, [this, preset] { hex_.set(preset); });
        row->addWidget(swatch);
        presetSwatches_.push_back(swatch);
    }
    // These 8 points add to the last swatch's own 3.5, so the well stands 11.5 points from the
    // last circle.
    row->addSpacing(4 + 7 - 3);
    well_ = new ColorWell(hex_, this);
    row->addWidget(well_);
    refresh();
}

// The special word must match exactly, while hex colours match in either case, so "#ff3b30" still
// selects the "#FF3B30" preset. A custom colour outside the presets leaves every swatch
// unselected.
void ColorSwatchRow::refresh() {
    const QString value = hex_.get();
    if (extraTile_) extraTile_->setSelected(value == (*extra_ == Extra::glass ? glassWord : autoWord));
    for (size_t i = 0; i < presetSwatches_.size(); ++i)
        presetSwatches_[i]->setSelected(value.compare(presets_[qsizetype(i)], Qt::CaseInsensitive) == 0);
    well_->refresh();
    well_->setToolTip("Custom: " + value.toUpper());
}

}  // namespace pelvane
