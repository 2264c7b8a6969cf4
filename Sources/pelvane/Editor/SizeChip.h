#pragma once

#include <QColor>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace pelvane {

// The selection-size button: the width over the height in pixels. A press reports through onClick.
class SizeChip : public QWidget {
    Q_OBJECT
public:
    explicit SizeChip(QWidget* parent = nullptr);

    std::function<void()> onClick;

    void set(int64_t width, int64_t height);
    const QString& widthText() const { return width_; }
    const QString& heightText() const { return height_; }
    void setTint(const QColor& tint);
    // While its popover is open.
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return highlighted_; }

    QSize sizeHint() const override { return QSize(44, 28); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString width_ = QStringLiteral("0");
    QString height_ = QStringLiteral("0");
    QColor tint_ = Qt::white;
    bool highlighted_ = false;
};

}  // namespace pelvane
