#pragma once

#include "Annotation/EditorAction.h"

#include <QFuture>
#include <QImage>
#include <functional>
#include <memory>

class QScreen;

namespace pelvane {

// An editor window over a captured image, as the capture coordinator opens it. It hands its output
// actions back with the flattened image and learns from the returned future whether the output
// succeeded; it says once when it has closed. An output that goes on after the drawing is in the save
// folder (an Upload's transfer) calls `kept` at that moment.
class EditorWindow {
public:
    using Kept = std::function<void()>;
    using Output = std::function<QFuture<void>(const EditorAction& action, const QImage& image, Kept kept)>;
    using Closed = std::function<void()>;
    using Factory = std::function<std::unique_ptr<EditorWindow>(const QImage& image, double scale, Output output,
                                                                Closed closed)>;

    virtual ~EditorWindow() = default;
    // Shows the window centred on `screen` (the primary screen when null).
    virtual void present(QScreen* screen) = 0;
    // Before the program quits: saves a drawing the user has not handed out, as Save does, and closes
    // without asking. The future finishes once that is done (at once when there is nothing to save).
    virtual QFuture<void> saveBeforeQuit() { return QtFuture::makeReadyFuture(); }
    // Before a quit the user asked for: true when there is no drawing to lose or the user chose to discard
    // it, false when they kept it. The window stays open either way.
    virtual void askToDiscard(std::function<void(bool discard)> answer) { answer(true); }
};

}  // namespace pelvane
