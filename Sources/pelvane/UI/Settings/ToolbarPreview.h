#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

namespace pelvane {

class AppSettings;

// A small picture of the capture toolbar as the settings make it: background (glass or a colour at the
// chosen opacity), corner radius, icon colour and pen colour, over a grey backdrop that stands for the screen.
class ToolbarPreview : public QWidget {
    Q_OBJECT
public:
    explicit ToolbarPreview(AppSettings& settings, QWidget* parent = nullptr);

    // What the picture uses, read from the settings now. Unreadable colours fall back to the label colour
    // (icons), red (pen) and black (background); the background is nothing for glass.
    QColor iconColor() const;
    QColor penColor() const;
    std::optional<QColor> backgroundColor() const;
    double cornerRadius() const;
    // The sample toolbar's rectangle inside the box.
    QRectF toolbarRect() const;

    QSize sizeHint() const override { return {200, 52}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AppSettings& settings_;
};

}  // namespace pelvane
