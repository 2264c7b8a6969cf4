/*
 * Orders two version names by cutting each into a release list and a pre-release list and
 * comparing them part by part, where the first difference decides. compare() parses both sides,
 * goes through the release parts and looks at the pre-release parts only when the releases are
 * equal. Everything stays text, and nothing is kept between calls.
 */
#include "HalvorUpdates/ReleaseVersion.h"

#include <QStringList>

namespace halvor::ReleaseVersion {

namespace {

bool isNumber(const QString& part) {
    if (part.isEmpty()) return false;
    for (const QChar c : part) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digit strings by value without converting them, so no length overflows.
int compareNumbers(QStringView a, QStringView b) {
    while (a.size() > 1 && a.front() == '0') a = a.mid(1);
    while (b.size() > 1 && b.front() == '0') b = b.mid(1);
    // With leading zeros gone, more digits means a larger value: "10" beats "9" by 2 digits to 1.
    // The loops leave a last digit, so "000" equals "0".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int compareParts(const QString& a, const QString& b) {
    const bool na = isNumber(a);
    const bool nb = isNumber(b);
    if (na && nb) return compareNumbers(a, b);
    // This holds for release parts too, so "1.5" is below "1.x".
    if (na != nb) return na ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

struct Parsed {
    QStringList release;
    QStringList preRelease;
};

// The build suffix is cut first, so a dash inside it starts no pre-release. "v1.2-rc.1+a-b" gives
// release [1, 2] and pre-release [rc, 1].
Parsed parse(const QString& version) {
    QString text = version.section('+', 0, 0);
    if (text.startsWith('v') || text.startsWith('V')) text.remove(0, 1);
    const qsizetype dash = text.indexOf('-');
    Parsed parsed;
    parsed.release = text.left(dash < 0 ? text.size() : dash).split('.');
    if (dash >= 0) parsed.preRelease = text.mid(dash + 1).split('.');
    return parsed;
}

}  // namespace

int compare(const QString& a, const QString& b) {
    const Parsed pa = parse(a);
    const Parsed pb = parse(b);
    // Missing release numbers count as zero.
    const qsizetype count = std::max(pa.release.size(), pb.release.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QString x = i < pa.release.size() ? pa.release[i] : QStringLiteral("0");
        const QString y = i < pb.release.size() ? pb.release[i] : QStringLiteral("0");
        if (const int order = compareParts(x, y)) return order;
    }
    if (pa.preRelease.isEmpty() != pb.preRelease.isEmpty()) return pa.preRelease.isEmpty() ? 1 : -1;
    for (qsizetype i = 0; i < std::min(pa.preRelease.size(), pb.preRelease.size()); ++i) {
        if (const int order = compareParts(pa.preRelease[i], pb.preRelease[i])) return order;
    }
    // All shared identifiers were equal here, so "1.0-rc" comes before "1.0-rc.1".
    if (pa.preRelease.size() != pb.preRelease.size()) return pa.preRelease.size() < pb.preRelease.size() ? -1 : 1;
    return 0;
}

}  // namespace halvor::ReleaseVersion
