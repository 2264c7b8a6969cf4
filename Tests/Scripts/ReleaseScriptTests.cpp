#include "ScriptSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <openssl/evp.h>

using namespace scripts_test;

namespace {

// Ed25519 with the raw 32-byte public key that `--public-key` prints in base64.
bool verifies(const QByteArray& publicKey, const QByteArray& data, const QByteArray& signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                                size_t(publicKey.size()));
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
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
    void SetUp() override {
        build = standInBuild(dir.filePath("build"), "0.6.5");
        key = dir.filePath("release.pem");
        const ScriptRun made = run("release", {"--new-key", key});
        ASSERT_EQ(made.code, 0) << made.err.toStdString();
        publicKey = QByteArray::fromBase64(made.out.trimmed());
        ASSERT_EQ(publicKey.size(), 32);
    }

    ScriptRun release(const QString& version, QStringList more = {}, const QString& withKey = {}) {
        return run("release", QStringList{"--key", withKey.isEmpty() ? key : withKey, "--out", out(), "--no-build",
                                          "--build-dir", build, "--version", version} + more);
    }
    QString out() const { return dir.filePath("published"); }
    QByteArray feed() const { return readAll(out() + "/feed.json"); }

    // The feed's payload, after checking its signature.
    QJsonObject payload() const {
        const QJsonObject envelope = QJsonDocument::fromJson(feed()).object();
        const QByteArray bytes = QByteArray::fromBase64(envelope.value("payload").toString().toLatin1());
        EXPECT_TRUE(verifies(publicKey, bytes, QByteArray::fromBase64(envelope.value("signature").toString().toLatin1())));
        return QJsonDocument::fromJson(bytes).object();
    }

    // Writes a feed with this payload but the signature of the one in OUT, as someone without the key can.
    void rewritePayload(const std::function<void(QJsonObject&)>& change) {
        QJsonObject envelope = QJsonDocument::fromJson(feed()).object();
        QJsonObject inner =
            QJsonDocument::fromJson(QByteArray::fromBase64(envelope.value("payload").toString().toLatin1())).object();
        change(inner);
        envelope["payload"] = QString::fromLatin1(QJsonDocument(inner).toJson(QJsonDocument::Compact).toBase64());
        ASSERT_TRUE(writeAll(out() + "/feed.json", QJsonDocument(envelope).toJson(QJsonDocument::Compact)));
    }

    QTemporaryDir dir;
    QString build;
    QString key;
    QByteArray publicKey;
};

QStringList versionsOf(const QJsonObject& payload) {
    QStringList versions;
    for (const QJsonValue& item : payload.value("items").toArray()) versions << item.toObject().value("version").toString();
    return versions;
}

}  // namespace

TEST_F(ReleaseScript, SignsTheFeedWithItsExpiryAndEachReleasesNotes) {
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ScriptRun first = release("0.6.8", {"--notes", "Fixes the \"Save\" button."});
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    const ScriptRun second = release("0.6.9", {"--notes", "Faster GIFs.", "--expires-days", "3"});
    ASSERT_EQ(second.code, 0) << second.err.toStdString();
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const QJsonObject signedFeed = payload();
    EXPECT_EQ(versionsOf(signedFeed), (QStringList{"0.6.8", "0.6.9"}));
    const QJsonArray items = signedFeed.value("items").toArray();
    EXPECT_EQ(items[0].toObject().value("notes").toString(), "Fixes the \"Save\" button.");
    EXPECT_EQ(items[1].toObject().value("notes").toString(), "Faster GIFs.");
    const QJsonValue expires = signedFeed.value("expires");
    ASSERT_TRUE(expires.isDouble());
    EXPECT_GE(expires.toInteger(), before + 3 * 86400);
    EXPECT_LE(expires.toInteger(), after + 3 * 86400);
    const QByteArray archive = readAll(out() + "/pelvane-0.6.9.tar.gz");
    EXPECT_TRUE(verifies(publicKey, archive,
                         QByteArray::fromBase64(items[1].toObject().value("signature").toString().toLatin1())));

    // Without --expires-days the feed is good for 28 days.
    ASSERT_EQ(release("0.7.0").code, 0);
    EXPECT_GE(payload().value("expires").toInteger(), before + 28 * 86400);
    EXPECT_EQ(release("0.7.1", {"--expires-days", "0"}).code, 1);
    EXPECT_EQ(release("0.7.1", {"--expires-days", "soon"}).code, 1);
}

// Whoever can write the published folder but has no key cannot get a release signed into the feed: the next
// release refuses a feed or an archive that does not check out with the key, and leaves OUT as it was.
TEST_F(ReleaseScript, RefusesAFeedOrArchiveThatTheKeyDidNotSign) {
    ASSERT_EQ(release("0.6.5").code, 0);
    const QString otherKey = dir.filePath("other.pem");
    ASSERT_EQ(run("release", {"--new-key", otherKey}).code, 0);

    const struct {
        const char* name;
        std::function<void()> tamper;
        const char* says;
    } cases[] = {
        {"an item added to the payload",
         [&] {
             rewritePayload([](QJsonObject& inner) {
                 QJsonArray items = inner.value("items").toArray();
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
        const QByteArray feedBefore = feed();
        const QStringList filesBefore = QDir(out()).entryList(QDir::Files);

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
