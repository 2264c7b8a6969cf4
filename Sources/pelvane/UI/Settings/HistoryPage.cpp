/*
 * Builds the history settings as one group of rows and handles the request to clear stored text.
 * The switches and menus write straight to the settings through their bindings and are brought up
 * to date by a single onChange() callback. The clear button takes another path: it opens a
 * question, and only the confirming button runs the clearText_ function, which a caller can supply
 * in place of the shared store's.
 */
#include "UI/Settings/HistoryPage.h"

#include "Halvor/SettingsRow.h"
#include "Halvor/Theme.h"
#include "Halvor/ThemeButton.h"
#include "History/HistoryStore.h"
#include "UI/Settings/SettingsControls.h"

#include <QMessageBox>
#include <QPushButton>

namespace pelvane {

namespace Tile = halvor::Theme::Tile;
using halvor::SettingsGroup;
using halvor::SettingsRow;

// With no `clearText` given, the fallback looks up the shared store when it is run, not when the
// page is built.
HistoryPage::HistoryPage(AppSettings& settings, std::function<void()> clearText, QWidget* parent)
    : SettingsPageBody(settings, parent),
      clearText_(clearText ? std::move(clearText) : [] { HistoryStore::shared().clearText(); }) {
    auto* group = new SettingsGroup("History", this);
    auto* saveCopies = toggle("Save copied captures", PELVANE_SETTING_BINDING(settings, bool, saveCopies, SaveCopies));
    group->addRow(new SettingsRow("doc.on.doc.fill", Tile::purple(), "Save copied captures",
                                  QString("Copy also saves the capture in your save folder, so it's in the history. "
                                          "Off: Copy only uses the clipboard."),
                                  saveCopies));
    auto* keep = toggle("Keep copied text", PELVANE_SETTING_BINDING(settings, bool, keepHistory, KeepHistory));
    group->addRow(new SettingsRow("clock.arrow.circlepath", Tile::blue(), "Keep copied text",
                                  QString("The history lists the captures in your save folder. This also keeps text "
                                          "from Capture Text, on this computer only."),
                                  keep));
    std::vector<std::pair<HistoryEdge, QString>> edges;
    // Labels are the raw values with the first letter raised, so a value "abc" would read "Abc". A
    // new enum case gets its menu entry without a change here, but its raw value must not be
    // empty, since label[0] is written to.
    for (HistoryEdge edge : allCases<HistoryEdge>()) {
        QString label = rawValue(edge);
        label[0] = label[0].toUpper();
        edges.emplace_back(edge, label);
    }
    auto* edge = menuPicker<HistoryEdge>(
        "Show history on", PELVANE_SETTING_BINDING(settings, HistoryEdge, historyEdge, HistoryEdge), edges);
    group->addRow(new SettingsRow("sidebar.right", Tile::purple(), "Show history on",
                                  QString("The screen edge the history slides in from."), edge));
    auto* retention = menuPicker<HistoryRetention>(
        "Show captures from",
        PELVANE_SETTING_BINDING(settings, HistoryRetention, historyRetention, HistoryRetention),
        {{HistoryRetention::day, "Last day"},
         {HistoryRetention::week, "Last week"},
         {HistoryRetention::month, "Last month"},
         {HistoryRetention::forever, "All"}});
    group->addRow(new SettingsRow(
        "calendar", Tile::gray(), "Show captures from",
        QString("pelvane never deletes your captures; this only sets how far back the history goes."), retention));
    // The button has no value to show, so it is left out of the refresh callback below.
    auto* clear = halvor::ThemeButton::secondary("Clear Text…", 28, 12, QFont::Medium);
    clear->setObjectName("clearText");
    connect(clear, &QPushButton::clicked, this, &HistoryPage::clearHistory);
    group->addRow(new SettingsRow("trash.fill", Tile::red(), "Clear copied text",
                                  QString("Your saved captures are not touched."), clear));
    addGroup(group);

    onChange([saveCopies, keep, edge, retention] {
        saveCopies->refresh();
        keep->refresh();
        edge->refresh();
        retention->refresh();
    });
}

void HistoryPage::clearHistory() {
    // The parent is the window rather than the page, so the question can stay up when the page
    // goes away.
    auto* alert = new QMessageBox(QMessageBox::Warning, "Clear the copied text?", "Clear the copied text?",
                                  QMessageBox::NoButton, window());
    alert->setObjectName("clearTextAlert");
    alert->setInformativeText(
        "Text from Capture Text is removed from the history. Your saved captures stay in your folder.");
    QPushButton* confirm = alert->addButton("Clear Text", QMessageBox::DestructiveRole);
    alert->addButton("Cancel", QMessageBox::RejectRole);
    // Return therefore confirms the clearing, while Escape picks Cancel, the one button with the
    // reject role.
    alert->setDefaultButton(confirm);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // The store outlives the page; the page may be closed while the question is up.
    connect(alert, &QMessageBox::buttonClicked, alert, [confirm, clear = clearText_](QAbstractButton* button) {
        // Buttons are told apart by pointer, so their wording can change freely. Cancel ends up
        // here too and does nothing.
        if (button == confirm) clear();
    });
    alert->open();
}

}  // namespace pelvane
