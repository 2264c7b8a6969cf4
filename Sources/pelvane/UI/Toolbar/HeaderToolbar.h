#pragma once

#include "Capture/Image/AnnotationToolbar.h"
#include "Capture/Image/EditorAction.h"

#include <QWidget>
#include <functional>
#include <optional>

namespace pelvane {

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
};

}  // namespace pelvane
