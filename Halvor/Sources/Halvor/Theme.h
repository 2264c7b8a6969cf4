#pragma once

#include "Halvor/Appearance.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRectF>
#include <cstdint>
#include <functional>

class QLabel;
class QPainter;
#include <QPainterPath>
class QWidget;

namespace halvor {

// The kit's design tokens: colours that follow the light or dark appearance, tile colours, fonts and radii.
namespace Theme {

enum class Token { ink, inkSecondary, windowBg, sidebarBg, card, control, success, successInk, successTint, danger,
                   toggleOff, hairline };

// An sRGB colour from 0xRRGGBB; bits above 23 are ignored.
QColor hex(std::uint32_t rgb, double alpha = 1.0);
// The token's colour under a scheme: dark for dark, light otherwise (unknown included).
QColor resolve(Token token, Appearance::Scheme scheme);
// The token's colour under the current appearance, resolved when called (at paint time).
QColor color(Token token);

QColor accent();  // the palette's highlight: Qt 6.4 has no accent role
// The widgets' palette for the dark appearance, from the tokens; the accent (Highlight) stays as in base.
QPalette darkPalette(const QPalette& base);
QColor warning();

namespace Tile {
QColor blue();
QColor gray();
QColor purple();
QColor green();
QColor orange();
QColor red();
QColor teal();
}  // namespace Tile

QFont pageTitle();
QFont sectionLabel();
QFont body();
QFont meta();
QFont caption();
// The application font at a pixel size and weight.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

constexpr qreal radiusSmall = 7;
constexpr qreal radiusItem = 8;
constexpr qreal radiusCard = 12;
constexpr qreal radiusLarge = 14;

// A rounded rectangle; stands in for continuous corners.
QPainterPath rounded(const QRectF& rect, qreal radius);
// A card behind content in rect: card fill, a faint shadow one point down, a 0.5 hairline inside the edge.
void paintCard(QPainter& painter, const QRectF& rect, qreal radius);
// Section label look: 11 semibold, tracking 0.66, upper case, secondary ink (follows the appearance).
void applySectionLabelStyle(QLabel* label);
// Paints a whole look at an opacity, as one layer (overlapping parts do not add up).
void paintLayer(QPainter& painter, QSize size, qreal opacity, const std::function<void(QPainter&)>& paint);
// Runs apply now and again whenever the appearance changes, for as long as the widget lives.
void follow(QWidget* widget, std::function<void()> apply);
// Sets a widget's text colour (WindowText and Text) for the token, following the appearance.
void setInk(QWidget* widget, Token token);

}  // namespace Theme

}  // namespace halvor
