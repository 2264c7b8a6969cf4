#pragma once

#include <QString>
#include <QUrl>

namespace pelvane {

// Showing and opening files and links with the desktop's own applications.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Shows the file selected in the file manager, or at least its folder.
    virtual void reveal(const QString& path) = 0;
    // Opens a file or link with its default application.
    virtual void open(const QUrl& url) = 0;

    // The file manager's ShowItems over D-Bus, falling back to opening the folder; xdg-open for the rest.
    static Workspace& system();
};

}  // namespace pelvane
