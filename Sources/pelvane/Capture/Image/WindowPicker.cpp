#include "Capture/Image/WindowPicker.h"

#include "Models/AppSettings.h"

namespace pelvane {

WindowPicker::WindowPicker(QObject* parent) : QObject(parent), settings_(nullptr) {}

WindowPicker::WindowPicker(AppSettings& settings, QObject* parent) : QObject(parent), settings_(&settings) {}

WindowPicker::~WindowPicker() = default;

AppSettings& WindowPicker::settings() const { return settings_ ? *settings_ : AppSettings::shared(); }

void WindowPicker::pick(Completion completion) {
    if (completion_) finish(std::nullopt, 0);
    completion_ = std::move(completion);
    targets_ = onScreenWindows();
    hovered_.reset();
}

void WindowPicker::update(Point at) {
    std::optional<Target> next;
    for (const Target& target : targets_) {
        if (target.frame.contains(at)) {
            next = target;
            break;
        }
    }
    if (next == hovered_) return;
    hovered_ = std::move(next);
    emit hoveredChanged();
}

void WindowPicker::finish(std::optional<Target> target, uint64_t modifiers) {
    windows_.clear();
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(target), modifiers);
}

std::vector<WindowPicker::Target> WindowPicker::onScreenWindows() { return {}; }

bool WindowPicker::isPicking() const { return static_cast<bool>(completion_); }

std::vector<WindowPickerWindow*> WindowPicker::windows() const { return {}; }

QString WindowPicker::hintText() const { return QString(); }

}  // namespace pelvane
