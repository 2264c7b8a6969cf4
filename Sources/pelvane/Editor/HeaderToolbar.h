#pragma once

#include "Annotation/AnnotationToolbar.h"
#include "Annotation/EditorAction.h"
#include "Widgets/Lucide.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pelvane {

class AccentButton;
class ColorChip;
class PillGroup;
class TextOptionsControl;
class ToolbarChip;

// The toolbar in the editor window's header: the drawing tools, the text options, the colour, undo and
// redo on the left, centred on the host's centre when there is room; copy, copy text, upload and "Save"
// on the right. Every control sends an EditorAction to the one handler. Its colours follow the system
// appearance, not the on-screen toolbar's settings.
class HeaderToolbar : public QWidget, public AnnotationToolbar {
    Q_OBJECT
public:
    using Handler = std::function<void(const EditorAction&)>;

    explicit HeaderToolbar(Handler handler, QWidget* parent = nullptr);
    ~HeaderToolbar() override;

    // AnnotationToolbar
    void setSelectedTool(Tool tool) override;
    void setSelectedColor(const QColor& color) override;
    void showTextOptions(const std::optional<TextOptions>& options) override;

    // Centres the drawing controls on the horizontal centre of `anchor` (kept up to date as either
    // widget moves or resizes) while there is room; otherwise they move left, keeping 12 px from the
    // output controls and never passing the toolbar's left edge.
    void centerTools(QWidget* anchor);

    Tool selectedTool() const;

    // Where the drawing controls go: centred on anchorX while that leaves 12 px before the output
    // controls, else as far right as it does, and never left of 0.
    static int leadingX(double anchorX, int leadingWidth, int trailingWidth, int width);

    ToolbarChip* toolChip(Tool tool) const;
    // The chips of undo, redo, copy, copy text and upload, in that order.
    const std::vector<ToolbarChip*>& actionChips() const { return actionChips_; }
    ColorChip* colorChip() const { return colorChip_; }
    TextOptionsControl* textOptionsControl() const { return textOptions_; }
    AccentButton* saveButton() const { return saveButton_; }
    // The four drawing groups, then the output group.
    const std::vector<PillGroup*>& pills() const { return pills_; }
    QWidget* leadingCluster() const { return leading_; }
    QWidget* trailingCluster() const { return trailing_; }
    // The icon colour of every chip: the label colour of the system appearance.
    const QColor& labelColor() const { return label_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ToolbarChip* makeChip(Lucide icon, const QString& tip);
    void applyAppearance();
    void place();

    Handler handler_;
    std::map<Tool, ToolbarChip*> toolButtons_;
    std::vector<ToolbarChip*> actionChips_;
    ColorChip* colorChip_ = nullptr;
    TextOptionsControl* textOptions_ = nullptr;
    AccentButton* saveButton_ = nullptr;
    std::vector<PillGroup*> pills_;
    QWidget* leading_ = nullptr;
    QWidget* trailing_ = nullptr;
    QPointer<QWidget> anchor_;
    Tool selectedTool_ = Tool::none;
    QColor label_;
};

}  // namespace pelvane
