#pragma once

#include "Platform/Rect.h"
#include "UI/ToastClock.h"
#include "Services/ToastPresenter.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QScreen;

namespace pelvane {

class ToastWindow;

// The toast's geometry in points. Label frames are inside the panel with y up (the body is the lower line);
// `frame` is the panel in global points.
struct ToastLayout {
    static constexpr double maxTextWidth = 440;
    static constexpr double sideMargin = 18;
    static constexpr double verticalMargin = 9;
    static constexpr double lineGap = 1;
    static constexpr double topOffset = 24;

    double textWidth = 0;
    Rect titleFrame;
    Rect bodyFrame;
    Rect frame;

    // From the labels' natural single-line sizes and the visible frame of the chosen screen.
    static ToastLayout make(Size title, Size body, const Rect& visibleFrame);
    bool operator==(const ToastLayout&) const = default;
};

// The program's own notice: one small dark panel at the top centre of the screen under the mouse that never
// takes focus. A new toast replaces the old one at once.
class HUDToast : public QObject, public ToastPresenter {
    Q_OBJECT
public:
    static constexpr double fadeInSeconds = 0.15;
    static constexpr double fadeOutSeconds = 0.25;

    explicit HUDToast(ToastClock& clock = ToastClock::system(), QObject* parent = nullptr);
    ~HUDToast() override;

    static HUDToast& shared();

    void show(const QString& title, const QString& body, double duration, std::function<void()> onClick) override;
    void dismiss() override;

    // The panel on screen (also while it fades out), or nullptr.
    QWidget* panel() const;

    // The screen the next toast goes to: the one under the mouse, else the primary, else the first.
    static QScreen* screenUnderMouse();

private:
    static void orderOut(ToastWindow* window);

    ToastClock& clock_;
    QPointer<ToastWindow> panel_;
    ToastClock::Handle dismissWork_;
    std::function<void()> onClick_;
};

}  // namespace pelvane
