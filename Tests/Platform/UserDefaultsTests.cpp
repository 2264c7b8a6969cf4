/*
 * Drives the settings store through its JSON file: values go in by typed setters and are checked
 * in the file or by a second store on the same path, which stands for a restart. Store gives a
 * test its own folder and can overwrite the file behind a running store's back; Listener gathers
 * the problem messages. Changes may wait in memory, so a test that reads the file directly first
 * flushes, polls or destroys the store.
 */
#include "Platform/UserDefaults.h"
#include "Support/FileFaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTemporaryDir>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelvane;

namespace {

// Declared before the UserDefaults in a test, so the folder outlives the store, which may still
// write while it is destroyed.
struct Store {
    QTemporaryDir dir;
    QString path() const { return dir.filePath("settings.json"); }
    QString file(const QString& name) const { return dir.filePath(name); }
    // Overwrites the file in place, without the store knowing. A failed assertion leaves this
    // helper, not the calling test.
    void writeRaw(const QByteArray& json) const {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
};

struct Told {
    QString title;
    QString body;
    bool operator==(const Told&) const = default;
};

// What the store tells the user, collected.
struct Listener {
    std::vector<Told> told;
    void attach(UserDefaults& store) {
        store.setProblemHandler([this](const QString& title, const QString& body) { told.push_back({title, body}); });
    }
};

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Uses lstat so that a symbolic link reports its own type and mode, not its target's.
struct stat lstatOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

}  // namespace

TEST(UserDefaults, TypedValuesSurviveARestart) {
    Store s;
    {
        UserDefaults d(s.path());
        d.setBool("b", true);
        // 2^53 + 1: had it passed through a double it would come back as 9007199254740992.
        d.setInteger("i", 9007199254740993LL);  // not representable as a double
        d.setDouble("d", 15.0);
        d.setString("s", "15");
        d.setData("x", QByteArray("\x00\xff", 2));
    }
    UserDefaults d(s.path());
    EXPECT_EQ(d.convertedBool("b"), true);
    EXPECT_EQ(d.integer("i"), 9007199254740993LL);
    ASSERT_TRUE(d.object("d"));
    // JSON may write 15.0 as plain 15, which would read back as an integer; the $double object
    // seen in the tests below keeps the type.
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
    // integer takes a number with a whole value that fits 64 bits: 7 and $double 7.0 pass, 7.5 and
    // 1e300 don't, nor does true. convertedBool takes numbers and booleans, with 0 as false, and
    // leaves text absent. boolLenient has no absent answer: "7" and "Yes" are true; "no", data and
    // a missing key are false.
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
    // JSON has no form for NaN or infinity. Storing NaN over 1.0 must therefore clear the key
    // rather than leave the old number.
    d.setDouble("n", std::nan(""));
    EXPECT_FALSE(d.contains("n"));
    d.setDouble("inf", INFINITY);
    EXPECT_EQ(d.number("inf"), std::nullopt);
}

TEST(UserDefaults, EachUnreadableFileIsKeptAsideAndTheResetToldOnce) {
    Store s;
    s.writeRaw("{not json");
    UserDefaults d(s.path());
    EXPECT_TRUE(d.keys().isEmpty());
    Listener listener;
    listener.attach(d);  // told when attached, as start-up wires it after the first read
    EXPECT_EQ(listener.told, (std::vector<Told>{{"Settings were reset",
                                                 "The settings file couldn't be read (it is damaged). It was kept "
                                                 "as settings.json.unreadable."}}));
    d.setString("k", "v");
    EXPECT_EQ(listener.told.size(), 1u);
    // d is still alive and unflushed, yet a store opened on the path must see the value.
    UserDefaults again(s.path());
    EXPECT_EQ(again.string("k"), QString("v"));

    // A second damaged file is kept beside the first, which stays as it was.
    s.writeRaw("[1, 2");
    // The constructor moves the file aside; .unreadable is taken, so the name gets -2.
    UserDefaults third(s.path());
    EXPECT_EQ(contents(s.path() + ".unreadable"), "{not json");
    EXPECT_EQ(contents(s.path() + ".unreadable-2"), "[1, 2");
}

// Broken by hand while the program runs: nothing is reset, so the notice says what did happen.
TEST(UserDefaults, AFileBrokenWhileRunningIsKeptAsideAndTheSettingsInUseWrittenBack) {
    Store s;
    UserDefaults d(s.path());
    Listener listener;
    listener.attach(d);
    d.setString("a", "kept");
    d.flush();
    s.writeRaw("{\"a\": ");
    // A write starts from the file as it is now, so the damage is found here and not at load. What
    // goes back is the whole set in memory: a, already saved, and b, the new one.
    d.setString("b", "new");
    d.flush();
    EXPECT_EQ(listener.told, (std::vector<Told>{{"Settings file replaced",
                                                 "The settings file couldn't be read (it is damaged). It was kept "
                                                 "as settings.json.unreadable, and the settings in use were saved "
                                                 "in its place."}}));
    EXPECT_EQ(contents(s.path() + ".unreadable"), "{\"a\": ");
    UserDefaults again(s.path());
    EXPECT_EQ(again.string("a"), QString("kept"));
    EXPECT_EQ(again.string("b"), QString("new"));
}

// Start-up must neither wait on a FIFO nor follow a symbolic link; what is there is kept aside unread.
TEST(UserDefaults, ALinkAFifoOrAnOversizeFileIsKeptAsideUnread) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {{"link", "it is not a regular file"},
                 {"fifo", "it is not a regular file"},
                 {"link-to-fifo", "it is not a regular file"},
                 {"oversize", "it is too large"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        const QString target = s.file("elsewhere.json");
        // The link's target holds valid JSON, so following the link would load without complaint;
        // the message expected below shows it was not followed.
        s.writeRaw("{}");
        QFile::rename(s.path(), target);
        const QByteArray name = QFile::encodeName(s.path());
        const QByteArray fifo = QFile::encodeName(s.file("pipe"));
        const std::string kind = c.name;
        if (kind == "link") {
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), name.constData()), 0);
        }
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
        }
        if (kind == "link-to-fifo") {
            ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
            ASSERT_EQ(::symlink(fifo.constData(), name.constData()), 0);
        }
        if (kind == "oversize") {
            s.writeRaw("{}");
            // truncate extends the file with a hole, giving one byte over the limit without
            // writing that much data.
            ASSERT_EQ(::truncate(name.constData(), UserDefaults::maxFileBytes + 1), 0);
        }
        const mode_t typeBefore = lstatOf(s.path()).st_mode & S_IFMT;

        const QString path = s.path();
        // Opening a FIFO for reading normally blocks until a writer comes, so the load runs under
        // a deadline instead of hanging the test.
        auto store = pelvane::test::withinDeadline([path] { return std::make_shared<UserDefaults>(path); },
                                                   kind == "fifo" ? s.path() : s.file("pipe"));
        EXPECT_TRUE(store->keys().isEmpty());
        Listener listener;
        listener.attach(*store);
        ASSERT_EQ(listener.told.size(), 1u);
        EXPECT_EQ(listener.told[0].body, QString("The settings file couldn't be read (%1). It was kept as "
                                                 "settings.json.unreadable.").arg(c.reason));
        // The entry itself is renamed: a link stays a link and a FIFO a FIFO.
        EXPECT_EQ(lstatOf(s.path() + ".unreadable").st_mode & S_IFMT, typeBefore);

        store->setString("k", "v");
        store->flush();
        // The new file takes the name as a regular file; had the write gone through the link,
        // elsewhere.json would have changed.
        EXPECT_TRUE(S_ISREG(lstatOf(s.path()).st_mode));
        EXPECT_EQ(contents(target), "{}");
    }
}

TEST(UserDefaults, StaleTemporariesOfAnInterruptedWriteGoOnLoad) {
    Store s;
    s.writeRaw(R"({"k": "v"})");
    // Named like a QTemporaryFile for settings.json: the name, a dot and six characters.
    QFile leftover(s.file("settings.json.x1Y2z3"));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    UserDefaults d(s.path());
    EXPECT_FALSE(leftover.exists());
    EXPECT_EQ(d.string("k"), QString("v"));
}

TEST(UserDefaults, TheFileIsOwnerOnlyAndItsFolderTooWhenItExisted) {
    Store s;
    const QString folder = s.file("config");
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // Under umask 022 a file created with the usual 0666 comes out 0644, so 0600 has to be the
    // store's own doing. The mask belongs to the whole process and is put back before the checks.
    const mode_t oldMask = ::umask(022);
    UserDefaults d(folder + "/settings.json");
    d.setBool("b", true);
    d.flush();
    ::umask(oldMask);
    EXPECT_EQ(lstatOf(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(lstatOf(folder + "/settings.json").st_mode & 07777, 0600u);
}

TEST(UserDefaults, AWriteThatFailsIsToldOnceWithTheSystemsReason) {
    Store s;
    pelvane::test::SmallFileSystem disk(s.file("config"));
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    const QString path = s.file("config/settings.json");
    UserDefaults d(path);
    Listener listener;
    listener.attach(d);
    d.setString("kept", "on disk");
    // Puts a good file on disk before the space runs out, to show that a failed write leaves it
    // whole.
    d.flush();
    disk.fill();
    d.setString("a", "lost");
    // Two changes fail but one message is expected: a failure is told again once a write has
    // succeeded in between.
    d.setString("b", "lost");
    d.flush();
    const std::vector<Told> once{{"Settings couldn't be saved", "No space left on device"}};
    EXPECT_EQ(listener.told, once);
    EXPECT_FALSE(UserDefaults(path).contains("a"));
    EXPECT_EQ(UserDefaults(path).string("kept"), QString("on disk"));

    // Once a write succeeds again, the next failure is news again.
    disk.drain();
    d.setString("c", "saved");
    // a was set while the disk was full; the change stayed pending and went out with c.
    EXPECT_EQ(UserDefaults(path).string("a"), QString("lost"));
    disk.fill();
    d.setString("d", "lost");
    d.flush();
    EXPECT_EQ(listener.told.size(), 2u);
}

TEST(UserDefaults, RemoveDeletesTheKeyFromTheFile) {
    Store s;
    UserDefaults d(s.path());
    d.setString("k", "v");
    d.remove("k");
    UserDefaults again(s.path());
    EXPECT_FALSE(again.contains("k"));
}

TEST(UserDefaults, AWriteChangesOnlyItsOwnKeyInTheFileAsItIsNow) {
    Store s;
    s.writeRaw(R"({"mine": 1, "list": [1, 2], "nothing": null, "object": {"a": 1},
                  "hotkey": {"keyCode": 19, "modifiers": 1179648}})");
    UserDefaults d(s.path());
    EXPECT_FALSE(d.contains("list"));
    // Written by hand while the store is open.
    s.writeRaw(R"({"mine": 1, "theirs": "edited", "list": [1, 2], "nothing": null, "object": {"a": 1},
                  "hotkey": {"keyCode": 19, "modifiers": 1179648}})");
    // theirs was added after loading, so it survives if the write merges into the file as read
    // afresh, not into the copy from start-up.
    d.setInteger("mine", 2);
    d.setString("object", "assigned");
    d.flush();
    const QJsonObject file = QJsonDocument::fromJson(contents(s.path())).object();
    EXPECT_EQ(file["mine"].toInteger(), 2);
    EXPECT_EQ(file["theirs"].toString(), "edited");
    EXPECT_EQ(file["list"].toArray(), (QJsonArray{1, 2}));
    EXPECT_TRUE(file["nothing"].isNull());
    EXPECT_EQ(file["object"].toString(), "assigned");
    EXPECT_EQ(file["hotkey"].toObject()["keyCode"].toInt(), 19);
    // An unreadable value goes when its key is removed.
    d.remove("list");
    d.flush();
    EXPECT_FALSE(QJsonDocument::fromJson(contents(s.path())).object().contains("list"));
}

TEST(UserDefaults, RefreshTakesInOutsideEditsAndKeepsChangesNotYetWritten) {
    Store s;
    s.writeRaw(R"({"a": 1, "b": 2, "gone": true})");
    UserDefaults d(s.path());
    d.setInteger("b", 20);  // waiting to be written
    s.writeRaw(R"({"a": 10, "b": 2, "c": "new"})");
    // Against the values loaded, a went from 1 to 10, c appeared and gone disappeared. b is not
    // reported: the file still says 2, and the pending 20 wins.
    QStringList changed = d.refresh();
    changed.sort();
    EXPECT_EQ(changed, (QStringList{"a", "c", "gone"}));
    EXPECT_EQ(d.integer("a"), 10);
    EXPECT_EQ(d.integer("b"), 20);
    EXPECT_EQ(d.string("c"), QString("new"));
    EXPECT_FALSE(d.contains("gone"));
    // Nothing may be pending when the file is broken below, as a write would find the damage and
    // move the file aside.
    d.flush();
    // Half written by an editor: nothing changes, nothing is moved aside.
    s.writeRaw(R"({"a": 1)");
    EXPECT_TRUE(d.refresh().isEmpty());
    EXPECT_EQ(d.integer("a"), 10);
    EXPECT_FALSE(QFile::exists(s.path() + ".unreadable"));
}

TEST(UserDefaults, AReadOnlyFileIsLeftAsItIsAndToldOnce) {
    Store s;
    const QByteArray original = R"({"a": 1})";
    s.writeRaw(original);
    ASSERT_EQ(::chmod(QFile::encodeName(s.path()).constData(), 0444), 0);
    UserDefaults d(s.path());
    Listener listener;
    listener.attach(d);
    // The folder is still writable, so replacing the file by a rename would succeed; the store has
    // to heed the file's own mode.
    d.setInteger("a", 2);
    d.flush();
    d.setInteger("a", 3);
    d.flush();
    ASSERT_EQ(listener.told.size(), 1u);
    EXPECT_EQ(listener.told[0].title, "Settings couldn't be saved");
    EXPECT_EQ(contents(s.path()), original);
    // 0444 with the group and other bits taken away is 0400; no write permission is added.
    EXPECT_EQ(lstatOf(s.path()).st_mode & 07777, 0400u);  // others lose their access, the owner keeps his
    EXPECT_EQ(d.integer("a"), 3);
}

TEST(UserDefaults, AFileOthersCanReadIsMadeOwnerOnlyAtStart) {
    Store s;
    s.writeRaw(R"({"a": 1})");
    ASSERT_EQ(::chmod(QFile::encodeName(s.path()).constData(), 0644), 0);
    UserDefaults d(s.path());
    EXPECT_EQ(lstatOf(s.path()).st_mode & 07777, 0600u);
}

TEST(UserDefaults, ManyChangesLandAsTheLastValueWithoutAFlush) {
    Store s;
    auto d = std::make_unique<UserDefaults>(s.path());
    for (int i = 0; i <= 200; ++i) d->setDouble("slider", i / 200.0);
    const auto stored = [&] { return QJsonDocument::fromJson(contents(s.path())).object()["slider"]; };
    // The last of the 201 values is 200 / 200.0, exactly 1.0. qWaitFor runs the event loop while
    // it polls, so a write put off to a timer can happen without a flush.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stored().toObject()["$double"].toDouble() == 1.0; }, 10000));
    // What is still waiting when the store goes is written before it goes.
    d->setString("last", "kept");
    d.reset();
    EXPECT_EQ(QJsonDocument::fromJson(contents(s.path())).object()["last"].toString(), "kept");
}
