#pragma once

#include "Models/AppSettings.h"

#include <QAbstractButton>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <vector>

class QPainter;

namespace pelvane {

// The grey-and-white squares that stand for transparency: 6-point squares from the top-left, grey where row
// and column add up to an even number.
class Checkerboard {
public:
    static constexpr qreal square = 6;
    static void paint(QPainter& painter, const QSizeF& size);
    // The squares drawn grey for a size, each at its top-left corner.
    static std::vector<QRectF> greySquares(const QSizeF& size);
};

// One preview tile of the window-background choice: the swatch, a mock window, the border and the title.
class BackgroundTile : public QAbstractButton {
    Q_OBJECT
public:
    BackgroundTile(const QString& title, bool transparent, QWidget* parent = nullptr);
    void present(bool selected, const QString& colorHex);
    bool selected() const { return selected_; }
    // The swatch colour of a colour tile: the hex, or white when it is not a colour.
    QColor swatchColor() const { return color_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override {}  // the setting decides

private:
    bool transparent_;
    bool selected_ = false;
    QColor color_ = Qt::white;
};

// Two tiles, "Colour" and "Transparent", over the windowTransparent setting.
class WindowBackgroundPicker : public QWidget {
    Q_OBJECT
public:
    WindowBackgroundPicker(Binding<bool> transparent, std::function<QString()> colorHex, QWidget* parent = nullptr);
    void refresh();

    BackgroundTile* colourTile() const { return colour_; }
    BackgroundTile* transparentTile() const { return transparentTile_; }

private:
    Binding<bool> transparent_;
    std::function<QString()> colorHex_;
    BackgroundTile* colour_;
    BackgroundTile* transparentTile_;
};

}  // namespace pelvane
