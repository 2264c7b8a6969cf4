/*
 * Copies what the editor needs out of Qt key and wheel events into plain values that keep no
 * reference to the event.
 */
#include "Annotation/EditorInput.h"

#include "Platform/KeyTable.h"

#include <QKeyEvent>
#include <QWheelEvent>

namespace pelvane {

std::optional<KeyInput> KeyInput::fromEvent(const QKeyEvent& event) {
    const auto stroke = KeyTable::strokeFromEvent(event);
    if (!stroke) return std::nullopt;
    return KeyInput{stroke->keyCode, stroke->flags, event.text(), event.isAutoRepeat()};
}

WheelInput WheelInput::fromEvent(const QWheelEvent& event) {
    WheelInput input;
    input.precise = !event.pixelDelta().isNull();
    // Qt counts 120 to a standard wheel notch, so -240 becomes -2.0; the floating divisor keeps
    // partial notches, 30 giving 0.25.
    input.deltaY = input.precise ? event.pixelDelta().y() : event.angleDelta().y() / 120.0;
    input.phaseBegan = event.phase() == Qt::ScrollBegin;
    input.momentum = event.phase() == Qt::ScrollMomentum;
    return input;
}

}  // namespace pelvane
