/*
 * Builds the parts of a settings page. A group puts a section label above a painted card, and
 * addRow() stacks rows in that card with a divider between neighbours. A row sets an icon tile, a
 * title with an optional hint below it, and an optional trailing control side by side. The layouts
 * make the widgets added to them children of the row or card, which then owns them.
 */
#include "Halvor/SettingsRow.h"

#include "Halvor/IconTile.h"
#include "Halvor/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEngine>
#include <QPainter>
#include <QVBoxLayout>

namespace halvor {

namespace {

class Card : public QWidget {
public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        Theme::paintCard(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5), Theme::radiusCard);
    }
};

}  // namespace

SettingsRow::SettingsRow(const QString& symbol, const QColor& tile, const QString& title,
                         std::optional<QString> hint, QWidget* trailing, QWidget* parent)
    : QWidget(parent), trailing_(trailing) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 11, 14, 11);
    row->setSpacing(12);
    row->addWidget(new IconTile(symbol, tile, 28, 13, this), 0, Qt::AlignVCenter);

    texts_ = new QVBoxLayout;
    texts_->setSpacing(2);
    title_ = new QLabel(title, this);
    title_->setFont(Theme::font(13, QFont::Medium));
    Theme::setInk(title_, Theme::Token::ink);
    texts_->addWidget(title_);
    row->addLayout(texts_, 1);
    // setHint() appends to texts_, so the layout must exist by now, and the title must already be
    // in it for the hint to land underneath.
    if (hint) setHint(*hint);

    row->addSpacing(8);
    if (trailing_) {
        // A control without a name of its own is announced by the row's title; a name the caller
        // has set is kept.
        if (trailing_->accessibleName().isEmpty()) trailing_->setAccessibleName(title);
        row->addWidget(trailing_, 0, Qt::AlignVCenter);
    }
}

// The label is made on the first call and reused after that, so a row built without a hint can
// still gain one later.
void SettingsRow::setHint(const QString& hint) {
    if (!hint_) {
        hint_ = new QLabel(this);
        hint_->setFont(Theme::caption());
        hint_->setWordWrap(true);
        Theme::setInk(hint_, Theme::Token::inkSecondary);
        texts_->addWidget(hint_);
    }
    hint_->setText(hint);
}

RowDivider::RowDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RowDivider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The painter's device, not the screen: the same divider renders into images at other scales.
    const qreal pixel = 1.0 / p.paintEngine()->paintDevice()->devicePixelRatioF();
    // The line starts where the titles do: 14 of row margin, 28 of tile and 12 of spacing make 54.
    // At a ratio of 2 it is 0.5 high, one device pixel.
    p.fillRect(QRectF(54, 0, width() - 54, pixel), Theme::color(Theme::Token::hairline));
}

SettingsGroup::SettingsGroup(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* label = new QLabel(title, this);
    Theme::applySectionLabelStyle(label);
    column->addWidget(label);
    card_ = new Card(this);
    cardLayout_ = new QVBoxLayout(card_);
    // The 2 at the bottom keeps the last row clear of the 1.5 that Card leaves below its painted
    // rectangle.
    cardLayout_->setContentsMargins(0, 0, 0, 2);
    cardLayout_->setSpacing(0);
    column->addWidget(card_);
}

// Returns the divider placed above the row, or null for the first row, which has none.
RowDivider* SettingsGroup::addRow(QWidget* row) {
    RowDivider* divider = nullptr;
    if (cardLayout_->count() > 0) {
        divider = new RowDivider(card_);
        cardLayout_->addWidget(divider);
    }
    cardLayout_->addWidget(row);
    return divider;
}

}  // namespace halvor
