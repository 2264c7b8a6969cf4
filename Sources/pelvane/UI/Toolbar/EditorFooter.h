#pragma once

#include "Capture/Image/EditorZoom.h"
#include "Capture/Image/Tool.h"

#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>

namespace pelvane {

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
};

}  // namespace pelvane
