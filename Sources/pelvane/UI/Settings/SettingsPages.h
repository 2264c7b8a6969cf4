#pragma once

#include "UI/Settings/SettingsTab.h"

#include <QWidget>

namespace pelvane {

class AppSettings;
class SettingsRouter;

// What a settings page is built from.
struct SettingsPageContext {
    AppSettings& settings;
    SettingsRouter& router;
};

// The one place a page's content is chosen: a new widget for the page, built afresh on every call.
QWidget* makeSettingsPage(SettingsTab tab, const SettingsPageContext& context);

// Stands in for a page this build does not have yet.
class UnavailablePage : public QWidget {
    Q_OBJECT
public:
    explicit UnavailablePage(const QString& title, QWidget* parent = nullptr);
};

}  // namespace pelvane
