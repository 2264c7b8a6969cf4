#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <vector>

namespace halvor {

// Release notes by version, as users see versions ("0.6.5"), and the two questions the Updates page asks.
class VersionNotes {
public:
    // Keys keep the order in which they are given, for versions that compare equal.
    using Table = std::vector<std::pair<QString, QStringList>>;

    explicit VersionNotes(Table byVersion = {}) : byVersion_(std::move(byVersion)) {}

    const Table& byVersion() const { return byVersion_; }
    // The lines of a version; none when it has no entry.
    QStringList lines(const QString& version) const;
    // The lines of the running version.
    QStringList current() const;
    // Every version, newest first (a stable sort under compare()).
    QStringList versionsNewestFirst() const;
    // These notes, and the given ones for the versions they have none for.
    VersionNotes filledFrom(const QMap<QString, QStringList>& more) const;

    // Numeric string order: runs of digits by their value, everything else character by character.
    // Negative, zero or positive as a is before, equal to or after b.
    static int compare(const QString& a, const QString& b);

private:
    Table byVersion_;
};

}  // namespace halvor
