/*
 * Drives the loading, saving and clearing of the two cloud keys through `AppSettings`, against a
 * real credential file and an in-memory keychain. A load takes the keys from the file if it is
 * usable; otherwise it moves legacy keychain items into a new file and removes them once that is
 * written. The setters touch the file only after a load has succeeded. The fixture empties the
 * support folder and installs the fake keychain before the settings model is built, and the tests
 * then compare file contents, permission bits, call counts and removed accounts.
 */
#include "pelvane/Support/Fakes.h"
#include "Models/AppSettings.h"
#include "Platform/AppPaths.h"
#include "Platform/UserDefaults.h"
#include "Models/CredentialFile.h"
#include "Platform/KeychainStore.h"
#include "Support/FileFaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <map>
#include <sys/stat.h>

using namespace pelvane;

namespace {

// Stands in for the system keychain and records how it is used. Counters show whether a load asked
// it at all, and `removed` keeps the order of removals.
class FakeKeychain : public KeychainStore {
public:
    std::map<QString, QString> items;
    std::map<QString, ReadResult> overrides;  // a read that ends other than with the stored value
    int existsCalls = 0, readCalls = 0;
    QStringList removed;

    bool exists(const QString& account) override {
        ++existsCalls;
        // An override counts as present, so a refused or failing item passes the existence check
        // and its outcome is then met in `read`.
        return items.count(account) || overrides.count(account);
    }
    ReadResult read(const QString& account) override {
        ++readCalls;
        // Overrides win over stored values, so one account can hold an item and still refuse to
        // give it out.
        if (overrides.count(account)) return overrides.at(account);
        return items.count(account) ? ReadResult::value(items.at(account)) : ReadResult::notFound();
    }
    bool remove(const QString& account) override {
        removed << account;
        items.erase(account);
        // The override goes too; otherwise a removed account would still be reported as existing.
        overrides.erase(account);
        return true;
    }
};

// Permission bits only, without the file type. A path that can't be examined gives 0, which
// matches none of the modes expected here, so a missing file fails the comparison. `stat` follows
// links.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// A missing file and one that isn't a JSON object both give an empty object, so tests check
// existence separately where the difference matters.
QJsonObject fileContents() {
    QFile file(CredentialFile::path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Puts raw bytes in place of the credential file, bypassing the model, so malformed content can be
// planted. A failed assertion leaves only this helper; the calling test goes on.
void writeFile(const QByteArray& data) {
    QDir().mkpath(AppPaths::supportFolder());
    QFile file(CredentialFile::path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

const QString idAccount = KeychainStore::accessKeyAccount;
const QString secretAccount = KeychainStore::secretKeyAccount;

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir support(AppPaths::supportFolder());
        // The support folder is outside the temporary directory and survives from one test to the
        // next. Its mode is reset first because emptying a folder needs owner read, write and
        // search permission.
        if (support.exists()) {
            ::chmod(QFile::encodeName(support.path()).constData(), 0700);
            support.removeRecursively();
        }
        KeychainStore::setShared(&keychain);
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
    }
    // The shared pointer refers to a member of the fixture, so it is cleared before that member is
    // destroyed.
    void TearDown() override { KeychainStore::setShared(nullptr); }

    // A later launch: a new model over the same files.
    std::unique_ptr<AppSettings> relaunch() {
        return std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
    }

    QTemporaryDir dir;
    FakeKeychain keychain;
    // Declared before `settings`, which is built over it: members are destroyed in reverse order,
    // so the model goes first.
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
};

TEST_F(CredentialsTest, NothingStoredLoadsEmptyAndWritesNothing) {
    EXPECT_TRUE(settings->loadCloudCredentials());
    EXPECT_TRUE(settings->cloudCredentialsLoaded());
    EXPECT_FALSE(settings->cloudCredentialsDenied());
    EXPECT_TRUE(settings->cloudAccessKeyID().isEmpty());
    EXPECT_TRUE(settings->cloudSecretAccessKey().isEmpty());
    EXPECT_FALSE(QFile::exists(CredentialFile::path()));
    // One existence check per account. Neither item exists, so no read follows.
    EXPECT_EQ(keychain.existsCalls, 2);
    EXPECT_EQ(keychain.readCalls, 0);
}

TEST_F(CredentialsTest, RoundTripWithOwnerOnlyModesFromTheFirstWrite) {
    ASSERT_TRUE(settings->loadCloudCredentials());
    settings->setCloudAccessKeyID("AKID");
    EXPECT_EQ(modeOf(CredentialFile::path()), 0600u);
    EXPECT_EQ(modeOf(AppPaths::supportFolder()), 0700u);
    settings->setCloudSecretAccessKey("s3cr3t");
    EXPECT_EQ(fileContents(), (QJsonObject{{"accessKeyID", "AKID"}, {"secretAccessKey", "s3cr3t"}}));
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(AppPaths::supportFolder()).entryList(QDir::Files), QStringList{"cloud-credentials.json"});

    // Counting starts afresh, so the zero below speaks for the relaunched model alone: a complete
    // file is enough and the keychain isn't asked.
    keychain.existsCalls = 0;
    auto later = relaunch();
    ASSERT_TRUE(later->loadCloudCredentials());
    EXPECT_EQ(later->cloudAccessKeyID(), "AKID");
    EXPECT_EQ(later->cloudSecretAccessKey(), "s3cr3t");
    EXPECT_EQ(keychain.existsCalls, 0);

    // Clearing both keys removes the file; one key again recreates it owner-only.
    later->setCloudAccessKeyID("");
    // The secret is still set, so the file stays; it goes only when both keys are empty.
    EXPECT_TRUE(QFile::exists(CredentialFile::path()));
    later->setCloudSecretAccessKey("");
    EXPECT_FALSE(QFile::exists(CredentialFile::path()));
    later->setCloudSecretAccessKey("again");
    EXPECT_EQ(modeOf(CredentialFile::path()), 0600u);
}

TEST_F(CredentialsTest, SecondLoadTouchesNeitherFileNorKeychain) {
    writeFile(R"({"accessKeyID":"one","secretAccessKey":"two"})");
    ASSERT_TRUE(settings->loadCloudCredentials());
    // Both sources change after the first load. Had the second load gone to the file, the ID would
    // be "changed"; had it gone to the keychain, a counter would have moved.
    writeFile(R"({"accessKeyID":"changed","secretAccessKey":"changed"})");
    keychain.items[idAccount] = "legacy";
    EXPECT_TRUE(settings->loadCloudCredentials());
    EXPECT_EQ(settings->cloudAccessKeyID(), "one");
    EXPECT_EQ(keychain.existsCalls, 0);
    EXPECT_EQ(keychain.readCalls, 0);
}

// Without a load, the model can't know which keys are already stored, so values assigned this
// early stay in memory and can't replace them.
TEST_F(CredentialsTest, AssigningBeforeLoadWritesNoFile) {
    settings->setCloudAccessKeyID("typed");
    settings->setCloudSecretAccessKey("early");
    EXPECT_FALSE(QFile::exists(CredentialFile::path()));
}

TEST_F(CredentialsTest, GroupReadableFileIsMadeOwnerOnlyBeforeReading) {
    writeFile(R"({"accessKeyID":"one","secretAccessKey":"two"})");
    ::chmod(QFile::encodeName(CredentialFile::path()).constData(), 0644);
    ASSERT_TRUE(settings->loadCloudCredentials());
    // No setter has run, so it is the load itself that took the mode from 0644 to 0600.
    EXPECT_EQ(modeOf(CredentialFile::path()), 0600u);
}

// The migration of legacy items, one row per situation.
TEST_F(CredentialsTest, MigrationTable) {
    using Result = KeychainStore::ReadResult;
    // `items`, `overrides` and `file` set the scene; the remaining fields are what must hold after
    // one load.
    struct Row {
        const char* name;
        std::map<QString, QString> items;
        std::map<QString, Result> overrides;
        QByteArray file;  // empty: no file
        bool result;
        bool loaded;
        bool denied;
        std::optional<QJsonObject> written;  // nothing: no file afterwards
        QStringList removed;
        // Looked up in both maps of the fake, because a refused item exists only as an override.
        QStringList keptItems;
    };
    // An absent secret is written as an empty string, not left out: a file lacking either member
    // is treated as unreadable.
    const QJsonObject idOnly{{"accessKeyID", "AKID"}, {"secretAccessKey", ""}};
    const QJsonObject both{{"accessKeyID", "AKID"}, {"secretAccessKey", "SECRET"}};
    // Migration is all or nothing. In "second refused" the access key reads as AKID, but the
    // secret is denied, so no file is written and neither item is removed. An item that exists but
    // reads as not found counts as empty instead, so "secret not text" still migrates AKID and
    // removes both accounts.
    const std::vector<Row> rows = {
        {"access key only", {{idAccount, "AKID"}}, {}, {}, true, true, false, idOnly, {idAccount, secretAccount}, {}},
        {"both keys", {{idAccount, "AKID"}, {secretAccount, "SECRET"}}, {}, {}, true, true, false, both,
         {idAccount, secretAccount}, {}},
        {"second refused", {{idAccount, "AKID"}}, {{secretAccount, Result::denied(2)}}, {}, false, false, true,
         std::nullopt, {}, {idAccount, secretAccount}},
        {"first refused", {{secretAccount, "SECRET"}}, {{idAccount, Result::denied(2)}}, {}, false, false, true,
         std::nullopt, {}, {idAccount, secretAccount}},
        {"read failed keeps the items", {{idAccount, "AKID"}}, {{secretAccount, Result::failed(99)}}, {}, false, false,
         true, std::nullopt, {}, {idAccount, secretAccount}},
        {"file with only the access key falls through", {{idAccount, "AKID"}, {secretAccount, "SECRET"}}, {},
         R"({"accessKeyID":"stale"})", true, true, false, both, {idAccount, secretAccount}, {}},
        {"non-string member falls through", {}, {}, R"({"accessKeyID":"a","secretAccessKey":7})", true, true, false,
         std::nullopt, {}, {}},
        {"secret not text", {{idAccount, "AKID"}}, {{secretAccount, Result::notFound()}}, {}, true, true, false, idOnly,
         {idAccount, secretAccount}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Run again for each row, so that a credential file or a ".bad" copy from the previous row
        // can't satisfy this row's checks.
        SetUp();
        // Assigning in place resets the counters and the removal list while the address installed
        // as the shared keychain stays valid.
        keychain = FakeKeychain();
        keychain.items = row.items;
        keychain.overrides = row.overrides;
        if (!row.file.isEmpty()) writeFile(row.file);

        EXPECT_EQ(settings->loadCloudCredentials(), row.result);
        EXPECT_EQ(settings->cloudCredentialsLoaded(), row.loaded);
        EXPECT_EQ(settings->cloudCredentialsDenied(), row.denied);
        EXPECT_EQ(QFile::exists(CredentialFile::path()), row.written.has_value());
        if (row.written) {
            EXPECT_EQ(fileContents(), *row.written);
            EXPECT_EQ(modeOf(CredentialFile::path()), 0600u);
            EXPECT_EQ(settings->cloudAccessKeyID(), row.written->value("accessKeyID").toString());
            EXPECT_EQ(settings->cloudSecretAccessKey(), row.written->value("secretAccessKey").toString());
        }
        // The order counts as well: the access key's account is removed before the secret's.
        EXPECT_EQ(keychain.removed, row.removed);
        for (const QString& account : row.keptItems)
            EXPECT_TRUE(keychain.items.count(account) || keychain.overrides.count(account)) << account.toStdString();
        // A file that did not read is kept aside, never deleted.
        if (!row.file.isEmpty()) {
            EXPECT_TRUE(QFile::exists(CredentialFile::path() + ".bad"));
        }
        TearDown();
    }
}

TEST_F(CredentialsTest, RefusalIsRetriedOnTheNextLoad) {
    keychain.items[idAccount] = "AKID";
    keychain.overrides[secretAccount] = KeychainStore::ReadResult::denied(2);
    EXPECT_FALSE(settings->loadCloudCredentials());
    // The refused load doesn't count as loaded, so this value stays out of the file. The retry
    // below then writes AKID from the keychain, not the typed text.
    settings->setCloudAccessKeyID("typed while refused");
    EXPECT_FALSE(QFile::exists(CredentialFile::path()));

    keychain.overrides.clear();
    keychain.items[secretAccount] = "SECRET";
    EXPECT_TRUE(settings->loadCloudCredentials());
    EXPECT_FALSE(settings->cloudCredentialsDenied());
    EXPECT_EQ(fileContents(), (QJsonObject{{"accessKeyID", "AKID"}, {"secretAccessKey", "SECRET"}}));
}

TEST_F(CredentialsTest, UnwrittenMigrationKeepsTheLegacyItems) {
    // A file where the support folder should be: no write can land (also for root).
    const QString support = AppPaths::supportFolder();
    QDir(support).removeRecursively();
    QFile occupied(support);
    ASSERT_TRUE(occupied.open(QIODevice::WriteOnly));
    occupied.close();
    keychain.items = {{idAccount, "AKID"}, {secretAccount, "SECRET"}};
    // The load succeeds because the keys were read and are usable in memory. The legacy items
    // remain the only stored copy, so removing them here would lose the keys at exit.
    EXPECT_TRUE(settings->loadCloudCredentials());
    EXPECT_EQ(settings->cloudAccessKeyID(), "AKID");
    EXPECT_TRUE(keychain.removed.isEmpty());
    EXPECT_EQ(keychain.items.size(), 2u);
    // `QDir::exists` is false for a plain file, so the next `SetUp` would not clear this one away.
    occupied.remove();
}

TEST_F(CredentialsTest, AFailedSaveIsToldOnceWithTheSystemsReason) {
    pelvane::test::SmallFileSystem disk(AppPaths::supportFolder());
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    std::vector<std::pair<QString, QString>> told;
    settings->setProblemHandler([&](const QString& title, const QString& body) { told.emplace_back(title, body); });
    ASSERT_TRUE(settings->loadCloudCredentials());
    // Filled only after the load, so that the saves are what meets the full disk. Two setters run
    // on it, yet one notice is expected.
    disk.fill();
    settings->setCloudAccessKeyID("AKID");
    settings->setCloudSecretAccessKey("SECRET");
    EXPECT_EQ(told, (std::vector<std::pair<QString, QString>>{{"Upload keys couldn't be saved",
                                                               "No space left on device"}}));
    EXPECT_FALSE(QFile::exists(CredentialFile::path()));
    EXPECT_EQ(settings->cloudSecretAccessKey(), "SECRET");  // kept in memory for the next try
}

// An interrupted save leaves a temporary holding the secret beside the file.
TEST_F(CredentialsTest, LeftoverTemporariesGoOnLoadAndOnClear) {
    writeFile(R"({"accessKeyID":"one","secretAccessKey":"two"})");
    const QString leftover = CredentialFile::path() + ".Ab3xY9";
    const auto leave = [&] {
        QFile file(leftover);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"accessKeyID":"one","secretAccessKey":"two"})");
    };
    leave();
    ASSERT_TRUE(settings->loadCloudCredentials());
    EXPECT_FALSE(QFile::exists(leftover));
    // The load removed the first leftover, so another is planted to test clearing on its own.
    leave();
    settings->setCloudAccessKeyID("");
    settings->setCloudSecretAccessKey("");
    // Hidden files are listed too, so a temporary with a leading dot would not go unnoticed.
    EXPECT_EQ(QDir(AppPaths::supportFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(CredentialsTest, ALinkedFileIsNeitherReadNorChangedButKeptAside) {
    const QString target = dir.filePath("elsewhere.json");
    const QByteArray keys = R"({"accessKeyID":"theirs","secretAccessKey":"theirs"})";
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(keys);
    }
    ::chmod(QFile::encodeName(target).constData(), 0644);
    QDir().mkpath(AppPaths::supportFolder());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(CredentialFile::path()).constData()), 0);

    ASSERT_TRUE(settings->loadCloudCredentials());
    EXPECT_TRUE(settings->cloudAccessKeyID().isEmpty());
    // The link itself was moved aside, since the ".bad" name still points to the target. The save
    // that follows therefore creates a regular file instead of writing through the link.
    EXPECT_EQ(QFileInfo(CredentialFile::path() + ".bad").symLinkTarget(), target);
    settings->setCloudAccessKeyID("mine");
    EXPECT_FALSE(QFileInfo(CredentialFile::path()).isSymLink());
    EXPECT_EQ(fileContents().value("accessKeyID").toString(), "mine");
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), keys);
    // Still 0644: tightening the mode through the link would have changed someone else's file.
    EXPECT_EQ(modeOf(target), 0644u);
}

TEST(SecretServiceKeychainTest, WithoutSecretServiceFindsNothingAndDoesNoHarm) {
    pelvane::test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    // Set before the keychain is constructed, so that it meets a session bus of the test's own
    // rather than the desktop's.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    SecretServiceKeychain keychain;
    EXPECT_FALSE(keychain.exists(KeychainStore::accessKeyAccount));
    // Not found, denied and failed are all acceptable here; only a value would be wrong.
    EXPECT_NE(keychain.read(KeychainStore::accessKeyAccount).kind, KeychainStore::ReadResult::Kind::value);

    QTemporaryDir dir;
    UserDefaults store(dir.filePath("settings.json"));
    AppSettings settings(store, dir.filePath("autostart.desktop"));
    // This test has no fixture to empty the folder, and a credential file left there would be
    // loaded in place of the keychain.
    QDir(AppPaths::supportFolder()).removeRecursively();
    EXPECT_TRUE(settings.loadCloudCredentials());
    EXPECT_FALSE(QFile::exists(CredentialFile::path()));
}

}  // namespace
