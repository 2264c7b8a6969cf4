/*
 * Checks how Config is filled from a JSON object, from the bundle and from system texts, and when
 * it is complete enough for sending. Values that are missing or of the wrong type turn into
 * fallbacks in fromInfo, and isComplete then judges the result. The bundle test relies on an
 * environment that has set the application name and XDG_DATA_HOME beforehand.
 */
#include "HalvorReports/Config.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using halvor::Config;

TEST(Config, MissingAndMistypedValuesTakeTheFallbacks) {
    const Config empty = Config::fromInfo({});
    EXPECT_EQ(empty.url, std::nullopt);
    EXPECT_EQ(empty.app, "");
    EXPECT_EQ(empty.key, "");
    EXPECT_FALSE(empty.isComplete());
    EXPECT_EQ(empty.version, "?");
    EXPECT_EQ(empty.build, "?");
    // The fallback is the running application's name; the next check makes sure that two empty
    // strings are not being compared.
    EXPECT_EQ(empty.appName, QCoreApplication::applicationName());
    EXPECT_FALSE(empty.appName.isEmpty());

    // Other JSON types are not turned into text: 12 gives an empty app and not "12", so the config
    // stays incomplete despite its good URL.
    const Config mistyped = Config::fromInfo(QJsonObject{
        {"LumekoReportURL", "https://reports.example/v1"}, {"LumekoReportApp", 12}, {"LumekoReportKey", true}});
    EXPECT_TRUE(mistyped.url.has_value());
    EXPECT_EQ(mistyped.app, "");
    EXPECT_EQ(mistyped.key, "");
    EXPECT_FALSE(mistyped.isComplete());
}

// With app and key filled in, https is enough. Plain http passes only if the host is loopback and
// the switch is on; either one alone is refused.
TEST(Config, SendingNeedsAnHttpsEndpointAppAndKey) {
    struct Case {
        const char* url;
        const char* app;
        const char* key;
        bool loopbackSwitch;
        bool complete;
    };
    const Case cases[] = {
        {"https://reports.example/v1", "pelvane", "k", false, true},
        {"https://reports.example/v1", "", "k", false, false},
        {"https://reports.example/v1", "pelvane", "", false, false},
        {"ht tp://bad", "pelvane", "k", false, false},
        {"http://reports.example/v1", "pelvane", "k", false, false},
        {"http://reports.example/v1", "pelvane", "k", true, false},
        {"http://127.0.0.1:8080/r", "pelvane", "k", false, false},
        {"http://127.0.0.1:8080/r", "pelvane", "k", true, true},
        {"ftp://reports.example/", "pelvane", "k", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Config config = Config::fromInfo(
            QJsonObject{{"LumekoReportURL", c.url}, {"LumekoReportApp", c.app}, {"LumekoReportKey", c.key}});
        // Set after parsing, so fromInfo has to keep an http URL and leave the decision to
        // isComplete.
        config.allowLoopbackHttp = c.loopbackSwitch;
        EXPECT_EQ(config.isComplete(), c.complete);
    }
    EXPECT_EQ(Config::fromInfo(QJsonObject{{"LumekoReportURL", "ht tp://bad"}}).url, std::nullopt);
}

TEST(Config, BundleValuesAndFolder) {
    const Config config = Config::fromBundle();
    EXPECT_EQ(config.appName, "pelvane");
    EXPECT_NE(config.version, "?");
    EXPECT_FALSE(config.isComplete());  // the test home has no install-time values
    const QString folder = Config::folder();
    EXPECT_TRUE(folder.endsWith("/com.tallowin.pelvane/Reports"));
    // The folder must exist once its path has been returned, so a caller can write there without
    // creating it.
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(folder.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
}

// NAME and VERSION_ID are joined and PRETTY_NAME is passed over, which is why "(bookworm)" is
// missing from the first result. Without a name "Linux" stands in, and without a kernel the
// brackets go too.
TEST(Config, OperatingSystemAndModelTexts) {
    struct Case {
        const char* osRelease;
        const char* kernel;
        const char* expected;
    };
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "6.1.0-18-amd64", "Debian GNU/Linux 12 (6.1.0-18-amd64)"},
        {"NAME=Arch Linux\n", "6.7.1", "Arch Linux (6.7.1)"},
        {"", "6.1.0", "Linux (6.1.0)"},
        {"", "", "Linux"},
    };
    for (const Case& c : cases) EXPECT_EQ(Config::osVersion(c.osRelease, c.kernel), c.expected);
    // Reads the machine the test runs on, so no exact text can be expected.
    EXPECT_FALSE(Config::osVersion().isEmpty());
    // Each part loses its trailing newline before the two are joined by a space; two empty parts
    // must not leave that space behind.
    EXPECT_EQ(Config::model("LENOVO\n", "20XW0026GE\n"), "LENOVO 20XW0026GE");
    EXPECT_EQ(Config::model("", ""), "");
}
