/*
 * Pins how version strings are ordered, for the notes listed newest first and for release names
 * with pre-release and build parts, and what is shown as the running version. Table rows give two
 * versions and the expected sign.
 */
#include "HalvorUpdates/Updater.h"
#include "HalvorUpdates/ReleaseVersion.h"
#include "HalvorUpdates/VersionNotes.h"

#include <gtest/gtest.h>

using namespace halvor;

TEST(VersionNotes, OrdersVersionsByTheirNumbers) {
    // As numbers 10 is above 9, where text order would put 0.9.0 first. 0.6.5 and 0.06.5 both stay
    // in the list, in the order given.
    const VersionNotes notes({{"0.9.0", {}}, {"0.10.0", {"a"}}, {"0.6.4", {}}, {"0.6.5", {"b", "c"}}, {"0.06.5", {}}});
    EXPECT_EQ(notes.versionsNewestFirst(), QStringList({"0.10.0", "0.9.0", "0.6.5", "0.06.5", "0.6.4"}));
    EXPECT_EQ(notes.lines("0.6.5"), QStringList({"b", "c"}));
    EXPECT_TRUE(notes.lines("2.0").isEmpty());
    EXPECT_TRUE(VersionNotes().versionsNewestFirst().isEmpty());

    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    for (const Case& c : {Case{"1.0.0", "1.0.0", 0}, Case{"1.0.10", "1.0.9", 1}, Case{"1.0", "1.0.1", -1},
                          Case{"1.2", "1.10", -1}, Case{"2.0b", "2.0a", 1}}) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        const int result = VersionNotes::compare(c.a, c.b);
        // Reduces the result to its sign, so a result of 5 passes for 1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
}

TEST(VersionNotes, TheRunningVersionWithoutAShortVersionIsADash) {
    EXPECT_EQ(Updater::appVersion(std::nullopt), QString::fromUtf8("\u2013"));
    // A null string counts as no version, like nullopt.
    EXPECT_EQ(Updater::appVersion(QString()), QString::fromUtf8("\u2013"));
    EXPECT_EQ(Updater::appVersion(QString("0.6.5")), "0.6.5");
    EXPECT_EQ(Updater::reopenKey(), "com.tallowin.pelvane.reopenUpdatesAfterInstall");
}

TEST(ReleaseVersion, OrdersTheWayReleaseNamesDo) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The twenty-digit number is beyond 64 bits, so parts cannot simply be parsed as integers.
    const Case cases[] = {
        {"1.10", "1.9", 1},           {"1.0", "1.0.0", 0},          {"0.6.5-beta", "0.6.5", -1},
        {"1.0.0-rc.1", "1.0.0", -1},  {"1.0.0-beta", "1.0.0-rc.1", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.9", "1.0.0", 0},
        {"1.0.0-beta", "0.9.9", 1},   {"99999999999999999999.0", "9.0", 1}, {"0.06.5", "0.6.5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(ReleaseVersion::compare(c.a, c.b), c.sign);
        // Swapping the pair must flip the sign, and equal versions stay at 0.
        EXPECT_EQ(ReleaseVersion::compare(c.b, c.a), -c.sign);
    }
}
