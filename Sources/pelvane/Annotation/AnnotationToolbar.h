#pragma once

#include "Annotation/TextOptions.h"
#include "Annotation/Tool.h"

#include <QColor>
#include <optional>

namespace pelvane {

// What the annotation editor tells the toolbar that mirrors it.
class AnnotationToolbar {
public:
    virtual ~AnnotationToolbar() = default;

    virtual void setSelectedTool(Tool tool) = 0;
    virtual void setSelectedColor(const QColor& color) = 0;
    // Shows the text options control with these values; no value hides it.
    virtual void showTextOptions(const std::optional<TextOptions>& options) = 0;
};

}  // namespace pelvane
