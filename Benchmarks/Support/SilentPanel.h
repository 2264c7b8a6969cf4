#pragma once

#include "UI/History/HistoryPanel.h"

// The history panel's services over a store and settings, with every notice, upload and diary line going
// nowhere: what a benchmark of the panel itself needs.
inline pelvane::HistoryPanel::Services silentPanelServices(pelvane::HistoryStore& store, pelvane::AppSettings& settings) {
    using namespace pelvane;
    HistoryPanel::Services services;
    services.store = &store;
    services.settings = &settings;
    services.post = [](const QString&, const QString&, double, const Notifier::Action&) {};
    services.error = [](const std::exception&) {};
    services.reveal = [](const QString&) {};
    services.upload = [](const QUrl&, CaptureKind) -> UploadResult { return {}; };
    services.note = [](const QString&) {};
    return services;
}
