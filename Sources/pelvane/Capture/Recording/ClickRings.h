#pragma once

#include "Platform/Rect.h"

#include <memory>

namespace pelvane {

class GlobalClicks;

// While a recording shows clicks: each mouse-button press inside the area (left and bottom edges in, right
// and top out) shows a 56-point ring around the pointer that grows and fades in 0.4 s and goes after
// 0.45 s. The ring is a real window, so the recording shows it. Main thread only.
class ClickRings {
public:
    explicit ClickRings(const Rect& area);
    ~ClickRings();

    void start();
    void stop();
    bool isWatching() const { return monitor_ != nullptr; }
    // Shows one ring at a global point (y up) when the area holds it.
    void click(Point point);

    const Rect& area() const { return area_; }
    // Rings on screen now.
    static int ringsShown();

private:
    Rect area_;
    std::unique_ptr<GlobalClicks> monitor_;
};

}  // namespace pelvane
