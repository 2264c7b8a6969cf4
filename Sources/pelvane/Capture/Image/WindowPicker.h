#pragma once

#include "Platform/Rect.h"
#include "Platform/WindowList.h"

#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelvane {

class AppSettings;
class WindowGeometry;
class WindowPickerWindow;

// Lets the user point at one on-screen window: a panel on every screen dims everything but the window
// under the pointer, outlines and labels it; a click picks it, Escape cancels.
class WindowPicker : public QObject {
    Q_OBJECT
public:
    struct Target {
        uint32_t windowID = 0;
        QString appName;
        Rect frame;  // global points, y up
        bool operator==(const Target&) const = default;
    };

    using Completion = std::function<void(std::optional<Target>, uint64_t modifierFlags)>;

    // The hint's wording follows AppSettings::shared(), or `settings` when given.
    explicit WindowPicker(QObject* parent = nullptr);
    explicit WindowPicker(AppSettings& settings, QObject* parent = nullptr);
    ~WindowPicker() override;

    // Starts a pick. The callback runs once: with the clicked window and the click's modifier flags
    // (KeyTable bits), or with no target and no flags when the pick is cancelled. A pick started while
    // another runs cancels the earlier one first.
    void pick(Completion completion);
    // Recomputes the hovered window for a point in global points; redraws when it changed.
    void update(Point at);
    // Closes the panels, then calls the stored callback once.
    void finish(std::optional<Target> target, uint64_t modifiers);

    // The windows that can be picked, front to back.
    static std::vector<Target> onScreenWindows();
    // The entries (front to back) as targets in global points, leaving out windows under 40 × 40 points.
    static std::vector<Target> candidates(const std::vector<WindowEntry>& entries, const WindowGeometry& geometry);

    bool isPicking() const;
    const std::optional<Target>& hovered() const { return hovered_; }
    const std::vector<Target>& targets() const { return targets_; }
    // The open panels, one per screen.
    std::vector<WindowPickerWindow*> windows() const;
    // The hint shown on the screen under the pointer.
    QString hintText() const;
    // The screen that holds the last point given to update(at:); it alone shows the hint.
    const QScreen* pointerScreen() const { return pointerScreen_; }

    // The panel that was last made the key window (focus is asked for only when it changes).
    void makeKey(WindowPickerWindow* window);

    // The screen as it is now, for panels that can't be see-through.
    static QImage backdrop(QScreen* screen);

signals:
    // Every panel was asked to repaint because the hovered window or the pointer's screen changed.
    void hoveredChanged();

private:
    AppSettings& settings() const;
    void redraw();

    AppSettings* settings_;
    std::vector<QPointer<WindowPickerWindow>> windows_;
    std::vector<Target> targets_;
    std::optional<Target> hovered_;
    Completion completion_;
    QPointer<QScreen> pointerScreen_;
    QPointer<WindowPickerWindow> keyWindow_;
    QMetaObject::Connection escape_;
};

}  // namespace pelvane
