#pragma once

#include "Platform/Rect.h"
#include "Widgets/AccessiblePress.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QVariantAnimation;

namespace pelvane {

// The floating windows of a running recording: a dashed red ring just outside the area, the 3-2-1 disc
// and the control bar. They are frameless, always on top, never activate and never take the keyboard.
// A grab of the root records whatever is on screen, so the ring is a shaped window that covers only the
// band outside the area; the bar sits outside the area, on another screen when the area leaves no room on
// its own, and is recorded only where no screen has room.
namespace RecordingChrome {

// The border panel around `rect` (global points), grown by 4 points; shown.
QWidget* makeBorder(const Rect& rect);
// The 120 × 120 countdown disc centred on `rect`; shown.
QWidget* makeCountdown(const Rect& rect);
void setCountdownDigit(QWidget* countdown, int digit);
// Whether translucent windows can be shown (a compositing manager runs).
bool translucent();

}  // namespace RecordingChrome

// The bar's hand-drawn Stop and Cancel buttons; assistive tools press them as a click does.
class BarButton : public QWidget, public AccessiblePress {
    Q_OBJECT
public:
    enum class Kind { stop, cancel };
    BarButton(Kind kind, std::function<void()> action, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    bool hovering() const { return hovering_; }
    bool pressed() const { return pressed_; }
    QSize sizeHint() const override;
    void accessiblePress() override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    Kind kind_;
    std::function<void()> action_;
    bool hovering_ = false;
    bool pressed_ = false;
};

// The control bar: pulsing dot, elapsed time, Stop and Cancel.
class RecordingControlBar {
public:
    static constexpr double width = 196;
    static constexpr double height = 44;

    RecordingControlBar(std::function<void()> onStop, std::function<void()> onCancel);
    ~RecordingControlBar();

    // Shows the elapsed time, "%d:%02d".
    void setSeconds(double seconds);
    QString timeText() const;
    // Puts the bar's bottom-left corner at a global point (y up).
    void place(Point origin);
    void show();
    QWidget* panel() const { return panel_.data(); }
    BarButton* stopButton() const { return stop_; }
    BarButton* cancelButton() const { return cancel_; }

    // Where the bar goes for an area and the visible frame of its screen, so that it stays out of the
    // recording wherever there is room: centred 12 points below the area, else 12 points above it, else
    // 12 points beside it, kept 8 points inside the frame; else at the top of the first of the `others`
    // (the visible frames of the other screens) that holds it; else at the top of its own frame, over the
    // area.
    static Point origin(const Rect& area, const Rect& visible, const std::vector<Rect>& others = {},
                        Size bar = Size{width, height});

private:
    QPointer<QWidget> panel_;
    QLabel* time_ = nullptr;
    BarButton* stop_ = nullptr;
    BarButton* cancel_ = nullptr;
    std::function<void()> onStop_;
    std::function<void()> onCancel_;
};

}  // namespace pelvane
