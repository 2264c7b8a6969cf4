#pragma once

#include <QString>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;

namespace halvor {
class Updater;
}

namespace pelvane {

// One link of the About page's row.
struct AboutLink {
    QUuid id = QUuid::createUuid();
    QString title;
    std::function<void()> action;

    AboutLink(QString title, std::function<void()> action) : title(std::move(title)), action(std::move(action)) {}
    // Opens the address in the default browser; an address that is not a valid URL does nothing.
    static AboutLink url(QString title, const QString& address);
};

// The About page: the icon, the name, the version with the update status, the summary, a rule, the links
// and the footer. Holds no state; redraws when the updater announces a change.
class AboutPage : public QWidget {
    Q_OBJECT
public:
    AboutPage(halvor::Updater& updater, QString appName, QString summary, std::vector<AboutLink> links, QString footer,
              std::function<void()> showUpdates, QWidget* parent = nullptr);

    // "Version 0.6.5 (12)": the same line as the settings shell's.
    static QString versionLine();

    QLabel* versionLabel() const { return version_; }
    QLabel* statusLabel() const { return status_; }            // " · up to date", " · ", or empty
    QPushButton* availableLink() const { return available_; }  // shown while an update is offered
    const std::vector<QPushButton*>& linkButtons() const { return linkButtons_; }
    int separatorCount() const { return separators_; }

private:
    void refresh();

    halvor::Updater& updater_;
    std::function<void()> showUpdates_;
    QLabel* version_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* available_ = nullptr;
    std::vector<QPushButton*> linkButtons_;
    int separators_ = 0;
};

}  // namespace pelvane
