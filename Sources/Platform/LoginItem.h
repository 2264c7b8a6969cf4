#pragma once

#include <QString>

namespace pelvane {

// Launch at login as an XDG autostart entry (Desktop Entry "pelvane.desktop").
class LoginItem {
public:
    explicit LoginItem(QString desktopFilePath);

    // The entry exists and is neither hidden nor disabled.
    bool isEnabled() const;
    // Writes the entry atomically, starting `executable`. False with a reason when it cannot.
    bool registerItem(const QString& executable, QString* error);
    // Removes the entry. False with a reason when it cannot.
    bool unregisterItem(QString* error);

    // The Exec= value that runs exactly `executable`: quoted and escaped as the Desktop Entry rules say.
    static QString execValue(const QString& executable);

private:
    QString path_;
};

}  // namespace pelvane
