/*
 * Builds a panel with two number fields and a button, and places it beside an anchor. The button
 * and Return in either field all lead to apply, which reads both fields, reports them through
 * onApply and dismisses the panel.
 */
#include "Editor/SizePopover.h"

#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace pelvane {

namespace {

// The pattern also accepts an empty field and a lone minus sign, so returnPressed is still emitted
// for them and valueOf decides what they mean.
QLineEdit* field(int64_t value, QWidget* parent) {
    auto* f = new QLineEdit(QString::number(value), parent);
    f->setAlignment(Qt::AlignRight);
    f->setFixedWidth(60);
    QFont font;
    font.setPixelSize(12);
    font.setStyleHint(QFont::Monospace);
    f->setFont(font);
    // Whole numbers only; what is below 1 applies as 1.
    f->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]{0,5}")), f));
    return f;
}

// toLongLong gives 0 for text that is not a number, so an empty field reads as 1, just as 0 and -5
// do.
int64_t valueOf(const QLineEdit* f) { return std::max<int64_t>(1, f->text().toLongLong()); }

}  // namespace

SizePopover::SizePopover(int64_t width, int64_t height, QWidget* parent) : TransientPanel(parent) {
    setObjectName(QStringLiteral("SizePopover"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setFixedSize(200, 72);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 10);
    column->setSpacing(8);
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    widthField_ = field(width, this);
    heightField_ = field(height, this);
    auto* times = new QLabel(QStringLiteral("\u00D7"), this);
    auto* px = new QLabel(QStringLiteral("px"), this);
    times->setForegroundRole(QPalette::PlaceholderText);
    px->setForegroundRole(QPalette::PlaceholderText);
    row->addStretch();
    row->addWidget(widthField_);
    row->addWidget(times);
    row->addWidget(heightField_);
    row->addWidget(px);
    row->addStretch();
    column->addLayout(row);
    auto* button = new QPushButton(QStringLiteral("Apply"), this);
    button->setDefault(true);
    column->addWidget(button, 0, Qt::AlignRight);
    connect(button, &QPushButton::clicked, this, &SizePopover::apply);
    connect(widthField_, &QLineEdit::returnPressed, this, &SizePopover::apply);
    connect(heightField_, &QLineEdit::returnPressed, this, &SizePopover::apply);
}

void SizePopover::apply() {
    const int64_t w = valueOf(widthField_), h = valueOf(heightField_);
    if (onApply) onApply(w, h);
    dismiss();
}

void SizePopover::popUp(const QRect& anchor) {
    QWidget* host = parentWidget();
    // Centred above the anchor with a gap of 6. An anchor top at 100 puts the panel, 72 high, at y
    // 22; a top at 50 would give -28, so the panel goes below instead.
    QPoint at(anchor.center().x() - width() / 2, anchor.top() - 6 - height());
    if (at.y() < 0) at.setY(anchor.bottom() + 6);
    // The inner max keeps the upper bound from dropping below 0 in a host narrower than the panel,
    // since std::clamp needs ordered bounds. The panel then starts at x 0.
    if (host) at.setX(std::clamp(at.x(), 0, std::max(0, host->width() - width())));
    move(at);
    show();
    raise();
    watchOutsidePresses();
    widthField_->setFocus();
    // With the old width selected, the first digit typed replaces it.
    widthField_->selectAll();
}

}  // namespace pelvane
