#pragma once

#include <QString>
#include <optional>

namespace pelvane {

// The information-list keys of the application: compiled-in name, identifier and versions, plus the
// optional install-time values (report service, update feed and key) read from "bundle-info.json" beside
// the executable, written when the program is installed and never committed. Nothing in the environment or
// in the user's configuration replaces that file: whoever could, could also choose which updates run.
class BundleInfo {
public:
    static constexpr const char* name = "pelvane";
    static constexpr const char* identifier = "com.tallowin.pelvane";

    // The released version: the "VERSION" file of the installed release (<folder>/VERSION for
    // <folder>/bin/pelvane) when it holds a version name, else the compiled-in "0.6.5".
    static QString shortVersion();
    static QString buildVersion();  // build number

    // An install-time value by its key, such as "LumekoReportURL"; nothing when absent or empty.
    static std::optional<QString> value(const QString& key);
    // The install-time file: "bundle-info.json" beside the executable.
    static QString filePath();

    // Tests read their own file instead; an empty path goes back to the one beside the executable. Only
    // code can call this, so the installed program always reads its own.
    static void useFileForTesting(const QString& path);
};

}  // namespace pelvane
