#pragma once

#include "Support/TestEnvironment.h"

#include <QMouseEvent>
#include <QTest>
#include <QWidget>

namespace pelvane::test {

// A frameless window above everything, as overlays and pickers are, that counts the presses it gets.
class ClickProbe : public QWidget {
public:
    explicit ClickProbe(QRect frame)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::X11BypassWindowManagerHint) {
        setGeometry(frame);
        show();
        raise();
    }
    int presses = 0;

    // Clicks its centre with the real pointer; true when the press arrived.
    bool clickedForReal() {
        if (!QTest::qWaitForWindowExposed(this, 10000)) return false;
        const QPoint centre = geometry().center();
        xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
        return QTest::qWaitFor([this] { return presses > 0; }, 5000);
    }

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

}  // namespace pelvane::test
