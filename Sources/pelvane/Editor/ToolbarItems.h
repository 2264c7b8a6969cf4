#pragma once

#include "Annotation/Tool.h"
#include "Widgets/Lucide.h"

#include <QString>
#include <array>

namespace pelvane {

// The drawing tools both toolbars offer, in their order, with icon and tooltip.
namespace ToolbarItems {

struct Item {
    Lucide icon;
    Tool tool;
    const char* tip;
};

inline constexpr std::array<Item, 10> tools{{
    {Lucide::mousePointer, Tool::move, "Move / select"},
    {Lucide::pencil, Tool::pencil, "Pencil"},
    {Lucide::highlighter, Tool::highlight, "Highlighter"},
    {Lucide::line, Tool::line, "Line"},
    {Lucide::arrowUpRight, Tool::arrow, "Arrow"},
    {Lucide::square, Tool::rect, "Rectangle"},
    {Lucide::circle, Tool::ellipse, "Ellipse"},
    {Lucide::type, Tool::text, "Text"},
    {Lucide::counter, Tool::sequence, "Counter"},
    {Lucide::mosaic, Tool::mosaic, "Mosaic / redact"},
}};

}  // namespace ToolbarItems

}  // namespace pelvane
