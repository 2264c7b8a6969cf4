#include "ScriptSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <openssl/evp.h>

using namespace scripts_test;
using pelvane::test::sourceDir;

namespace {

// Ed25519 with the raw 32-byte public key that `--public-key` prints in base64.
bool verifies(const QByteArray& publicKey, const QByteArray& data, const QByteArray& signature) {
    // Null when the key is not exactly 32 bytes long, so a malformed key counts as a failed check.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                                size_t(publicKey.size()));
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest is null and the data goes in as one piece.
    // EVP_DigestVerify returns 1 only for a match and may return a negative number on an error,
    // hence the comparison with 1.
    const bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                                     size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                                     size_t(data.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

class ReleaseScript : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test's body, so no test runs with a missing
    // or malformed key.
    void SetUp() override {
        build = standInBuild(dir.filePath("build"), "0.6.5");
        key = dir.filePath("release.pem");
        const ScriptRun made = run("release", {"--new-key", key});
        ASSERT_EQ(made.code, 0) << made.err.toStdString();
        // --new-key prints the public key on standard output. fromBase64 skips characters outside
        // the alphabet by default, so it is the size check that catches any other output.
        publicKey = QByteArray::fromBase64(made.out.trimmed());
        ASSERT_EQ(publicKey.size(), 32);
    }

    ScriptRun release(const QString& version, QStringList more = {}, const QString& withKey = {}) {
        return run("release", QStringList{"--key", withKey.isEmpty() ? key : withKey, "--out", out(), "--no-build",
                                          "--build-dir", build, "--version", version} + more);
    }
    // SetUp does not create this folder: some tests take its absence as proof that the script
    // published nothing.
    QString out() const { return dir.filePath("published"); }
    QByteArray feed() const { return readAll(out() + "/feed.json"); }

    // The feed's payload, after checking its signature.
    QJsonObject payload() const {
        const QJsonObject envelope = QJsonDocument::fromJson(feed()).object();
        const QByteArray bytes = QByteArray::fromBase64(envelope.value("payload").toString().toLatin1());
        // The signature covers the decoded bytes exactly as stored, so they are checked before
        // being parsed. EXPECT is used because ASSERT cannot return from a function with a result:
        // a bad signature fails the test, yet the payload is still returned.
        EXPECT_TRUE(verifies(publicKey, bytes, QByteArray::fromBase64(envelope.value("signature").toString().toLatin1())));
        return QJsonDocument::fromJson(bytes).object();
    }

    // Writes a feed with this payload but the signature of the one in OUT, as someone without the key can.
    void rewritePayload(const std::function<void(QJsonObject&)>& change) {
        QJsonObject envelope = QJsonDocument::fromJson(feed()).object();
        QJsonObject inner =
            QJsonDocument::fromJson(QByteArray::fromBase64(envelope.value("payload").toString().toLatin1())).object();
        change(inner);
        // Only the payload member is replaced; the signature stays and no longer matches the new
        // bytes.
        envelope["payload"] = QString::fromLatin1(QJsonDocument(inner).toJson(QJsonDocument::Compact).toBase64());
        ASSERT_TRUE(writeAll(out() + "/feed.json", QJsonDocument(envelope).toJson(QJsonDocument::Compact)));
    }

    QTemporaryDir dir;
    QString build;
    QString key;
    // The raw 32 bytes, as verifies() takes them, not the base64 text.
    QByteArray publicKey;
};

// In the order of the feed. A payload without items gives an empty list, and an item without a
// version gives an empty string.
QStringList versionsOf(const QJsonObject& payload) {
    QStringList versions;
    for (const QJsonValue& item : payload.value("items").toArray()) versions << item.toObject().value("version").toString();
    return versions;
}

}  // namespace

TEST_F(ReleaseScript, SignsTheFeedWithItsExpiryAndEachReleasesNotes) {
    // The script reads the clock somewhere between `before` and `after`, so a three-day expiry
    // must lie from before + 259200 to after + 259200 seconds.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ScriptRun first = release("0.6.8", {"--notes", "Fixes the \"Save\" button."});
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    const ScriptRun second = release("0.6.9", {"--notes", "Faster GIFs.", "--expires-days", "3"});
    ASSERT_EQ(second.code, 0) << second.err.toStdString();
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const QJsonObject signedFeed = payload();
    // The second release keeps the first one's item and adds its own after it.
    EXPECT_EQ(versionsOf(signedFeed), (QStringList{"0.6.8", "0.6.9"}));
    const QJsonArray items = signedFeed.value("items").toArray();
    EXPECT_EQ(items[0].toObject().value("notes").toString(), "Fixes the \"Save\" button.");
    EXPECT_EQ(items[1].toObject().value("notes").toString(), "Faster GIFs.");
    const QJsonValue expires = signedFeed.value("expires");
    // toInteger() would turn a number written as a string into 0, so the type is checked first.
    ASSERT_TRUE(expires.isDouble());
    EXPECT_GE(expires.toInteger(), before + 3 * 86400);
    EXPECT_LE(expires.toInteger(), after + 3 * 86400);
    // Each archive has a signature of its own in its item, made over the raw bytes of the file.
    const QByteArray archive = readAll(out() + "/pelvane-0.6.9.tar.gz");
    EXPECT_TRUE(verifies(publicKey, archive,
                         QByteArray::fromBase64(items[1].toObject().value("signature").toString().toLatin1())));

    // Without --expires-days the feed is good for 28 days.
    ASSERT_EQ(release("0.7.0").code, 0);
    // This release follows one that asked for 3 days, so it also shows that the expiry is set
    // afresh and not carried over from the old feed.
    EXPECT_GE(payload().value("expires").toInteger(), before + 28 * 86400);
    EXPECT_EQ(release("0.7.1", {"--expires-days", "0"}).code, 1);
    EXPECT_EQ(release("0.7.1", {"--expires-days", "soon"}).code, 1);
}

// Whoever can write the published folder but has no key cannot get a release signed into the feed: the next
// release refuses a feed or an archive that does not check out with the key, and leaves OUT as it was.
TEST_F(ReleaseScript, RefusesAFeedOrArchiveThatTheKeyDidNotSign) {
    ASSERT_EQ(release("0.6.5").code, 0);
    const QString otherKey = dir.filePath("other.pem");
    // A valid Ed25519 key as well, so that only its not being the expected one can cause a
    // refusal.
    ASSERT_EQ(run("release", {"--new-key", otherKey}).code, 0);

    // Each case damages a genuine output folder in one way and names a piece of the error text
    // that must follow. An ASSERT inside `tamper` leaves only that lambda, not the test.
    const struct {
        const char* name;
        std::function<void()> tamper;
        const char* says;
    } cases[] = {
        {"an item added to the payload",
         [&] {
             rewritePayload([](QJsonObject& inner) {
                 QJsonArray items = inner.value("items").toArray();
                 // Apart from its version the forged item is a copy of the genuine one, archive
                 // signature included, so the feed's own signature has to give it away.
                 QJsonObject forged = items[0].toObject();
                 forged["version"] = "9.9.9";
                 forged["displayVersion"] = "9.9.9";
                 items.append(forged);
                 inner["items"] = items;
             });
         },
         "is not signed with this key"},
        {"a feed signed with another key",
         [&] {
             // The folder goes first, because a release with the other key would itself be refused
             // on top of a feed signed with the fixture's key.
             QDir(out()).removeRecursively();
             ASSERT_EQ(release("0.6.5", {}, otherKey).code, 0);
         },
         "is not signed with this key"},
        {"a kept release's archive replaced",
         [&] { ASSERT_TRUE(writeAll(out() + "/pelvane-0.6.5.tar.gz", "not the archive")); },
         "is not the archive that was signed"},
        {"a kept release's archive gone",
         [&] { QFile::remove(out() + "/pelvane-0.6.5.tar.gz"); },
         "is missing"},
        {"a feed that is no feed", [&] { ASSERT_TRUE(writeAll(out() + "/feed.json", "[]")); }, "is not a signed feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a genuine feed of 0.6.5.
        QDir(out()).removeRecursively();
        ASSERT_EQ(release("0.6.5").code, 0);
        c.tamper();
        // Taken after the tampering: a refusal must leave even a damaged folder as it found it.
        const QByteArray feedBefore = feed();
        const QStringList filesBefore = QDir(out()).entryList(QDir::Files);

        // A version other than 0.6.5, so that 0.6.5 is a kept release whose archive gets checked.
        // Releasing 0.6.5 again would replace it and skip that check, as the end of this test
        // shows.
        const ScriptRun refused = release("0.6.9");
        EXPECT_EQ(refused.code, 1);
        EXPECT_TRUE(refused.err.contains(c.says)) << refused.err.toStdString();
        EXPECT_EQ(feed(), feedBefore);
        EXPECT_EQ(QDir(out()).entryList(QDir::Files), filesBefore);
    }

    // A release of the same version replaces its item and needs no check of the archive it replaces.
    QDir(out()).removeRecursively();
    ASSERT_EQ(release("0.6.5").code, 0);
    ASSERT_TRUE(writeAll(out() + "/pelvane-0.6.5.tar.gz", "not the archive"));
    const ScriptRun again = release("0.6.5");
    ASSERT_EQ(again.code, 0) << again.err.toStdString();
    EXPECT_EQ(versionsOf(payload()), QStringList{"0.6.5"});
}

// Only names that installed copies take for a release and its folder: the rest are refused before anything is
// published.
TEST_F(ReleaseScript, RefusesVersionNamesThatNoInstalledCopyTakes) {
    // The last name is 65 digits, so nothing but its length can be the reason for refusing it.
    for (const QString& name : QStringList{"1.0.staging", "1..2", "1.2..", "v1.0", "1/2", "1_2", " 1.0", QString(65, '1')}) {
        SCOPED_TRACE(name.toStdString());
        const ScriptRun refused = release(name);
        EXPECT_EQ(refused.code, 1);
        EXPECT_TRUE(refused.err.contains("not a version name")) << refused.err.toStdString();
        // Nothing has been released in this test yet, so the folder would exist only if the script
        // had made it before checking the name.
        EXPECT_FALSE(QFileInfo::exists(out()));
    }
    // One accepted name with dots, a hyphen and a plus shows that the script does not simply
    // refuse everything.
    const ScriptRun taken = release("1.2.0-rc.1+build.7");
    ASSERT_EQ(taken.code, 0) << taken.err.toStdString();
    EXPECT_EQ(versionsOf(payload()), QStringList{"1.2.0-rc.1+build.7"});
}

// Installed copies check with Ed25519 alone: another kind of key neither signs nor gives a public key.
TEST_F(ReleaseScript, TakesOnlyAnEd25519Key) {
    // The first entry of each list names the algorithm and the key file; the rest are options for
    // genpkey. Raw X25519 public keys are 32 bytes long too, so length alone would not tell them
    // from Ed25519.
    for (const QStringList& algorithm :
         {QStringList{"rsa", "-pkeyopt", "rsa_keygen_bits:2048"}, QStringList{"ed448"}, QStringList{"x25519"}}) {
        SCOPED_TRACE(algorithm[0].toStdString());
        const QString other = dir.filePath(algorithm[0] + ".pem");
        ASSERT_EQ(runIn(dir.path(), "openssl", QStringList{"genpkey", "-algorithm"} + algorithm + QStringList{"-out", other})
                      .code,
                  0);
        const ScriptRun shown = run("release", {"--public-key", other});
        EXPECT_EQ(shown.code, 1);
        // Standard output is where a caller reads the public key, as SetUp does, so a refusal must
        // print nothing there.
        EXPECT_TRUE(shown.out.isEmpty()) << shown.out.toStdString();
        EXPECT_TRUE(shown.err.contains("is not an Ed25519 private key")) << shown.err.toStdString();
        const ScriptRun signing = release("0.7.0", {}, other);
        EXPECT_EQ(signing.code, 1);
        EXPECT_TRUE(signing.err.contains("is not an Ed25519 private key")) << signing.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(out()));
    }
}

// Relative paths are the caller's, wherever the checkout is: a key made, shown and used from another folder.
TEST_F(ReleaseScript, TakesRelativePathsFromTheCallersFolder) {
    const QString caller = dir.filePath("caller");
    QDir().mkpath(caller + "/keys");
    const QString script = sourceDir() + "/scripts/release";
    const ScriptRun made = runIn(caller, "bash", {script, "--new-key", "keys/sign.pem"});
    ASSERT_EQ(made.code, 0) << made.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(caller + "/keys/sign.pem"));
    // A script that moved to its checkout before resolving the path would have put the key here.
    EXPECT_FALSE(QFileInfo::exists(sourceDir() + "/keys/sign.pem"));
    EXPECT_EQ(runIn(caller, "bash", {script, "--public-key", "keys/sign.pem"}).out, made.out);

    // No --version is passed below, so 0.7.3 can only come from this build's CMake cache; the
    // archive's name shows that it did.
    standInBuild(caller + "/build", "0.7.3");
    const ScriptRun released =
        runIn(caller, "bash", {script, "--key", "keys/sign.pem", "--out", "published", "--no-build", "--build-dir", "build"});
    ASSERT_EQ(released.code, 0) << released.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(caller + "/published/feed.json"));
    EXPECT_TRUE(QFileInfo::exists(caller + "/published/pelvane-0.7.3.tar.gz"));
    EXPECT_FALSE(QFileInfo::exists(sourceDir() + "/published"));
}

// The README's form, `make release KEY=... OUT=... NOTES='...'`: what was typed is what is published, and
// nothing in it runs, neither for make nor for the shell.
TEST_F(ReleaseScript, MakeReleasePublishesWhatWasTyped) {
    // A prefix, not a file: each command hidden in the notes would create a file of its own
    // starting with it, such as ran-make or ran-shell.
    const QString ran = dir.filePath("ran");
    // make would expand $(shell ...), $5 and $$, and the shell would expand backquotes, $(...) and
    // ${HOME}. The quotes, backslash, # and line breaks test the quoting between the two.
    const QString notes = "Fixed a crash when $HOME is unset; costs $5 less; $(shell touch " + ran + "-make)done.\n"
                          "`touch " + ran + "-backquote` $(touch " + ran + "-shell) \"double\" 'single' $$ ${HOME} \\ % #\n\n"
                          "A blank line above.";
    // On disk this is a plain literal name. Any expansion of it would point the script at a file
    // that does not exist.
    const QString keyWithDollar = dir.filePath("release$HOME$(shell echo x)`id`.pem");
    ASSERT_TRUE(QFile::copy(key, keyWithDollar));
    const ScriptRun made = runMake(dir.filePath("stand-ins"), {"release", "BUILD_DIR=" + build, "KEY=" + keyWithDollar,
                                                               "OUT=" + out(), "VERSION=0.7.2", "EXPIRES_DAYS=3",
                                                               "NOTES=" + notes});
    ASSERT_EQ(made.code, 0) << made.err.toStdString();
    const QJsonObject signedFeed = payload();
    const QJsonObject item = signedFeed.value("items").toArray()[0].toObject();
    EXPECT_EQ(item.value("notes").toString(), notes);
    EXPECT_EQ(item.value("version").toString(), "0.7.2");
    // An upper bound is enough here: if EXPIRES_DAYS were lost on the way, the default of 28 days
    // would exceed it.
    EXPECT_LE(signedFeed.value("expires").toInteger(), QDateTime::currentSecsSinceEpoch() + 3 * 86400);
    // The files the hidden commands would have made all match this pattern, so an empty list means
    // none of them ran.
    EXPECT_EQ(QDir(dir.path()).entryList({"ran*"}), QStringList{});
}
