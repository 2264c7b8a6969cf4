#pragma once

#include "Annotation/TextOptions.h"
#include "Annotation/Tool.h"

#include <QColor>
#include <cstdint>

namespace pelvane {

// What toolbars and keys send to the editor's host. The editing cases are applied by the editor; the
// output cases (copy, save, upload, copyText, close) go on to the host unchanged.
struct EditorAction {
    enum class Kind { selectTool, selectColor, setSize, setTextOptions, undo, redo, copy, save, upload, copyText, close };

    Kind kind;
    Tool tool = Tool::none;         // selectTool
    QColor color;                   // selectColor
    int64_t width = 0, height = 0;  // setSize
    TextOptions textOptions;        // setTextOptions

    explicit EditorAction(Kind kind = Kind::close) : kind(kind) {}

    static EditorAction selectTool(Tool t) {
        EditorAction a(Kind::selectTool);
        a.tool = t;
        return a;
    }
    static EditorAction selectColor(QColor c) {
        EditorAction a(Kind::selectColor);
        a.color = c;
        return a;
    }
    static EditorAction setSize(int64_t w, int64_t h) {
        EditorAction a(Kind::setSize);
        a.width = w;
        a.height = h;
        return a;
    }
    static EditorAction setTextOptions(TextOptions o) {
        EditorAction a(Kind::setTextOptions);
        a.textOptions = o;
        return a;
    }
    static EditorAction undo() { return EditorAction(Kind::undo); }
    static EditorAction redo() { return EditorAction(Kind::redo); }
    static EditorAction copy() { return EditorAction(Kind::copy); }
    static EditorAction save() { return EditorAction(Kind::save); }
    static EditorAction upload() { return EditorAction(Kind::upload); }
    static EditorAction copyText() { return EditorAction(Kind::copyText); }
    static EditorAction close() { return EditorAction(Kind::close); }

    bool isOutput() const {
        return kind == Kind::copy || kind == Kind::save || kind == Kind::upload || kind == Kind::copyText ||
               kind == Kind::close;
    }

    bool operator==(const EditorAction&) const = default;
};

}  // namespace pelvane
