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
// Both members must be strings; anything else does not read.
std::optional<Credentials> load();
// Writes atomically with mode 0600 from the start; failures are logged, never reported.
void save(const Credentials& credentials);
void remove();

}  // namespace CredentialFile

}  // namespace pelvane
