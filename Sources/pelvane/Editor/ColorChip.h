#pragma once

#include <QColor>
#include <QWidget>
#include <functional>

namespace pelvane {

// The colour button of the annotation toolbars: a swatch of the drawing colour and a small chevron. A
// click opens the shared colour panel; each colour chosen there shows in the swatch and goes out through
// onColorChange.
class ColorChip : public QWidget {
    Q_OBJECT
public:
    explicit ColorChip(QWidget* parent = nullptr);
    ~ColorChip() override;

    std::function<void(const QColor&)> onColorChange;
    // When true the chip has no tinted background.
    bool plain = false;

    // Shows a colour; does not call onColorChange.
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }
    void setTint(const QColor& tint);
    const QColor& tint() const { return tint_; }

    QSize sizeHint() const override { return QSize(44, 28); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QColor color_ = QColor(255, 59, 48);
    QColor tint_ = Qt::white;
};

}  // namespace pelvane
