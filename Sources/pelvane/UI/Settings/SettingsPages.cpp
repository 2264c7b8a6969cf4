#include "UI/Settings/SettingsPages.h"

#include "Halvor/Theme.h"
#include "Platform/Log.h"
#include "UI/Settings/GeneralPage.h"
#include "UI/Settings/HistoryPage.h"
#include "UI/Settings/ScreenshotsPage.h"
#include "UI/Settings/SettingsView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace pelvane {

QWidget* makeSettingsPage(SettingsTab tab, const SettingsPageContext& context) {
    switch (tab) {
    case SettingsTab::general: return new GeneralPage(context.settings);
    case SettingsTab::screenshots: return new ScreenshotsPage(context.settings);
    case SettingsTab::history: return new HistoryPage(context.settings);
    case SettingsTab::recording:
    case SettingsTab::appearance:
    case SettingsTab::shortcuts:
    case SettingsTab::cloud:
    case SettingsTab::updates:
    case SettingsTab::about: break;
    }
    return new UnavailablePage(SettingsView::page(tab).title);
}

UnavailablePage::UnavailablePage(const QString& title, QWidget* parent) : QWidget(parent) {
    setObjectName("unavailablePage");
    const QString text = QStringLiteral("The %1 page is not available in this build.").arg(title);
    static const Log log = appLog("Settings");
    log.info("%s", qUtf8Printable(text));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 24, 0, 24);
    auto* label = new QLabel(text, this);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(halvor::Theme::font(13));
    halvor::Theme::setInk(label, halvor::Theme::Token::inkSecondary);
    layout->addWidget(label);
}

}  // namespace pelvane
