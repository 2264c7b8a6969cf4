#pragma once

#include <QColor>
#include <QWidget>
#include <vector>

class QPainter;

namespace pelvane {

// A rounded group holding a row of header controls. It fills and outlines its own frame; its owner
// paints the soft shadow beneath, which falls outside the frame.
class PillGroup : public QWidget {
    Q_OBJECT
public:
    static constexpr double radius = 10;

    explicit PillGroup(const std::vector<QWidget*>& views, QWidget* parent = nullptr);

    // Opaque white when light, white at 0.1 when dark; the border is the separator colour.
    void setDark(bool dark);
    QColor backgroundColor() const;
    QColor borderColor() const;

    // The shadow of a pill in `frame`: black at 0.08, blurred by 2 and one point down.
    static void paintShadow(QPainter& painter, const QRectF& frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dark_ = false;
};

}  // namespace pelvane
