#pragma once

#include "UI/Settings/SettingsPageBody.h"

#include <functional>

class QMessageBox;

namespace pelvane {

// What the capture history keeps and shows, and clearing its stored text.
class HistoryPage : public SettingsPageBody {
    Q_OBJECT
public:
    // `clearText` drops the stored texts; by default the shared history store's.
    explicit HistoryPage(AppSettings& settings, std::function<void()> clearText = {}, QWidget* parent = nullptr);

    // Asks first; clears only when "Clear Text" is chosen. The question does not hold up the event loop.
    void clearHistory();

private:
    std::function<void()> clearText_;
};

}  // namespace pelvane
