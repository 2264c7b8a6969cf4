#pragma once

#include "Annotation/AnnotationToolbar.h"
#include "Annotation/EditorAction.h"
#include "Editor/SizePopover.h"
#include "Editor/ToolbarChip.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QHBoxLayout;

namespace pelvane {

class AppSettings;
class ColorChip;
class SizeChip;
class TextOptionsControl;

// The floating toolbar of an armed selection: the drawing tools, the text options, the colour, the
// selection's exact size, undo and redo, and the five actions that end the capture. Every control sends
// an EditorAction to the one handler; the editor reports tool, colour and text options back through
// AnnotationToolbar. Its look follows the toolbar settings live.
class EditorToolbar : public QWidget, public AnnotationToolbar {
    Q_OBJECT
public:
    using Handler = std::function<void(const EditorAction&)>;

    EditorToolbar(AppSettings& settings, bool showsSize, Handler handler, QWidget* parent = nullptr);
    ~EditorToolbar() override;

    // AnnotationToolbar
    void setSelectedTool(Tool tool) override;
    void setSelectedColor(const QColor& color) override;
    void showTextOptions(const std::optional<TextOptions>& options) override;

    // Told when the text options appear or go, which changes the fitting width.
    std::function<void()> onWidthChange;
    // The selection's size in pixels: the size chip shows it and the size popover opens with it.
    void setCurrentSize(int64_t width, int64_t height);
    // What lies under the toolbar (the frozen screen), blurred for the "glass" background.
    void setBackdrop(const QImage& image);
    bool isGlass() const { return glass_; }

    Tool selectedTool() const { return selectedTool_; }
    const QColor& selectedColor() const { return selectedColor_; }
    const QColor& backgroundColor() const { return background_; }
    const QColor& iconColor() const { return icon_; }
    ToolbarChip* toolChip(Tool tool) const;
    // The chips of undo, redo, copy, copy text, save, upload and cancel, in that order.
    const std::vector<ToolbarChip*>& actionChips() const { return actionChips_; }
    ColorChip* colorChip() const { return colorChip_; }
    SizeChip* sizeChip() const { return sizeChip_; }
    SizePopover* sizePopover() const { return sizePopover_; }
    TextOptionsControl* textOptionsControl() const { return textOptions_; }
    int fittingWidth() const;

    // Runs the size chip's press: opens the size popover, or closes the open one.
    void toggleSizePopover();
    // Reads the four look settings again and recolours everything.
    void applyChromeSettings();

    // A soft blur of an image, for the glass background.
    static QImage blurred(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ToolbarChip* addChip(Lucide icon, const QString& tip);
    void addSeparator();

    AppSettings& settings_;
    Handler handler_;
    QHBoxLayout* stack_;
    std::map<Tool, ToolbarChip*> toolButtons_;
    std::vector<ToolbarChip*> actionChips_;
    ColorChip* colorChip_ = nullptr;
    TextOptionsControl* textOptions_ = nullptr;
    SizeChip* sizeChip_ = nullptr;
    QPointer<SizePopover> sizePopover_;
    int64_t currentWidth_ = 0, currentHeight_ = 0;
    Tool selectedTool_ = Tool::none;
    QColor selectedColor_ = QColor(255, 59, 48);
    std::vector<QWidget*> separators_;
    bool glass_ = false;
    QColor background_;
    QColor icon_;
    double radius_ = 10;
    QImage backdrop_;
    bool showsSize_;
};

}  // namespace pelvane
