/*
 * Offers a coloured or a transparent window background as two painted preview tiles. A click
 * writes the choice to the bool binding and leaves the tiles' own state alone. The selection
 * becomes visible when refresh() reads the binding and the colour back and hands them to
 * present(), which stores them and asks for a repaint. Painting then works from that stored state
 * alone.
 */
#include "UI/Settings/WindowBackgroundPicker.h"

#include "Halvor/Theme.h"
#include "Models/Color.h"

#include <QSignalBlocker>
#include <QHBoxLayout>
#include <QPainter>
#include <cmath>

namespace pelvane {

namespace Theme = halvor::Theme;

namespace {
constexpr qreal previewWidth = 96;
constexpr qreal previewHeight = 62;
constexpr qreal titleGap = 6;
}  // namespace

std::vector<QRectF> Checkerboard::greySquares(const QSizeF& size) {
    std::vector<QRectF> out;
    // Rounding up covers a partial last row or column. A 96 by 62 preview gives 16 columns and 11
    // rows, the last row ending at 66, so squares can overrun the size and the caller has to clip.
    const int rows = int(std::ceil(size.height() / square));
    const int columns = int(std::ceil(size.width() / square));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if ((r + c) % 2 == 0) out.emplace_back(c * square, r * square, square, square);
    return out;
}

void Checkerboard::paint(QPainter& painter, const QSizeF& size) {
    painter.fillRect(QRectF(QPointF(), size), Qt::white);
    const QColor grey = QColor::fromRgbF(0.89f, 0.89f, 0.89f);
    for (const QRectF& square : greySquares(size)) painter.fillRect(square, grey);
}

BackgroundTile::BackgroundTile(const QString& title, bool transparent, QWidget* parent)
    : QAbstractButton(parent), transparent_(transparent) {
    setText(title);
    setAccessibleName(title);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

QSize BackgroundTile::sizeHint() const {
    return {int(previewWidth), int(previewHeight + titleGap + QFontMetrics(Theme::font(12)).height())};
}

void BackgroundTile::present(bool selected, const QString& colorHex) {
    const auto rgb = Rgb::fromHex(colorHex);
    const QColor color = rgb ? rgb->toQColor() : QColor(Qt::white);
    // An unchanged state returns early, so repeated refreshes cause no repaint.
    if (selected == selected_ && color == color_) return;
    selected_ = selected;
    color_ = color;
    {
        // Assistive technology reads the selected tile as checked.
        const QSignalBlocker block(this);
        // A click does not alter the checked state because nextCheckState() is empty, so it is
        // kept in step here; the blocker stops toggled from being emitted.
        setChecked(selected);
    }
    update();
}

void BackgroundTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF preview(0, 0, previewWidth, previewHeight);
    const QPainterPath clip = Theme::rounded(preview, 8);
    if (transparent_) {
        p.save();
        p.setClipPath(clip);
        Checkerboard::paint(p, preview.size());
        p.restore();
    } else {
        p.fillPath(clip, color_);
    }
    // The mock window and its soft shadow, 2 points down.
    const QRectF mock(preview.center().x() - 31, preview.center().y() - 19, 62, 38);
    // Four translucent layers, drawn from the largest (2 points beyond the mock window on each
    // side) to the smallest (0.5). Each has alpha 17 of 255, and their overlap makes the shadow
    // darker towards the middle.
    for (int i = 4; i >= 1; --i) {
        QColor shade(0, 0, 0, int(0.28 * 255 / 4));
        p.fillPath(Theme::rounded(mock.translated(0, 2).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0), 5 + i / 2.0),
                   shade);
    }
    p.fillPath(Theme::rounded(mock, 5), Qt::white);
    // The border, inside the edge.
    const qreal line = selected_ ? 2.5 : 1;
    QColor border = selected_ ? Theme::accent() : Theme::color(Theme::Token::ink);
    if (!selected_) border.setAlphaF(0.15);
    p.setPen(QPen(border, line));
    p.setBrush(Qt::NoBrush);
    // A pen straddles its path, so the path moves in by half the line width. At 2.5 wide the inset
    // is 1.25 and the radius 6.75, which keeps the outer edge on the preview's own outline of
    // radius 8.
    p.drawPath(Theme::rounded(preview.adjusted(line / 2, line / 2, -line / 2, -line / 2), 8 - line / 2));
    p.setFont(Theme::font(12));
    p.setPen(Theme::color(selected_ ? Theme::Token::ink : Theme::Token::inkSecondary));
    p.drawText(QRectF(0, previewHeight + titleGap, width(), height() - previewHeight - titleGap),
               Qt::AlignHCenter | Qt::AlignTop, text());
}

WindowBackgroundPicker::WindowBackgroundPicker(Binding<bool> transparent, std::function<QString()> colorHex,
                                               QWidget* parent)
    : QWidget(parent), transparent_(std::move(transparent)), colorHex_(std::move(colorHex)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    colour_ = new BackgroundTile("Colour", false, this);
    transparentTile_ = new BackgroundTile("Transparent", true, this);
    row->addWidget(colour_, 0, Qt::AlignVCenter);
    row->addWidget(transparentTile_, 0, Qt::AlignVCenter);
    // Each tile writes a fixed value instead of flipping it, so clicking the selected tile again
    // keeps the choice.
    connect(colour_, &QAbstractButton::clicked, this, [this] { transparent_.set(false); });
    connect(transparentTile_, &QAbstractButton::clicked, this, [this] { transparent_.set(true); });
    refresh();
}

void WindowBackgroundPicker::refresh() {
    const bool transparent = transparent_.get();
    colour_->present(!transparent, colorHex_());
    transparentTile_->present(transparent, {});
}

}  // namespace pelvane
