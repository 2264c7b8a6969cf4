/*
 * Turns design tokens into colours and builds the fonts, shapes and layers that widgets paint
 * with. A token indexes the table of light and dark pairs; color() picks the side from the shared
 * Appearance on each call and caches nothing, so a repaint is enough to show a new appearance.
 * follow() supplies that repaint by tying a widget to Appearance::changed, and setInk() uses it to
 * rewrite palette roles, which hold fixed colours. accent() and font() read the application's
 * palette and font at the time of the call.
 */
#include "Halvor/Theme.h"

#include <QApplication>
#include <QLabel>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <array>

namespace halvor::Theme {

namespace {

struct Pair {
    std::uint32_t light;
    std::uint32_t dark;
    double lightAlpha = 1;
    double darkAlpha = 1;
};

// Indexed by the Token value, so the rows must keep the enum's order, and a new token needs a row
// at the same place. Token::card has the value 4 and reads the fifth row, 0xFFFFFF or 0x2A2B30.
constexpr std::array<Pair, 12> pairs = {{
    {0x15171B, 0xF2F3F5},              // ink
    {0x5C636D, 0xA2A8B2},              // inkSecondary
    {0xF6F7F9, 0x1C1D20},              // windowBg
    {0xECEEF2, 0x232428},              // sidebarBg
    {0xFFFFFF, 0x2A2B30},              // card
    {0xECEEF2, 0x3A3B41},              // control
    {0x22A350, 0x34C26A},              // success
    {0x1E7A3E, 0x5FD38A},              // successInk
    {0xE3F4E8, 0x1D3324},              // successTint
    {0xB3261E, 0xFF6B61},              // danger
    {0xCDD2DA, 0x4A4B52},              // toggleOff
    {0x000000, 0xFFFFFF, 0.08, 0.10},  // hairline
}};

}  // namespace

// Each channel is shifted down to the low byte and scaled to 0..1: 0x22A350 gives 34, 163 and 80,
// so about 0.13, 0.64 and 0.31.
QColor hex(std::uint32_t rgb, double alpha) {
    return QColor::fromRgbF(((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f,
                            float(alpha));
}

QColor resolve(Token token, Appearance::Scheme scheme) {
    const Pair& p = pairs[std::size_t(token)];
    return scheme == Appearance::Scheme::dark ? hex(p.dark, p.darkAlpha) : hex(p.light, p.lightAlpha);
}

QColor color(Token token) { return resolve(token, Appearance::shared().scheme()); }

QColor accent() { return QApplication::palette().color(QPalette::Active, QPalette::Highlight); }
QColor warning() { return hex(0xE5A000); }

QPalette darkPalette(const QPalette& base) {
    constexpr auto dark = Appearance::Scheme::dark;
    const QColor ink = resolve(Token::ink, dark);
    const QColor secondary = resolve(Token::inkSecondary, dark);
    QPalette p = base;
    // Writes every colour group at once, so the disabled colours further down must be set after
    // these calls or they would be overwritten.
    const auto set = [&p](QPalette::ColorRole role, const QColor& c) { p.setColor(QPalette::All, role, c); };
    set(QPalette::Window, resolve(Token::windowBg, dark));
    set(QPalette::WindowText, ink);
    set(QPalette::Base, resolve(Token::card, dark));
    set(QPalette::AlternateBase, resolve(Token::sidebarBg, dark));
    set(QPalette::ToolTipBase, resolve(Token::card, dark));
    set(QPalette::ToolTipText, ink);
    set(QPalette::PlaceholderText, secondary);
    set(QPalette::Text, ink);
    set(QPalette::Button, resolve(Token::control, dark));
    set(QPalette::ButtonText, ink);
    set(QPalette::BrightText, Qt::white);
    set(QPalette::HighlightedText, Qt::white);
    // Bevels and lines: a hairline's worth lighter or darker than the window.
    set(QPalette::Light, hex(0x4A4B52));
    set(QPalette::Midlight, hex(0x404147));
    set(QPalette::Mid, hex(0x333437));
    set(QPalette::Dark, hex(0x141518));
    set(QPalette::Shadow, hex(0x000000));
    set(QPalette::Link, hex(0x6CA8FF));
    set(QPalette::LinkVisited, hex(0xB48CFF));
    const QColor disabled = hex(0x6B7079);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, disabled);
    // Only the disabled group's highlight changes; accent() reads the Active group.
    p.setColor(QPalette::Disabled, QPalette::Highlight, resolve(Token::control, dark));
    return p;
}

namespace Tile {
// Tile colours are fixed and, unlike the tokens, the same in both appearances.
QColor blue() { return hex(0x4A88F7); }
QColor gray() { return hex(0x8E929B); }
QColor purple() { return hex(0xA174E8); }
QColor green() { return hex(0x3CC46E); }
QColor orange() { return hex(0xF5A033); }
QColor red() { return hex(0xF2605E); }
QColor teal() { return hex(0x35B8B0); }
}  // namespace Tile

QFont font(int pixelSize, QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QFont pageTitle() { return font(24, QFont::Bold); }
QFont sectionLabel() { return font(11, QFont::DemiBold); }
QFont body() { return font(13); }
QFont meta() { return font(11); }
QFont caption() { return font(12); }

QPainterPath rounded(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void paintCard(QPainter& painter, const QRectF& rect, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn first, so that the card's opaque fill covers all but the strip below its bottom edge.
    painter.fillPath(rounded(rect.translated(0, 1), radius), QColor(0, 0, 0, 13));  // 0.05 shadow
    painter.fillPath(rounded(rect, radius), color(Token::card));
    painter.setPen(QPen(color(Token::hairline), 0.5));
    // The pen is centred on the path, so an inset of half its 0.5 width puts the line's outer edge
    // exactly on rect.
    painter.drawPath(rounded(rect.adjusted(0.25, 0.25, -0.25, -0.25), radius));
    painter.restore();
}

// paint must draw through the painter it is handed: the caller's own at full opacity, otherwise
// one on a temporary image. Without the layer, two overlapping shapes at 0.45 would cover about
// 0.70 where they meet.
void paintLayer(QPainter& painter, QSize size, qreal opacity, const std::function<void(QPainter&)>& paint) {
    if (opacity >= 1) {
        paint(painter);
        return;
    }
    // The image is sized in device pixels, 100 x 30 at a ratio of 2 becoming 200 x 60, and carries
    // the ratio so that paint still works in logical coordinates.
    const qreal dpr = painter.paintEngine()->paintDevice()->devicePixelRatioF();
    QImage layer(size * dpr, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    QPainter p(&layer);
    p.setRenderHints(painter.renderHints());
    paint(p);
    p.end();
    painter.save();
    painter.setOpacity(opacity);
    painter.drawImage(QPointF(0, 0), layer);
    painter.restore();
}

void follow(QWidget* widget, std::function<void()> apply) {
    apply();
    // The widget is the connection's context, so Qt drops the connection when the widget is
    // destroyed and the captured pointer is not used afterwards.
    QObject::connect(&Appearance::shared(), &Appearance::changed, widget, [widget, apply] {
        apply();
        widget->update();
    });
}

void setInk(QWidget* widget, Token token) {
    // Each call adds a connection and the earlier ones stay. They run in the order they were made,
    // so the last token set wins.
    follow(widget, [widget, token] {
        QPalette pal = widget->palette();
        pal.setColor(QPalette::WindowText, color(token));
        pal.setColor(QPalette::Text, color(token));
        pal.setColor(QPalette::ButtonText, color(token));  // labels inside buttons draw in this role
        widget->setPalette(pal);
    });
}

void applySectionLabelStyle(QLabel* label) {
    QFont f = sectionLabel();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
    // Changes only how the text is drawn; the label's text() keeps its own case.
    f.setCapitalization(QFont::AllUppercase);
    label->setFont(f);
    setInk(label, Token::inkSecondary);
}

}  // namespace halvor::Theme
