#pragma once

#include <QString>
#include <QUrl>
#include <functional>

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

    // Told (title and body) when nothing could open a folder, file or link; start-up wires the notifier.
    using ProblemHandler = std::function<void(const QString& title, const QString& body)>;
    static void setProblemHandler(ProblemHandler handler);
};

}  // namespace pelvane
