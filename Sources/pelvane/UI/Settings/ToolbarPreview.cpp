/*
 * Paints a fixed-size sample toolbar from the current settings. The getters turn stored values
 * into drawable ones, with fallbacks for unreadable input, and paintEvent calls them afresh on
 * each paint, so no copy of a setting is kept. toolbarRect() sizes the bar from the same constants
 * and font that paintEvent steps through to place its five marks, so a change to the layout has to
 * be made in both.
 */
#include "UI/Settings/ToolbarPreview.h"

#include "Halvor/Theme.h"
#include "Models/AppSettings.h"
#include "Models/Color.h"
#include "Widgets/Lucide.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace Theme = halvor::Theme;

namespace {

constexpr qreal iconSize = 14;  // a 12-point symbol's box
constexpr qreal penDot = 12;
constexpr qreal spacing = 10;
constexpr qreal insetX = 12;
constexpr qreal insetY = 7;
constexpr Lucide icons[] = {Lucide::mousePointer, Lucide::pencil, Lucide::square};

QFont serifT() {
    QFont font = Theme::font(14, QFont::DemiBold);
    font.setStyleHint(QFont::Serif);
    font.setFamilies({"serif"});
    return font;
}

}  // namespace

ToolbarPreview::ToolbarPreview(AppSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
    setFixedSize(200, 52);
    // A theme change triggers a repaint; a changed setting shows at the next paint, whatever
    // causes it.
    Theme::follow(this, [this] { update(); });
}

QColor ToolbarPreview::iconColor() const {
    if (const auto rgb = Rgb::fromHex(settings_.toolbarIconColorHex())) return rgb->toQColor();
    return Theme::color(Theme::Token::ink);
}

QColor ToolbarPreview::penColor() const {
    if (const auto rgb = Rgb::fromHex(settings_.defaultColorHex())) return rgb->toQColor();
    return QColor(0xFF, 0x3B, 0x30);
}

std::optional<QColor> ToolbarPreview::backgroundColor() const {
    if (settings_.toolbarBgColorHex() == QStringLiteral("glass")) return std::nullopt;
    const double opacity = settings_.toolbarOpacity();
    const Rgb rgb = Rgb::fromHex(settings_.toolbarBgColorHex()).value_or(Rgb{0, 0, 0});
    // Opacity is forced into 0 to 1, so 1.7 paints as 1 and -0.2 as 0; NaN or infinity counts as
    // fully opaque. This holds for the black fallback too.
    return rgb.toQColor(std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0);
}

double ToolbarPreview::cornerRadius() const {
    const double radius = settings_.toolbarCornerRadius();
    return std::isfinite(radius) && radius > 0 ? radius : 0;
}

QRectF ToolbarPreview::toolbarRect() const {
    const QFontMetricsF metrics(serifT());
    const qreal tWidth = metrics.horizontalAdvance(QStringLiteral("T"));
    // Three icons, the T and the pen dot leave four gaps. With a T 9 wide that is 42 + 9 + 12 + 40
    // = 103, so the bar is 127 wide and starts at 36.5 in the 200 box.
    const qreal content = 3 * iconSize + tWidth + penDot + 4 * spacing;
    const qreal height = std::max(iconSize, metrics.height()) + 2 * insetY;
    const qreal width = content + 2 * insetX;
    return QRectF((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

void ToolbarPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    const QPainterPath outer = Theme::rounded(box, 6);
    p.setClipPath(outer);

    QLinearGradient backdrop(box.topLeft(), box.bottomRight());
    QColor grey(Qt::gray);
    grey.setAlphaF(0.35);
    backdrop.setColorAt(0, grey);
    grey.setAlphaF(0.15);
    backdrop.setColorAt(1, grey);
    p.fillPath(outer, backdrop);

    const QRectF bar = toolbarRect();
    // Opposite corners meet at half the shorter side, so a larger stored radius is capped there: a
    // bar 30 high takes at most 15.
    const qreal radius = std::min(cornerRadius(), std::min(bar.width(), bar.height()) / 2);
    const QPainterPath shape = Theme::rounded(bar, radius);
    if (const auto background = backgroundColor()) {
        p.fillPath(shape, *background);
    } else {
        // Glass: the menu material, the window colour mostly opaque over what lies behind.
        QColor veil = Theme::color(Theme::Token::windowBg);
        veil.setAlphaF(0.72);
        p.fillPath(shape, veil);
    }

    const QColor ink = iconColor();
    qreal x = bar.left() + insetX;
    const qreal centreY = bar.center().y();
    for (Lucide icon : icons) {
        const QImage glyph = tinted(image(icon, iconSize, 2), ink);
        p.drawImage(QRectF(x, centreY - iconSize / 2, iconSize, iconSize), glyph);
        x += iconSize + spacing;
    }
    const QFont font = serifT();
    const QFontMetricsF metrics(font);
    const qreal tWidth = metrics.horizontalAdvance(QStringLiteral("T"));
    p.setFont(font);
    p.setPen(ink);
    p.drawText(QRectF(x, bar.top(), tWidth, bar.height()), Qt::AlignCenter, QStringLiteral("T"));
    x += tWidth + spacing;
    p.setPen(Qt::NoPen);
    p.setBrush(penColor());
    p.drawEllipse(QRectF(x, centreY - penDot / 2, penDot, penDot));

    // The border is drawn without the clip, so the clip's edge can't trim it. Half a pixel of
    // inset centres the 1-wide line on whole pixels, and the radius shrinks by the same half, from
    // 6 to 5.5.
    p.setClipping(false);
    QColor line = Theme::color(Theme::Token::ink);
    line.setAlphaF(0.10);
    p.setPen(QPen(line, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(Theme::rounded(box.adjusted(0.5, 0.5, -0.5, -0.5), 5.5));
}

}  // namespace pelvane
