#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
#include <QScrollArea>
class QVBoxLayout;

namespace halvor {

// One page of a settings window, identified by a string.
struct SettingsPage {
    QString id;
    QString title;
    QString subtitle;
    QString symbol;
    QColor tile;
    bool showsHeader = true;
    bool startsGroup = false;
};

// The two-pane settings layout: a sidebar of page buttons with the app's name and version line, a hairline,
// and the selected page under its header. The selection belongs to the caller; the shell only shows it and
// reports clicks.
class SettingsShell : public QWidget {
    Q_OBJECT
public:
    using PageFactory = std::function<QWidget*(const QString& id)>;

    SettingsShell(QString appName, std::vector<SettingsPage> pages, PageFactory page,
                  PageFactory accessory = nullptr, QWidget* parent = nullptr);

    QString selection() const { return selection_; }
    // Shows the page; builds its content afresh even when the id is the same.
    void setSelection(const QString& id);

    // "Version 1.4 (57)"; "–" stands for a missing short version; no build part when the build is missing or
    // equal to the short version.
    static QString versionLine(const std::optional<QString>& shortVersion, const std::optional<QString>& build);
    // The line for this build.
    static QString versionLine();

    // The parts, for callers and tests.
    QWidget* sidebar() const { return sidebar_; }
    QWidget* pageButton(const QString& id) const;
    QWidget* header() const { return header_; }  // null when the page shows none
    QScrollArea* scrollArea() const { return scroll_; }  // null when the page does not scroll
    QWidget* content() const { return content_; }

signals:
    // The user picked a page in the sidebar.
    void selectionRequested(const QString& id);

private:
    void rebuildPageArea();

    std::vector<SettingsPage> pages_;
    PageFactory page_;
    PageFactory accessory_;
    QString selection_;
    QWidget* sidebar_;
    std::vector<QWidget*> buttons_;
    QWidget* pageArea_;
    QVBoxLayout* pageLayout_;
    QPointer<QWidget> header_;
    QPointer<QScrollArea> scroll_;
    QPointer<QWidget> content_;
    QPointer<QWidget> body_;
};

}  // namespace halvor
