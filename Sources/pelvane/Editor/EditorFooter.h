#pragma once

#include "Annotation/EditorZoom.h"
#include "Annotation/Tool.h"

#include "Editor/MenuPanel.h"

#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace pelvane {

class ElidedLabel;
class MenuChip;
class ToolbarChip;

// The strip at the bottom of the editor window: the image's pixel size and the pointer's position on
// the left, a hint for the current tool in the middle, the zoom controls on the right. It only shows
// and reports; the window carries out the zoom requests.
class EditorFooter : public QWidget {
    Q_OBJECT
public:
    explicit EditorFooter(QSizeF pixelSize, QWidget* parent = nullptr);
    ~EditorFooter() override;

    // A zoom button or the menu's Fit item was used.
    std::function<void(EditorZoom)> onZoom;
    // A zoom level of the menu was chosen (1 = 100 percent).
    std::function<void(double)> onZoomTo;

    void showZoom(double magnification, bool fits);
    // In image pixels from the top-left corner; no point clears the read-out.
    void showPointer(std::optional<QPointF> point);
    void showHint(Tool tool);

    double magnification() const;
    bool fits() const;

    // "Fit · 64%" or "125%".
    static QString zoomTitle(double magnification, bool fits);
    static QString hint(Tool tool);
    // The hint's frame: centred in `width` while that keeps it 16 px clear of both stacks, else pushed
    // aside and cut short; empty when there is no room between them.
    static QRect hintFrame(int width, int height, int textWidth, int labelsRight, int zoomLeft);

    // The zoom menu as it would open now.
    std::vector<MenuEntry> zoomMenu();

    QString sizeText() const;
    QString pointerText() const;
    // The whole hint, and the part of it that shows.
    QString hintText() const;
    QString shownHintText() const;
    MenuChip* zoomButton() const { return zoomButton_; }
    ToolbarChip* zoomOutButton() const { return zoomOut_; }
    ToolbarChip* zoomInButton() const { return zoomIn_; }
    QRect labelStackFrame() const;
    QRect hintLabelFrame() const;
    QRect zoomStackFrame() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyAppearance();
    void relayout();
    void openZoomMenu();

    QLabel* sizeLabel_;
    QLabel* pointerLabel_;
    ElidedLabel* hintLabel_;
    ToolbarChip* zoomOut_;
    MenuChip* zoomButton_;
    ToolbarChip* zoomIn_;
    QPointer<MenuPanel> menu_;
    double magnification_ = 1;
    bool fits_ = true;
    QColor background_;
    QColor separator_;
};

}  // namespace pelvane
