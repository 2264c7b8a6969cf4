#pragma once

#include "Models/SettingsTab.h"

#include <QObject>

namespace pelvane {

// The selected settings page. Setting the page it already holds stores it without a signal.
class SettingsRouter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    SettingsTab page() const { return page_; }
    void setPage(SettingsTab page);

signals:
    void pageChanged(pelvane::SettingsTab page);

private:
    SettingsTab page_ = SettingsTab::general;
};

}  // namespace pelvane
