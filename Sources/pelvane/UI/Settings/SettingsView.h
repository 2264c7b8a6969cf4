#pragma once

#include "Halvor/SettingsShell.h"
#include "Models/SettingsTab.h"

#include <QWidget>
#include <vector>

namespace pelvane {

class AppSettings;
class SettingsRouter;
struct HotkeyPause;

// The settings window's content: the shell with the nine pages, its selection bound to the router. The
// selected page's content is built afresh each time it is shown.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    SettingsView(AppSettings& settings, SettingsRouter& router, QWidget* parent = nullptr,
                 const HotkeyPause* hotkeyPause = nullptr);

    // The nine page records, in sidebar order.
    static const std::vector<halvor::SettingsPage>& pages();
    static const halvor::SettingsPage& page(SettingsTab tab);

    halvor::SettingsShell* shell() const { return shell_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showPage(SettingsTab tab);

    SettingsRouter& router_;
    halvor::SettingsShell* shell_;
};

}  // namespace pelvane
