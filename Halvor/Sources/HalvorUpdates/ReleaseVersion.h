#pragma once

#include <QString>

namespace halvor {

// Release names as the updater orders them: dot-separated numbers compared by value ("1.10" > "1.9",
// "1.0" == "1.0.0"), a pre-release ("1.0.0-beta", "1.0.0-rc.1") below its release, and "+build" ignored.
// Pre-release identifiers compare numerically when both are numbers, a number below a word, words
// character by character, and a shorter list below a longer one that starts with it.
namespace ReleaseVersion {

// Negative, zero or positive as a is older than, as new as or newer than b.
int compare(const QString& a, const QString& b);

}  // namespace ReleaseVersion

}  // namespace halvor
