/*
 * Stacks a page's groups in a column and runs its registered updates, in order of registration,
 * whenever the settings signal a change.
 */
#include "UI/Settings/SettingsPageBody.h"

#include "Models/AppSettings.h"

#include <QVBoxLayout>

namespace pelvane {

SettingsPageBody::SettingsPageBody(AppSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(18);
    connect(&settings_, &AppSettings::changed, this, &SettingsPageBody::refresh);
}

void SettingsPageBody::addGroup(QWidget* group) { layout_->addWidget(group); }

void SettingsPageBody::onChange(std::function<void()> update) { updates_.push_back(std::move(update)); }

void SettingsPageBody::refresh() {
    // An update must not call onChange: growing the vector would invalidate this loop.
    for (const auto& update : updates_) update();
}

}  // namespace pelvane
