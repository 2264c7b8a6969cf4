#pragma once

#include <QString>
#include <optional>

namespace pelvane {

// The upload keys on disk: "cloud-credentials.json" in the support folder, readable by the owner only.
namespace CredentialFile {

struct Credentials {
    QString accessKeyID;
    QString secretAccessKey;
    bool operator==(const Credentials&) const = default;
};

QString path();
// Both members must be strings; anything else, a link or a file of any other kind does not read. A file others
// could read is made owner-only before it is read. Temporaries an interrupted save left are removed.
std::optional<Credentials> load();
// Writes atomically: a 0600 temporary file, synced, renamed over the old one, folder synced. Failures are
// logged (never the keys) and give false with the system's reason in `error`.
bool save(const Credentials& credentials, QString* error = nullptr);
// Removes the file and any temporaries an interrupted save left.
void remove();
// Removes only the temporaries an interrupted save left, each holding the keys; once at start, before this run
// saves anything.
void removeLeftovers();
// Keeps a file (or link) that exists but does not read out of the way ("<name>.bad", "<name>.bad-2", ...),
// so that clearing the keys cannot delete what the user had. False when there was nothing to set aside.
bool setAsideUnreadable();

}  // namespace CredentialFile

}  // namespace pelvane
