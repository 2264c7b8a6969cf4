#pragma once

#include "Models/AppSettings.h"

#include <QAbstractButton>
#include <QStringList>
#include <optional>
#include <vector>

namespace pelvane {

// One round swatch: a 15-point circle with a hairline ring, a 21-point accent ring when selected, and a
// click area 4 points wider on every side (as far as the 22-point widget reaches).
class Swatch : public QAbstractButton {
    Q_OBJECT
public:
    enum class Fill { color, glass, automatic };

    Swatch(Fill fill, QColor color, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return selected_; }

    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    Fill fill_;
    QColor color_;
    bool selected_ = false;
};

// The custom colour at the end of a swatch row: shows the setting's colour (black when it is none) and opens
// the shared colour panel, whose changes it stores as "#RRGGBB" while it is the well that opened it last.
class ColorWell : public QAbstractButton {
    Q_OBJECT
public:
    ColorWell(Binding<QString> hex, QWidget* parent = nullptr);
    void refresh();
    QColor color() const { return color_; }

    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void openPanel();

    Binding<QString> hex_;
    QColor color_ = Qt::black;
};

// Preset colours, an optional special tile for a word setting ("glass", "auto") and a custom well.
class ColorSwatchRow : public QWidget {
    Q_OBJECT
public:
    enum class Extra { glass, automatic };

    static const QStringList windowBackgrounds;
    static const QStringList drawingColors;

    ColorSwatchRow(Binding<QString> hex, std::optional<Extra> extra, QStringList presets,
                   QWidget* parent = nullptr);
    void refresh();

    Swatch* extraTile() const { return extraTile_; }
    const std::vector<Swatch*>& presetSwatches() const { return presetSwatches_; }
    ColorWell* well() const { return well_; }

private:
    Binding<QString> hex_;
    std::optional<Extra> extra_;
    QStringList presets_;
    Swatch* extraTile_ = nullptr;
    std::vector<Swatch*> presetSwatches_;
    ColorWell* well_;
};

}  // namespace pelvane
