/*
 * Looks up, sorts and merges release notes kept as an ordered table. Lookup matches the exact text
 * of a version, while sorting goes by compare(), so "1.01" and "1.1" are separate entries that
 * sort as equals. Merging builds a new object and leaves this one unchanged.
 */
#include "HalvorUpdates/VersionNotes.h"

#include "HalvorUpdates/Updater.h"

#include <algorithm>

namespace halvor {

// The first entry wins if a version stands in the table twice.
QStringList VersionNotes::lines(const QString& version) const {
    for (const auto& [key, value] : byVersion_) {
        if (key == version) return value;
    }
    return {};
}

QStringList VersionNotes::current() const { return lines(Updater::appVersion()); }

QStringList VersionNotes::versionsNewestFirst() const {
    QStringList versions;
    for (const auto& entry : byVersion_) versions << entry.first;
    std::stable_sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return compare(a, b) > 0; });
    return versions;
}

VersionNotes VersionNotes::filledFrom(const QMap<QString, QStringList>& more) const {
    Table table = byVersion_;
    for (auto it = more.begin(); it != more.end(); ++it) {
        if (lines(it.key()).isEmpty() && !it.value().isEmpty()) {
            // An entry without lines counts as missing. It is erased before the new one is
            // appended, so the version does not appear twice.
            std::erase_if(table, [&](const auto& entry) { return entry.first == it.key(); });
            table.emplace_back(it.key(), it.value());
        }
    }
    return VersionNotes(std::move(table));
}

// Walks both strings together. For "0.10" and "0.9" the "0" and "." match, then the run of two
// digits beats the run of one.
int VersionNotes::compare(const QString& a, const QString& b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            // Compare digit runs by value: skip leading zeros, then the longer run is larger.
            qsizetype si = i;
            qsizetype sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            qsizetype ei = si;
            qsizetype ej = sj;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            for (qsizetype k = 0; k < ei - si; ++k) {
                if (a[si + k] != b[sj + k]) return a[si + k] < b[sj + k] ? -1 : 1;
            }
            // Both indexes jump past their whole run, as equal runs can differ in leading zeros.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // The string with something left over comes later: "1.0" is before "1.0.0".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace halvor
