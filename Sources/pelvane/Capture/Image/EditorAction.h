#pragma once

#include "Capture/Image/TextOptions.h"
#include "Capture/Image/Tool.h"

#include <QColor>
#include <cstdint>

namespace pelvane {

// What toolbars and keys send to the editor's host. The editing cases are applied by the editor; the
// output cases (copy, save, upload, copyText, close) go on to the host unchanged.
struct EditorAction {
    enum class Kind { selectTool, selectColor, setSize, setTextOptions, undo, redo, copy, save, upload, copyText, close };

    Kind kind = Kind::close;
    Tool tool = Tool::none;            // selectTool
    QColor color;                      // selectColor
    int64_t width = 0, height = 0;     // setSize
    TextOptions textOptions;           // setTextOptions

    static EditorAction selectTool(Tool t) { EditorAction a{Kind::selectTool}; a.tool = t; return a; }
    static EditorAction selectColor(QColor c) { EditorAction a{Kind::selectColor}; a.color = c; return a; }
    static EditorAction setSize(int64_t w, int64_t h) { EditorAction a{Kind::setSize}; a.width = w; a.height = h; return a; }
    static EditorAction setTextOptions(TextOptions o) { EditorAction a{Kind::setTextOptions}; a.textOptions = o; return a; }
    static EditorAction undo() { return {Kind::undo}; }
    static EditorAction redo() { return {Kind::redo}; }
    static EditorAction copy() { return {Kind::copy}; }
    static EditorAction save() { return {Kind::save}; }
    static EditorAction upload() { return {Kind::upload}; }
    static EditorAction copyText() { return {Kind::copyText}; }
    static EditorAction close() { return {Kind::close}; }

    bool isOutput() const {
        return kind == Kind::copy || kind == Kind::save || kind == Kind::upload || kind == Kind::copyText ||
               kind == Kind::close;
    }

    bool operator==(const EditorAction&) const = default;
};

}  // namespace pelvane
