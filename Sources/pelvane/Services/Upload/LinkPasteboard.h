#pragma once

#include <QString>

namespace pelvane {

// Where an uploaded object's link goes for the user to paste.
class LinkPasteboard {
public:
    virtual ~LinkPasteboard() = default;
    // Replaces the whole contents with the link as one plain string.
    virtual void copyLink(const QString& link) = 0;
};

// The system clipboard. May be called from any thread; the clipboard itself is touched on the GUI thread.
class SystemLinkPasteboard : public LinkPasteboard {
public:
    void copyLink(const QString& link) override;
};

}  // namespace pelvane
