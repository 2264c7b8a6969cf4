#pragma once

#include "HalvorUpdates/VersionNotes.h"

#include <QDateTime>
#include <QWidget>
#include <functional>
#include <optional>

class QDialog;
class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace halvor {
class ThemeToggle;
class Updater;
}  // namespace halvor

namespace pelvane {

// The Updates page: a status card that follows the updater's check state (headline, pill, status line and
// one action), the running version's notes with the version history, and the two automatic-update
// switches. Redraws on every change the updater announces.
class UpdatesPage : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    UpdatesPage(halvor::Updater& updater, halvor::VersionNotes notes, QString checkHint, QWidget* parent = nullptr,
                Clock now = &QDateTime::currentDateTimeUtc);
    // The running version's lines given directly: no version history.
    UpdatesPage(halvor::Updater& updater, QStringList releaseNotes, QString checkHint, QWidget* parent = nullptr,
                Clock now = &QDateTime::currentDateTimeUtc);

    // The shown texts and parts, for tests.
    QString headline() const;
    QString pillText() const;  // empty without a pill
    QString statusLine() const;
    QString buttonTitle() const;
    bool buttonEnabled() const;
    QWidget* actionButton() const { return action_; }
    QPushButton* historyButton() const { return historyButton_; }
    QWidget* notesBlock() const { return notesBlock_; }
    QWidget* notesCard() const { return notesCard_; }
    halvor::ThemeToggle* checksToggle() const { return checksToggle_; }
    halvor::ThemeToggle* installsToggle() const { return installsToggle_; }
    QWidget* installsRow() const { return installsRow_; }
    QWidget* permissionCard() const { return permissionCard_; }
    QDialog* historySheet() const { return sheet_; }
    // The split button's menu, as it pops up.
    QMenu* makeInstallMenu();

    void showHistory();

private:
    UpdatesPage(halvor::Updater& updater, QStringList releaseNotes, std::optional<halvor::VersionNotes> history,
                QString checkHint, QWidget* parent, Clock now);
    void refresh();
    QString versionLine() const;

    halvor::Updater& updater_;
    QStringList releaseNotes_;
    std::optional<halvor::VersionNotes> history_;
    QString checkHint_;
    Clock now_;

    QLabel* headline_ = nullptr;
    QWidget* pillSlot_ = nullptr;
    QWidget* pill_ = nullptr;
    QString pillText_;
    QLabel* status_ = nullptr;
    QWidget* actionSlot_ = nullptr;
    QWidget* action_ = nullptr;
    QString actionTitle_;
    QWidget* notesBlock_ = nullptr;
    QWidget* notesCard_ = nullptr;
    QPushButton* historyButton_ = nullptr;
    QWidget* permissionCard_ = nullptr;
    halvor::ThemeToggle* checksToggle_ = nullptr;
    halvor::ThemeToggle* installsToggle_ = nullptr;
    QWidget* installsRow_ = nullptr;
    QDialog* sheet_ = nullptr;
};

}  // namespace pelvane
