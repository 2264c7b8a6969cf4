#include "ScriptSupport.h"

#include "HalvorReports/Config.h"
#include "Platform/BundleInfo.h"
#include "Support/Ed25519TestKeys.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <functional>
#include <iostream>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace scripts_test;
using pelvane::test::waitUntil;

namespace {

// Uses lstat, so a link gives its own mode and not its target's. The mask drops the file type and
// keeps permissions with the setuid, setgid and sticky bits: 0100600 becomes 0600. A path that
// cannot be read gives 0, which fails a comparison with 0600 or 0700.
unsigned modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// What a link at the path says; empty for anything else.
QString linkOf(const QString& path) {
    char target[4096];
    // readlink adds no terminating zero, so the name is cut by the returned count. It returns -1
    // for a missing path or one that is no link, and that ends as the empty string.
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QString();
}

class InstallScript : public ::testing::Test {
protected:
    // The version given here is spelled out again in release() and in several expected paths, so
    // they have to change together.
    void SetUp() override { build = standInBuild(dir.filePath("build"), "0.6.5"); }
    // Runs also after a test that stopped at a failed ASSERT. The bundle file one test sets lies
    // in its temporary folder, which is gone by the time the next test starts.
    void TearDown() override { pelvane::BundleInfo::useFileForTesting({}); }

    ScriptRun install(const std::map<QString, QString>& variables) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir.filePath("home"));
        env.insert("PREFIX", prefix());
        // Values exported in the shell that runs the tests would otherwise reach the script, and
        // install({}) would no longer mean an install without feed and report service.
        for (const char* name : {"UPDATE_FEED_URL", "UPDATE_PUBLIC_KEY", "REPORT_URL", "REPORT_APP", "REPORT_KEY"})
            env.remove(name);
        for (const auto& [name, value] : variables) env.insert(name, value);
        return run("install", {build}, env);
    }
    QString prefix() const { return dir.filePath("prefix"); }
    QString release() const { return prefix() + "/lib/pelvane/0.6.5"; }

    // Deleted with its contents after TearDown. A file still immutable or append-only at that
    // point could not be removed, so a test that sets such flags has to clear them itself.
    QTemporaryDir dir;
    QString build;
};

// RFC 8032's first test key: a point on the curve.
const QString goodPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

}  // namespace

// The installed copy can send problem reports: the service's address, id and key reach the owner-only file
// beside the program, and the key is printed nowhere.
TEST_F(InstallScript, TakesTheReportServiceWithoutShowingItsKey) {
    // Unusual enough that finding it in the output can only mean the key was printed.
    const QString secret = "report-key-Zq8";
    const ScriptRun installed = install({{"REPORT_URL", "https://reports.example.org/v1/reports"},
                                         {"REPORT_APP", "pelvane-desktop"},
                                         {"REPORT_KEY", secret}});
    ASSERT_EQ(installed.code, 0) << installed.err.toStdString();
    EXPECT_FALSE(installed.out.contains(secret.toUtf8()) || installed.err.contains(secret.toUtf8()));
    EXPECT_TRUE(installed.out.contains("problem reports go to https://reports.example.org/v1/reports"));

    const QString info = release() + "/bin/bundle-info.json";
    EXPECT_EQ(modeOf(info), 0600u);
    // Compares the whole object, so an extra entry, such as an update feed nobody gave, fails as
    // well as a missing one.
    EXPECT_EQ(QJsonDocument::fromJson(readAll(info)).object(),
              (QJsonObject{{"LumekoReportURL", "https://reports.example.org/v1/reports"},
                           {"LumekoReportApp", "pelvane-desktop"},
                           {"LumekoReportKey", secret}}));
    // Reads the file back through the program's own classes, so the entry names the script writes
    // are checked against the ones the program looks up, not just against the names repeated in
    // this test.
    pelvane::BundleInfo::useFileForTesting(info);
    const halvor::Config config = halvor::Config::fromBundle();
    EXPECT_TRUE(config.isComplete());
    EXPECT_EQ(config.key, secret);

    // With the update feed as well, both go into the one file.
    ASSERT_EQ(install({{"UPDATE_FEED_URL", "https://updates.example.org/feed.json"},
                       {"UPDATE_PUBLIC_KEY", goodPublicKey},
                       {"REPORT_URL", "https://reports.example.org/r"},
                       {"REPORT_APP", "a"},
                       {"REPORT_KEY", "k"}})
                  .code,
              0);
    // This run installed the same version over the first, with other report values. Finding /r and
    // not /v1/reports shows that the file was written anew and not kept or merged.
    const QJsonObject both = QJsonDocument::fromJson(readAll(info)).object();
    EXPECT_EQ(both.value("UpdateFeedURL").toString(), "https://updates.example.org/feed.json");
    EXPECT_EQ(both.value("LumekoReportURL").toString(), "https://reports.example.org/r");
}

// The three report variables are taken together or not at all: one missing is an error, none set
// turns reports off. The cases can share a prefix because a refused run must leave no release,
// which is checked after each one.
TEST_F(InstallScript, RefusesAnIncompleteOrPlainHttpReportService) {
    const struct {
        const char* name;
        std::map<QString, QString> variables;
        // A piece of the expected message, so that a refusal for some other reason does not pass.
        const char* says;
    } cases[] = {
        {"no key", {{"REPORT_URL", "https://r.example.org/"}, {"REPORT_APP", "a"}}, "go together"},
        {"no address", {{"REPORT_APP", "a"}, {"REPORT_KEY", "k"}}, "go together"},
        {"plain http", {{"REPORT_URL", "http://r.example.org/"}, {"REPORT_APP", "a"}, {"REPORT_KEY", "k"}}, "https"},
        {"an id with a line break", {{"REPORT_URL", "https://r.example.org/"}, {"REPORT_APP", "a\nb"}, {"REPORT_KEY", "k"}},
         "REPORT_APP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptRun refused = install(c.variables);
        EXPECT_EQ(refused.code, 1);
        EXPECT_TRUE(refused.err.contains(c.says)) << refused.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(release()));
    }
    // With none of the three set the install succeeds, writes no bundle file and says that reports
    // are off. It also shows that the refusals above came from the values and not from the build
    // or the prefix.
    const ScriptRun plain = install({});
    ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(release() + "/bin/bundle-info.json"));
    EXPECT_TRUE(plain.out.contains("problem reports are off"));
}

// The build keeps its debugging sections; the installed program goes without them, as the release archive does.
TEST_F(InstallScript, InstallsTheProgramStripped) {
    ASSERT_TRUE(sectionsOf(build + "/Sources/pelvane/pelvane").contains(".debug_info"));
    ASSERT_EQ(install({}).code, 0);
    const QString installed = release() + "/bin/pelvane";
    const QByteArray sections = sectionsOf(installed);
    // Shows that sections were read at all; an empty result would pass the next check by itself.
    EXPECT_TRUE(sections.contains(".text"));
    // A search for the common start of the names, so .debug_info, .debug_line and the rest are
    // covered at once.
    EXPECT_FALSE(sections.contains(".debug_"));
    EXPECT_LT(QFileInfo(installed).size(), QFileInfo(build + "/Sources/pelvane/pelvane").size());
    EXPECT_EQ(modeOf(installed), 0700u);
}

// Nothing the script puts in place is written through a link found at its name: each link is replaced as a link,
// and the files and folders they lead to keep every byte.
TEST_F(InstallScript, ReplacesALinkAtEachOfItsNamesNeverItsTarget) {
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(outside + "/folder/sub"));
    const std::map<QString, QByteArray> files{{"folder/a.txt", "first\n"}, {"folder/b.txt", "second\n"},
                                              {"folder/sub/c.txt", "third\n"}, {"menu-entry", "[Desktop Entry]\nName=mine\n"},
                                              {"icon.svg", "<svg>mine</svg>\n"}, {"program", "#!/bin/sh\n"}};
    for (const auto& [name, bytes] : files) ASSERT_TRUE(writeAll(outside + "/" + name, bytes));
    const QString root = prefix() + "/lib/pelvane";
    const QString entry = prefix() + "/share/applications/pelvane.desktop";
    const QString icon = prefix() + "/share/icons/hicolor/scalable/apps/pelvane.svg";
    // Maps each link to its target. Two of the names, 0.6.5.staging and current.new, must be gone
    // after the install; the other four must end up as the script's own file, folder or link.
    const std::map<QString, QString> links{
        {root + "/0.6.5.staging", outside + "/folder"}, {root + "/0.6.5", outside + "/folder"},
        {root + "/current.new", outside + "/folder"},   {prefix() + "/bin/pelvane", outside + "/program"},
        {entry, outside + "/menu-entry"},               {icon, outside + "/icon.svg"},
    };
    for (const auto& [name, target] : links) {
        // The link can only be made once its parent folder exists. QFile::link takes the target
        // first and the link's name second, the reverse of the map's order.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(name).path()));
        ASSERT_TRUE(QFile::link(target, name)) << name.toStdString();
    }

    const ScriptRun installed = install({});
    ASSERT_EQ(installed.code, 0) << installed.err.toStdString();
    // The bytes show that no file was written through a link; the listing after it shows that
    // nothing was added to or removed from the linked folder, as would happen if the release were
    // unpacked through 0.6.5.
    for (const auto& [name, bytes] : files) EXPECT_EQ(readAll(outside + "/" + name), bytes) << name.toStdString();
    EXPECT_EQ(QDir(outside + "/folder").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList({"a.txt", "b.txt", "sub"}));
    EXPECT_FALSE(QFileInfo(release()).isSymLink());
    EXPECT_TRUE(QFileInfo(release() + "/bin/pelvane").isFile());
    // The link holds the bare version name, relative to its own folder. The launcher link goes
    // through current by an absolute path, so a switch of version has to replace this one link
    // only.
    EXPECT_EQ(linkOf(root + "/current"), "0.6.5");
    // An exact listing, so a leftover 0.6.5.staging or current.new fails it. Hidden brings in
    // .lock, and System brings in links that lead nowhere, which QDir leaves out otherwise.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList({".lock", "0.6.5", "current"}));
    EXPECT_EQ(linkOf(prefix() + "/bin/pelvane"), root + "/current/bin/pelvane");
    EXPECT_FALSE(QFileInfo(entry).isSymLink());
    // The line breaks on both sides pin the whole line: a longer command or another key ending in
    // Exec would not match.
    EXPECT_TRUE(readAll(entry).contains("\nExec=" + QFile::encodeName(root) + "/current/bin/pelvane\n"));
    EXPECT_EQ(modeOf(entry), 0600u);
    EXPECT_FALSE(QFileInfo(icon).isSymLink());
    EXPECT_EQ(readAll(icon), readAll(QString(PELVANE_SOURCE_DIR) + "/share/pelvane.svg"));
    EXPECT_EQ(modeOf(icon), 0600u);
}

// A running copy changes the install folder only under its lock, so the script waits for it before it puts a
// version in place: a copy's start-up cleanup can then never remove the script's unpacking folder.
TEST_F(InstallScript, WaitsForTheInstallFoldersLock) {
    const QString root = prefix() + "/lib/pelvane";
    ASSERT_TRUE(QDir().mkpath(root));
    // Close-on-exec matters here. The script is started from this process, and a child that
    // inherited the descriptor would keep the lock held after the close below, so the script would
    // wait for a lock that its own process holds open.
    const int lock = ::open(QFile::encodeName(root + "/.lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // install() blocks until the script ends, so it runs on a second thread; launch::async makes
    // it start now and not at get(). Nothing between here and the close may leave the test early:
    // the future's destructor waits for the thread, which waits for the lock.
    std::future<ScriptRun> installed = std::async(std::launch::async, [this] { return install({}); });
    // A timeout is the wanted result: the script is still running after two seconds because the
    // lock is held. A good run therefore spends the full two seconds here.
    EXPECT_EQ(installed.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    EXPECT_FALSE(QFileInfo::exists(root + "/current")) << "the script switched while another copy held the lock";
    ::close(lock);
    // Closing the only descriptor gave up the lock, so the waiting run can now go on to its end,
    // and get() returns its result.
    const ScriptRun done = installed.get();
    ASSERT_EQ(done.code, 0) << done.err.toStdString();
    // symLinkTarget() gives the absolute path of the target, so it equals release() although the
    // link itself only says 0.6.5.
    EXPECT_EQ(QFileInfo(root + "/current").symLinkTarget(), release());
}

// Only a regular file is taken as the lock, and anything else is refused at once: the script would wait for
// ever to open a FIFO.
TEST_F(InstallScript, RefusesALockThatIsNoRegularFile) {
    const QString lock = prefix() + "/lib/pelvane/.lock";
    const struct {
        const char* name;
        // Called in the loop and not while the table is built, because the folder that holds the
        // lock has to exist first. The link case points to a name where nothing exists, so opening
        // the lock through it could create a file outside the prefix.
        std::function<bool()> make;
        const char* error;
    } cases[] = {
        {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(lock).constData(), 0600) == 0; }, ".lock is not a regular file"},
        {"a folder", [&] { return QDir().mkpath(lock); }, ".lock is not a regular file"},
        {"a link", [&] { return QFile::link(dir.filePath("elsewhere"), lock); }, ".lock is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(prefix() + "/lib/pelvane"));
        ASSERT_TRUE(c.make());
        const ScriptRun refused = install({});
        EXPECT_EQ(refused.code, 1);
        EXPECT_TRUE(refused.err.contains(c.error)) << refused.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(release()));
        // The next case puts something else at the same name, which only works once this one's
        // FIFO, folder or link is gone.
        QDir(prefix()).removeRecursively();
    }
}

// The updater checks with the key it is given here, so only the 32 bytes of a point on Ed25519's curve are
// taken: any other key would fail every check of the installed copy. Nor a point of small order, under which
// forged signatures verify, however it is written.
TEST_F(InstallScript, TakesOnlyAnEd25519PublicKey) {
    struct Case {
        QString name;
        QString key;
        QByteArray why;
    };
    // The 31 and 33 byte keys are cut from or added to the good one, so only their length is
    // wrong. In base64 31, 32 and 33 bytes all take 44 characters, with two, one and no padding
    // signs, so the length of the text cannot tell them apart; the decoded bytes have to be
    // counted. The last case is the good key with one character outside the base64 alphabet.
    std::vector<Case> cases = {
        {"no point on the curve", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "no point on the curve"},
        {"y not below the field's prime", "7f///////////////////////////////////////38=", "no point on the curve"},
        {"x = 0 written as odd", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=", "no point on the curve"},
        {"31 bytes", QByteArray::fromBase64(goodPublicKey.toLatin1()).left(31).toBase64(), "base64"},
        {"33 bytes", (QByteArray::fromBase64(goodPublicKey.toLatin1()) + 'x').toBase64(), "base64"},
        {"not base64", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR!=", "base64"},
    };
    // The two lists expect different reasons. A small-order point in its proper form is a valid
    // point and has to be refused for its order; one written with y past the prime is already
    // refused as no point.
    for (const char* key : pelvane::test::smallOrderKeys) cases.push_back({"small order", key, "small order"});
    for (const char* key : pelvane::test::nonCanonicalSmallOrderKeys)
        cases.push_back({"small order, y past the prime", key, "no point on the curve"});
    for (const auto& c : cases) {
        // The key is part of the trace because the cases from the two lists share their names.
        SCOPED_TRACE((c.name + " " + c.key).toStdString());
        const ScriptRun refused =
            install({{"UPDATE_FEED_URL", "https://updates.example.org/feed.json"}, {"UPDATE_PUBLIC_KEY", c.key}});
        EXPECT_EQ(refused.code, 1);
        // The message has to name the variable as well as the reason, so a complaint about the
        // feed address does not pass.
        EXPECT_TRUE(refused.err.contains("UPDATE_PUBLIC_KEY is not") && refused.err.contains(c.why))
            << refused.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(release()));
    }
    // The same feed with a good key goes through, so the refusals above were due to the key alone.
    const ScriptRun taken =
        install({{"UPDATE_FEED_URL", "https://updates.example.org/feed.json"}, {"UPDATE_PUBLIC_KEY", goodPublicKey}});
    ASSERT_EQ(taken.code, 0) << taken.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(readAll(release() + "/bin/bundle-info.json")).object().value("UpdatePublicKey"),
              goodPublicKey);
}

// `make install NAME=value`, as the README has it: each value is installed as typed, and nothing in it runs.
TEST_F(InstallScript, MakeInstallTakesItsValuesAsTyped) {
    // The start of the marker files' names. If make or a shell ran one of the commands hidden in
    // the values below, its touch would leave ran-feed, ran-url or ran-key in the test's folder.
    const QString ran = dir.filePath("ran");
    // Holds something for both readers: make would take $HOME as its variable H followed by OME
    // and would run $(shell ...), while a shell would expand $HOME and run `id`. One expansion too
    // many anywhere changes the path, and the bundle file is then not found where it is expected.
    const QString prefix = dir.filePath("pre$HOME$(shell echo x)`id`fix");
    const QString feed = "https://updates.example.org/$HOME/$(shell touch " + ran + "-feed)/feed.json";
    // The $$ at the end has to arrive as two characters; make would turn it into a single $ if it
    // expanded the value.
    const QString reportURL = "https://reports.example.org/`touch " + ran + "-url`/$$";
    const QString app = "app$5$(HOME)'\"`id`";
    const QString reportKey = "key$HOME$(shell touch " + ran + "-key)";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"UPDATE_FEED_URL", "UPDATE_PUBLIC_KEY", "REPORT_URL", "REPORT_APP", "PREFIX"}) env.remove(name);
    env.insert("HOME", dir.filePath("home"));
    // The key goes in through the environment and the other values as make arguments, so both ways
    // into make are covered.
    env.insert("REPORT_KEY", reportKey);
    const ScriptRun installed = runMake(dir.filePath("stand-ins"),
                                        {"install", "BUILD_DIR=" + build, "PREFIX=" + prefix, "UPDATE_FEED_URL=" + feed,
                                         "UPDATE_PUBLIC_KEY=" + goodPublicKey, "REPORT_URL=" + reportURL,
                                         "REPORT_APP=" + app},
                                        env);
    ASSERT_EQ(installed.code, 0) << installed.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(readAll(prefix + "/lib/pelvane/0.6.5/bin/bundle-info.json")).object(),
              (QJsonObject{{"UpdateFeedURL", feed},
                           {"UpdatePublicKey", goodPublicKey},
                           {"LumekoReportURL", reportURL},
                           {"LumekoReportApp", app},
                           {"LumekoReportKey", reportKey}}));
    // An empty list means that none of the touch commands ran.
    EXPECT_EQ(QDir(dir.path()).entryList({"ran*"}), QStringList{});
}

namespace {

// Every file under the folder with its bytes, every folder and every link with its target, by relative path.
std::map<QString, QByteArray> treeOf(const QString& folder) {
    // Taken before and after a refused run, two equal maps mean that no name, content or link
    // target changed. Modes, flags and times are not recorded. The iterator does not go down into
    // linked folders, so a link is one entry and a loop of links cannot trap it.
    std::map<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        // Links have to be tested first: isDir() follows them, so a link to a folder would be
        // recorded as a plain folder and a changed target would go unnoticed.
        if (it.fileInfo().isSymLink()) tree[name] = "-> " + QFile::encodeName(linkOf(path));
        else if (it.fileInfo().isDir()) tree[name] = "/";
        else tree[name] = readAll(path);
    }
    return tree;
}

}  // namespace

// Whatever a folder name can hold, the menu entry passes desktop-file-validate and GLib's launcher starts the
// installed program from it; the launcher link runs from any folder, and so does the command the script
// prints. A relative PREFIX is taken from the folder the script ran in, and ~ stands for the home folder.
TEST_F(InstallScript, InstallsAWorkingMenuEntryAndLinkUnderAnyPrefix) {
    // The script runs in one folder and its results are used from another, so a relative path left
    // in the link, the menu entry or the printed command would lead nowhere.
    const QString from = dir.filePath("where the user is");
    const QString elsewhere = dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(from) && QDir().mkpath(elsewhere) && QDir().mkpath(dir.filePath("home")));
    const struct {
        const char* name;
        QString prefix;    // as given
        // Empty where the prefix is absolute already. For "rel/pre fix/" it is the folder of the
        // run plus "/rel/pre fix": the closing slash goes too, as the link's text is compared
        // exactly below.
        QString absolute;  // where it installs
    } cases[] = {
        {"a space", dir.filePath("with space"), {}},
        {"a single quote", dir.filePath("it's"), {}},
        {"a double quote", dir.filePath("a \"b\""), {}},
        {"a backslash", dir.filePath("back\\slash\\\\"), {}},
        {"a field code", dir.filePath("a%ub%%c%"), {}},
        {"a dollar", dir.filePath("$HOME$(x)"), {}},
        {"a semicolon", dir.filePath("a;b"), {}},
        {"a tab", dir.filePath("a\tb"), {}},
        {"all of them", dir.filePath("'\"\\ %u$;\t`&|<>*?#()~=[]{}!"), {}},
        // Bytes that the refused characters are written with too: U+0105, U+00C5, U+2026, U+2027.
        {"letters and marks beyond ASCII", dir.filePath("\u0105\u00c5\u2026\u2027"), {}},
        {"a relative path", "rel/pre fix/", from + "/rel/pre fix"},
        {"~", "~/local here", dir.filePath("home") + "/local here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = c.absolute.isEmpty() ? c.prefix : c.absolute;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir.filePath("home"));
        env.insert("PREFIX", c.prefix);
        env.insert("PWD", from);
        // An INSTALL_FROM left in the environment of the test run must not reach the script, which
        // is to take a relative prefix from the folder it runs in.
        env.remove("INSTALL_FROM");
        for (const char* name : {"UPDATE_FEED_URL", "UPDATE_PUBLIC_KEY", "REPORT_URL", "REPORT_APP", "REPORT_KEY"}) env.remove(name);
        const ScriptRun installed = runIn(from, "bash", {QString(PELVANE_SOURCE_DIR) + "/scripts/install", build}, env);
        ASSERT_EQ(installed.code, 0) << installed.err.toStdString();
        const QString program = prefix + "/lib/pelvane/0.6.5/bin/pelvane";
        ASSERT_TRUE(QFileInfo(program).isFile());
        EXPECT_EQ(linkOf(prefix + "/bin/pelvane"), prefix + "/lib/pelvane/current/bin/pelvane");

        const QString entry = prefix + "/share/applications/pelvane.desktop";
        const ScriptRun validated = runIn(elsewhere, "desktop-file-validate", {entry});
        EXPECT_EQ(validated.code, 0) << validated.out.toStdString();
        // The validator's text is searched as well as its exit code, so that a mere warning also
        // fails the case.
        EXPECT_FALSE(validated.out.contains("error") || validated.out.contains("warning")) << validated.out.toStdString();
        const QString starts = dir.filePath("starts");
        // The record of the previous case has to go, or it would still be lying there while this
        // case's program is starting.
        QFile::remove(starts);
        QProcessEnvironment launching = QProcessEnvironment::systemEnvironment();
        launching.insert("STAND_IN_STARTS", starts);
        const ScriptRun launched = runIn(elsewhere, "gio", {"launch", entry}, launching);
        EXPECT_EQ(launched.code, 0) << launched.err.toStdString();
        // The launcher can return before the program has written its record, so the file is polled
        // for up to 30 seconds. The path expected in it is the one under 0.6.5, although the menu
        // entry names the program through current.
        EXPECT_TRUE(waitUntil([&] { return readAll(starts) == QFile::encodeName(program) + "\n"; }, 30000))
            << "started: " << readAll(starts).toStdString();

        const ScriptRun linked = runIn(elsewhere, prefix + "/bin/pelvane", {});
        EXPECT_EQ(linked.code, 0) << linked.err.toStdString();
        EXPECT_TRUE(linked.out.startsWith("stand-in")) << linked.out.toStdString();
        // "... start it with <command>", as the user copies it into any POSIX shell.
        const QByteArray said = installed.out.split('\n').first();
        // The command is the rest of the first line after this phrase, which is 16 characters
        // long; that is the 16 added to the position below. A change of the wording has to change
        // both.
        const qsizetype at = said.indexOf("; start it with ");
        ASSERT_GE(at, 0) << said.toStdString();
        // Quoting that only bash understands could pass in bash and still fail in a system whose
        // sh is another shell.
        for (const char* shell : {"bash", "sh"}) {
            const ScriptRun printed = runIn(elsewhere, shell, {"-c", QString::fromUtf8(said.mid(at + 16))});
            EXPECT_EQ(printed.code, 0) << shell << ": " << printed.err.toStdString();
            EXPECT_TRUE(printed.out.startsWith("stand-in")) << shell << ": " << printed.out.toStdString();
        }
    }
}

// `make install` takes a relative PREFIX from the folder make was started in: the shell's PWD as typed, also
// with -C, which keeps it. Without -C, a PWD that names another folder than the one make runs in was left by
// whatever started make there without a shell, and is not taken.
TEST_F(InstallScript, MakeInstallTakesARelativePrefixFromWhereItWasStarted) {
    // The folder's name itself holds a make function call, so a Makefile that let make expand the
    // starting folder would install somewhere else.
    const QString from = dir.filePath("where $(shell id) is");
    // A checkout of links to this one, so that an install into it stays in the test's folder, and a link to it.
    const QString checkout = dir.filePath("checkout");
    const QString linked = dir.filePath("linked checkout");
    ASSERT_TRUE(QDir().mkpath(from) && QDir().mkpath(checkout) && QFile::link(checkout, linked));
    for (const char* name : {"Makefile", "scripts", "share"})
        ASSERT_TRUE(QFile::link(QString(PELVANE_SOURCE_DIR) + "/" + name, checkout + "/" + name));
    // The temporary folder may itself lie behind a link. Without a usable PWD the install can only
    // know the folder by its real path, so that is what these cases expect.
    const QString physical = QFileInfo(checkout).canonicalFilePath();
    const struct {
        const char* name;
        QString in;             // where make is started
        QStringList options;
        QString pwd;            // the PWD it is given; none when empty
        // The folder as it must be spelled in the installed link, not just any name for it: linked
        // and physical are the same place, and only the link's text tells the last three cases
        // apart.
        QString installsBelow;
    } cases[] = {
        {"-C, from a shell in another folder", from, {"-C", checkout}, from, from},
        {"-C bundled with another option", from, {"-sC", checkout}, from, from},
        {"--directory, shortened", from, {"--direc=" + checkout}, from, from},
        {"in the checkout, PWD left from another folder", checkout, {}, from, physical},
        {"in the checkout, PWD naming it through a link", checkout, {}, linked, linked},
        {"in the checkout without a PWD", checkout, {}, {}, physical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // PWD is cleared with the others, so that a case without one does not get the PWD of the
        // test run.
        for (const char* name : {"UPDATE_FEED_URL", "UPDATE_PUBLIC_KEY", "REPORT_URL", "REPORT_APP", "REPORT_KEY", "PREFIX", "PWD"})
            env.remove(name);
        env.insert("HOME", dir.filePath("home"));
        if (!c.pwd.isEmpty()) env.insert("PWD", c.pwd);
        const ScriptRun installed =
            runMakeIn(c.in, dir.filePath("stand-ins"), c.options + QStringList{"install", "BUILD_DIR=" + build, "PREFIX=rel"}, env);
        ASSERT_EQ(installed.code, 0) << installed.err.toStdString();
        const QString prefix = c.installsBelow + "/rel";
        EXPECT_EQ(linkOf(prefix + "/bin/pelvane"), prefix + "/lib/pelvane/current/bin/pelvane");
        EXPECT_EQ(runIn(dir.path(), prefix + "/bin/pelvane", {}).code, 0);
        for (const QString& folder : {from, checkout}) {
            // Compared by real path, because the install folder may be the checkout under its
            // other name. With linked, for example, the checkout counts as the same place and may
            // hold rel, while the folder in from must not.
            const bool elsewhere = QFileInfo(folder).canonicalFilePath() != QFileInfo(c.installsBelow).canonicalFilePath();
            EXPECT_FALSE(elsewhere && QFileInfo::exists(folder + "/rel")) << folder.toStdString();
        }
        // Both are cleared, or the rel of this case would look like a misplaced install in the
        // next one.
        for (const QString& folder : {from, checkout}) QDir(folder + "/rel").removeRecursively();
    }
    // The checkout is made of links into the real source folder, so this makes sure that no run
    // followed them and installed there.
    EXPECT_FALSE(QFileInfo::exists(QString(PELVANE_SOURCE_DIR) + "/rel"));
}

namespace {

// Whether the file's flags could be changed as `chattr` is told ("+i", "+a", "-ia"; not on every file system).
bool changeFlags(const QString& path, const QString& change) {
    // False covers a chattr that is not there, a run that takes over 30 seconds and a file system
    // or user that may not set the flag, so the result also serves to find out whether flags work
    // here.
    QProcess chattr;
    chattr.start("chattr", {change, path});
    return chattr.waitForFinished(30000) && chattr.exitStatus() == QProcess::NormalExit && chattr.exitCode() == 0;
}

bool setImmutable(const QString& path, bool immutable) { return changeFlags(path, immutable ? "+i" : "-i"); }

}  // namespace

// What a menu entry cannot hold, whatever the locale, a folder where the install puts a link or a file, and a
// place it cannot write to are refused before anything changes, with a message of the script's own.
TEST_F(InstallScript, RefusesWhatItCannotInstallBeforeChangingAnything) {
    // The cases need a complete install to spoil; the loop makes a new one after each refused run.
    ASSERT_EQ(install({}).code, 0);
    const QString root = prefix() + "/lib/pelvane";
    // Immutable or append-only, as `chattr` leaves them, so that also root cannot write there.
    const QString entry = prefix() + "/share/applications/pelvane.desktop";
    const QString icon = prefix() + "/share/icons/hicolor/scalable/apps/pelvane.svg";
    const QString icons = prefix() + "/share/icons/hicolor/scalable/apps";
    // Has to name each path that a case below puts a flag on. One left out would keep its flag,
    // and neither the prefix nor the test's folder could then be removed.
    const QStringList immutables{prefix() + "/bin", prefix() + "/share", prefix() + "/share/applications", icons, root,
                                 root + "/.lock", release(), release() + "/bin", release() + "/bin/pelvane", entry, icon};
    const auto releaseAll = [&] {
        // The results are ignored on purpose: some cases have removed one of these paths, and most
        // paths carry no flag at the time.
        for (const QString& path : immutables) changeFlags(path, "-ia");
    };
    // Clears the flags also when an ASSERT leaves the test early. It runs before the fixture
    // deletes its folder, which would fail on a flagged file.
    const auto released = qScopeGuard(releaseAll);
    ASSERT_TRUE(QDir().mkpath(dir.filePath("probe")));
    // Tries on a spare folder whether both flags can be set and cleared again, which depends on
    // the file system and the user's rights.
    const bool flagsWork = setImmutable(dir.filePath("probe"), true) && setImmutable(dir.filePath("probe"), false) &&
                           changeFlags(dir.filePath("probe"), "+a") && changeFlags(dir.filePath("probe"), "-a");
    // Only builds the step; the flag is set when the case calls it. The path is captured by value
    // because the argument is often a temporary that is gone by then.
    const auto immutable = [&](const QString& path) { return [&, path] { return setImmutable(path, true); }; };
    // An append-only folder still takes new names but lets none be renamed or removed. Managing to
    // create a file there therefore does not prove that the install can replace one.
    const auto appendOnly = [&](const QString& path) { return [&, path] { return changeFlags(path, "+a"); }; };
    const struct {
        const char* name;
        // Called once for each locale, each time on a fresh install, so it has to work more than
        // once.
        std::function<bool()> arrange;
        QString prefix;
        const char* error;
        bool needsFlags = false;
    } cases[] = {
        {"a line break in the prefix", [] { return true; }, dir.filePath("line\nbreak"), "line break"},
        {"a carriage return in the prefix", [] { return true; }, dir.filePath("carriage\rreturn"), "line break"},
        {"an escape in the prefix", [] { return true; }, dir.filePath("escape\x1b[0m"), "control character"},
        {"a next line (U+0085) in the prefix", [] { return true; }, dir.filePath("next\u0085line"), "control character"},
        {"a C1 control (U+009B) in the prefix", [] { return true; }, dir.filePath("c1\u009bcontrol"), "control character"},
        {"a line separator (U+2028) in the prefix", [] { return true; }, dir.filePath("line\u2028separator"), "line break"},
        {"a paragraph separator (U+2029) in the prefix", [] { return true; }, dir.filePath("para\u2029graph"), "line break"},
        {"a folder at current", [&] { return QFile::remove(root + "/current") && QDir().mkpath(root + "/current/mine"); },
         prefix(), "current is a folder"},
        {"a folder at the launcher link", [&] { return QFile::remove(prefix() + "/bin/pelvane") && QDir().mkpath(prefix() + "/bin/pelvane"); },
         prefix(), "bin/pelvane is a folder"},
        {"a file where a folder goes", [&] { return QDir(prefix() + "/share/applications").removeRecursively() &&
                                                    writeAll(prefix() + "/share/applications", "mine\n"); },
         prefix(), "share/applications is in the way"},
        {"an immutable folder of the launcher link", immutable(prefix() + "/bin"), prefix(), "/bin cannot be written to", true},
        {"an append-only folder of the launcher link", appendOnly(prefix() + "/bin"), prefix(), "/bin cannot be written to", true},
        {"an immutable install folder", immutable(root), prefix(), "lib/pelvane cannot be written to", true},
        {"an append-only install folder", appendOnly(root), prefix(), "lib/pelvane cannot be written to", true},
        {"an immutable lock", immutable(root + "/.lock"), prefix(), ".lock cannot be written to", true},
        {"an append-only lock", appendOnly(root + "/.lock"), prefix(), ".lock cannot be written to", true},
        {"an append-only folder of the menu entry", appendOnly(prefix() + "/share/applications"), prefix(),
         "share/applications cannot be written to", true},
        {"an immutable folder of the icon", immutable(icons), prefix(), "/apps cannot be written to", true},
        {"an append-only folder of the icon", appendOnly(icons), prefix(), "/apps cannot be written to", true},
        {"an immutable program in the version installed again", immutable(release() + "/bin/pelvane"), prefix(),
         "0.6.5 cannot be replaced", true},
        {"an append-only folder in the version installed again", appendOnly(release() + "/bin"), prefix(),
         "0.6.5 cannot be replaced", true},
        {"an immutable menu entry", immutable(entry), prefix(), "pelvane.desktop cannot be replaced", true},
        {"an append-only icon", [&] { return changeFlags(icon, "+a"); }, prefix(), "pelvane.svg cannot be replaced", true},
        {"an immutable folder where the menu entry's folder is made",
         [&] { return QDir(prefix() + "/share/applications").removeRecursively() && setImmutable(prefix() + "/share", true); },
         prefix(), "/share cannot be written to", true},
    };
    // Each round arranges the obstacle, records the tree, runs the script, compares, and then
    // rebuilds a good install for the next round.
    for (const auto& c : cases) {
        if (c.needsFlags && !flagsWork) {
            std::cout << "skipped, as no file can be made immutable or append-only here: " << c.name << "\n";
            continue;
        }
        // The same in every locale: by the bytes.
        for (const char* locale : {"C", "C.UTF-8"}) {
            SCOPED_TRACE(std::string(c.name) + ", LANG=" + locale);
            ASSERT_TRUE(c.arrange());
            // Recorded after the obstacle is in place, so that the obstacle counts as part of what
            // must not change. It covers the test's whole folder, including the odd prefixes,
            // which must not appear.
            const auto before = treeOf(dir.path());
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // LC_ALL and LC_CTYPE take precedence over LANG, so a value from the test run would
            // make both rounds use the same locale.
            for (const char* name : {"LC_ALL", "LC_CTYPE", "LANGUAGE"}) env.remove(name);
            env.insert("LANG", locale);
            env.insert("HOME", dir.filePath("home"));
            env.insert("PREFIX", c.prefix);
            const ScriptRun refused = run("install", {build}, env);
            EXPECT_EQ(refused.code, 1);
            // The start of the line tells the script's own message from an error that a tool or
            // the shell printed when it failed half way.
            EXPECT_TRUE(refused.err.startsWith("install: ") && refused.err.contains(c.error)) << refused.err.toStdString();
            EXPECT_EQ(treeOf(dir.path()), before);
            // The flags go first, as flagged files could not be deleted in the next step.
            releaseAll();
            QDir(prefix()).removeRecursively();
            const ScriptRun again = install({});
            ASSERT_EQ(again.code, 0) << again.err.toStdString();
        }
    }

    if (!flagsWork) return;
    // Without lsattr no flag can be read: refused before anything changes, rather than found half way through.
    {
        // A folder of its own outside the test's, so that the links made in it do not show up in
        // the compared trees.
        QTemporaryDir tools;
        ASSERT_TRUE(tools.isValid());
        // Links each tool found on PATH except lsattr. The folders are taken in PATH order and
        // QFile::link fails on a name that exists, so the first tool of a name wins, just as in a
        // normal lookup.
        for (const QString& folder : qEnvironmentVariable("PATH").split(':', Qt::SkipEmptyParts))
            for (const QFileInfo& tool : QDir(folder).entryInfoList(QDir::Files | QDir::System))
                if (tool.fileName() != "lsattr")
                    QFile::link(tool.absoluteFilePath(), tools.filePath(tool.fileName()));
        ASSERT_TRUE(appendOnly(root)());
        const auto before = treeOf(dir.path());
        // PATH replaces the inherited one because install() inserts the given variables last.
        const ScriptRun refused = install({{"PATH", tools.path()}});
        EXPECT_EQ(refused.code, 1);
        EXPECT_TRUE(refused.err.startsWith("install: ") && refused.err.contains("no lsattr")) << refused.err.toStdString();
        EXPECT_EQ(treeOf(dir.path()), before);
        releaseAll();
    }

    // A folder the install only makes a folder in may be append-only: nothing in it is renamed or removed.
    ASSERT_TRUE(QDir(prefix() + "/share/applications").removeRecursively() && changeFlags(prefix() + "/share", "+a"));
    const ScriptRun installed = install({});
    EXPECT_EQ(installed.code, 0) << installed.err.toStdString();
    EXPECT_TRUE(QFileInfo(entry).isFile());
}
