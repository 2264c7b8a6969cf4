#include "UI/Toolbar/HeaderToolbar.h"

namespace pelvane {

// Placeholder until the header toolbar's controls are built: keeps the interface linkable.
HeaderToolbar::HeaderToolbar(Handler, QWidget* parent) : QWidget(parent) {}
HeaderToolbar::~HeaderToolbar() = default;
void HeaderToolbar::setSelectedTool(Tool) {}
void HeaderToolbar::setSelectedColor(const QColor&) {}
void HeaderToolbar::showTextOptions(const std::optional<TextOptions>&) {}
void HeaderToolbar::centerTools(QWidget*) {}
Tool HeaderToolbar::selectedTool() const { return Tool::none; }

}  // namespace pelvane
