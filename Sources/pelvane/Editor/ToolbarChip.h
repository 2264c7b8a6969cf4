#pragma once

#include "Widgets/AccessiblePress.h"
#include "Widgets/Lucide.h"

#include <QColor>
#include <QWidget>
#include <functional>

namespace pelvane {

// The square icon button of the annotation toolbars. It reports a press through onClick and is
// recoloured by its owner; it knows nothing of the editor. Assistive tools press it as a click does.
class ToolbarChip : public QWidget, public AccessiblePress {
    Q_OBJECT
public:
    struct Metrics {
        double chip = 28;
        double icon = 18;
        double radius = 8;
        double selectionInset = 0;
    };
    static constexpr Metrics onScreen{28, 18, 8, 0};
    static constexpr Metrics header{28, 16, 7, 3};
    static constexpr Metrics footer{22, 13, 6, 0};

    ToolbarChip(Lucide icon, const QString& tip, Metrics metrics, QWidget* parent = nullptr);

    std::function<void()> onClick;
    bool accentSelection = false;

    const Metrics& metrics() const { return metrics_; }
    Lucide icon() const { return icon_; }
    bool isHighlighted() const { return highlighted_; }
    bool isHovering() const { return hovering_; }
    const QColor& tint() const { return tint_; }
    // The owner re-applies the look with setHighlighted after changing the tint.
    void setTint(const QColor& tint) { tint_ = tint; }
    void setHighlighted(bool highlighted);

    // The look now showing: the background's colour and frame, the icon's colour.
    QColor backgroundColor() const;
    QRectF backgroundFrame() const;
    double backgroundRadius() const;
    QColor iconColor() const;

    QSize sizeHint() const override;
    void accessiblePress() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Lucide icon_;
    Metrics metrics_;
    QColor tint_ = Qt::white;
    bool highlighted_ = false;
    bool hovering_ = false;
};

}  // namespace pelvane
