#include "UI/Toolbar/EditorFooter.h"

namespace pelvane {

// Placeholder until the footer's controls are built: keeps the interface linkable.
EditorFooter::EditorFooter(QSizeF, QWidget* parent) : QWidget(parent) {}
EditorFooter::~EditorFooter() = default;
void EditorFooter::showZoom(double, bool) {}
void EditorFooter::showPointer(std::optional<QPointF>) {}
void EditorFooter::showHint(Tool) {}
double EditorFooter::magnification() const { return 1; }
bool EditorFooter::fits() const { return true; }

}  // namespace pelvane
