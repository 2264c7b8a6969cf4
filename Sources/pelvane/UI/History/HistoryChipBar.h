#pragma once

#include "UI/History/HistoryRailModel.h"

#include <QVariantAnimation>
#include <QWidget>
#include <functional>

namespace pelvane {

// The five filter chips on a faint capsule; a pill springs to the chosen one.
class HistoryChipBar : public QWidget {
    Q_OBJECT
public:
    explicit HistoryChipBar(QWidget* parent = nullptr);

    HistoryFilter current() const { return current_; }
    // Shows `filter` as chosen; the pill glides there when animated.
    void setCurrent(HistoryFilter filter, bool animated);
    // The chip's rectangle in this widget.
    QRectF chipRect(HistoryFilter filter) const;
    // Where the pill stands now (between two chips while it glides).
    QRectF pillRect() const { return pill_; }

    std::function<void(HistoryFilter)> onChoose;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    HistoryFilter current_ = HistoryFilter::all;
    QRectF pill_;
    QRectF pillFrom_;
    QVariantAnimation glide_;
};

}  // namespace pelvane
