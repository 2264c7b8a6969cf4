#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>

using namespace pelvane;

namespace {

struct Store {
    QTemporaryDir dir;
    QString path() const { return dir.filePath("settings.json"); }
    void writeRaw(const QByteArray& json) const {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
};

}  // namespace

TEST(UserDefaults, TypedValuesSurviveARestart) {
    Store s;
    {
        UserDefaults d(s.path());
        d.setBool("b", true);
        d.setInteger("i", 9007199254740993LL);  // not representable as a double
        d.setDouble("d", 15.0);
        d.setString("s", "15");
        d.setData("x", QByteArray("\x00\xff", 2));
    }
    UserDefaults d(s.path());
    EXPECT_EQ(d.convertedBool("b"), true);
    EXPECT_EQ(d.integer("i"), 9007199254740993LL);
    ASSERT_TRUE(d.object("d"));
    EXPECT_TRUE(std::holds_alternative<double>(*d.object("d")));  // a double stays a double
    EXPECT_EQ(d.string("s"), QString("15"));
    EXPECT_EQ(d.data("x"), QByteArray("\x00\xff", 2));
}

TEST(UserDefaults, TypedReadsFollowTheStoredForm) {
    Store s;
    s.writeRaw(R"({"int": 7, "intd": {"$double": 7.0}, "frac": 7.5, "big": 1e300, "text": "7", "yes": "Yes",
                   "no": "no", "zero": 0, "one": 1, "t": true, "data": {"$data": "AQI="}})");
    UserDefaults d(s.path());
    struct Case { const char* key; std::optional<int64_t> integer; std::optional<bool> converted; bool lenient; };
    const Case cases[] = {
        {"int", 7, true, true},       {"intd", 7, true, true},   {"frac", std::nullopt, true, true},
        {"big", std::nullopt, true, true}, {"text", std::nullopt, std::nullopt, true},
        {"yes", std::nullopt, std::nullopt, true}, {"no", std::nullopt, std::nullopt, false},
        {"zero", 0, false, false},    {"one", 1, true, true},   {"t", std::nullopt, true, true},
        {"data", std::nullopt, std::nullopt, false}, {"absent", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.integer(c.key), c.integer);
        EXPECT_EQ(d.convertedBool(c.key), c.converted);
        EXPECT_EQ(d.boolLenient(c.key), c.lenient);
    }
    EXPECT_EQ(d.number("int"), 7.0);
    EXPECT_EQ(d.number("frac"), 7.5);
    EXPECT_EQ(d.number("text"), std::nullopt);
    EXPECT_EQ(d.string("int"), std::nullopt);
    EXPECT_EQ(d.data("data"), QByteArray("\x01\x02"));
}

TEST(UserDefaults, NonFiniteNumbersReadAsAbsent) {
    Store s;
    UserDefaults d(s.path());
    d.setDouble("n", 1.0);
    d.setDouble("n", std::nan(""));
    EXPECT_FALSE(d.contains("n"));
    d.setDouble("inf", INFINITY);
    EXPECT_EQ(d.number("inf"), std::nullopt);
}

TEST(UserDefaults, AnUnreadableFileIsKeptAside) {
    Store s;
    s.writeRaw("{not json");
    UserDefaults d(s.path());
    EXPECT_TRUE(d.keys().isEmpty());
    EXPECT_TRUE(QFile::exists(s.path() + ".unreadable"));
    d.setString("k", "v");
    UserDefaults again(s.path());
    EXPECT_EQ(again.string("k"), QString("v"));
}

TEST(UserDefaults, RemoveDeletesTheKeyFromTheFile) {
    Store s;
    UserDefaults d(s.path());
    d.setString("k", "v");
    d.remove("k");
    UserDefaults again(s.path());
    EXPECT_FALSE(again.contains("k"));
}
