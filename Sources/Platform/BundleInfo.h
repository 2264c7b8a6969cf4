#pragma once

#include <QString>
#include <optional>

namespace pelvane {

// The information-list keys of the application: compiled-in name, identifier and versions, plus the
// optional install-time values (report service, update feed) read from a JSON file that is never
// committed. The file is "bundle-info.json" beside the executable or in $XDG_CONFIG_HOME/pelvane, or the
// path in PELVANE_BUNDLE_INFO.
class BundleInfo {
public:
    static constexpr const char* name = "pelvane";
    static constexpr const char* identifier = "com.tallowin.pelvane";

    static QString shortVersion();  // "0.6.5"
    static QString buildVersion();  // build number

    // An install-time value by its key, such as "LumekoReportURL"; nothing when absent or empty.
    static std::optional<QString> value(const QString& key);

    // Reads the install-time file again (tests change PELVANE_BUNDLE_INFO).
    static void reload();
};

}  // namespace pelvane
