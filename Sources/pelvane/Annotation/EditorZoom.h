#pragma once

namespace pelvane {

// The zoom commands of an editor window: its View menu, its canvas keys and its footer's buttons.
enum class EditorZoom { zoomIn, zoomOut, actualSize, fit };

}  // namespace pelvane
