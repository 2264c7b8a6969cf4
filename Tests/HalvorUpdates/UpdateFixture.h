/*
 * Sets up, for each test, a temporary install root holding version 1.0.0 and an updater whose
 * options point at a local server. A test queues the server's answers: first the signed feed,
 * then, once the update is offered, the archive that the feed's item describes. One key pair signs
 * both the archive and the feed around it and supplies the public key in the options, so a test
 * can break the chain at one link by swapping the key, the signed bytes or the digest. The clock,
 * quit and relaunch are callbacks into the fixture, which steer or record them without ending the
 * test process.
 */
#pragma once

// A throwaway Ed25519 key, signed update archives, a per-user install root and a loopback feed.
#include "HalvorUpdates/FeedUpdateEngine.h"
#include "HalvorUpdates/FirstStartWatch.h"
#include "HalvorUpdates/InstallRoot.h"
#include "HalvorUpdates/Updater.h"
#include "Platform/PrivateFile.h"
#include "Platform/UserDefaults.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

namespace updates_test {

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
    return pelvane::test::waitUntil(condition, timeoutMs);
}

// An Ed25519 key pair made for one test.
class KeyPair {
public:
    KeyPair() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        // The key is allocated here because `key_` starts out null; the context serves only to
        // generate it and is freed at once.
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~KeyPair() { EVP_PKEY_free(key_); }
    // A copy would hold the same EVP_PKEY, and the two destructors would free it twice.
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    QString publicKeyBase64() const {
        unsigned char raw[32];
        // Goes in as the room in `raw` and comes out as the number of bytes written, 32 for
        // Ed25519, which makes 44 characters of base64.
        size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &size);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(size)).toBase64());
    }
    QByteArray sign(const QByteArray& data) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // Ed25519 hashes internally, so no digest is named, and it signs the whole message in one
        // EVP_DigestSign call instead of taking it in pieces.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        unsigned char signature[64];
        size_t size = sizeof signature;
        EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
        EVP_MD_CTX_free(context);
        return QByteArray(reinterpret_cast<const char*>(signature), int(size));
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// What kind of entry this becomes is settled in tarball(): `linkTarget` wins over `hardlink`, then
// a path ending in a slash is a folder, and anything else is a regular file. `mode` counts only
// for regular files.
struct Entry {
    Entry(QString path, QByteArray data = {}, int mode = 0644, QString linkTarget = {}, QString hardlink = {})
        : path(std::move(path)), data(std::move(data)), mode(mode), linkTarget(std::move(linkTarget)),
          hardlink(std::move(hardlink)) {}
    QString path;
    QByteArray data;
    int mode;
    QString linkTarget;  // a symbolic link when set
    QString hardlink;    // a hard link to this path when set
};

// A gzip-compressed tar archive of the entries.
inline QByteArray tarball(const std::vector<Entry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    // Room for the compressed result, which has to fit in these 8 MiB; `used` tells how much of it
    // was filled.
    QByteArray buffer(8 * 1024 * 1024, '\0');
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), size_t(buffer.size()), &used);
    for (const Entry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.toUtf8().constData());
        if (!e.linkTarget.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.linkTarget.toUtf8().constData());
            archive_entry_set_perm(entry, 0777);
        } else if (!e.hardlink.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.hardlink.toUtf8().constData());
            archive_entry_set_perm(entry, 0644);
        } else if (e.path.endsWith('/')) {
            // The entry's own mode is passed over: its default of 0644 would leave a folder
            // without the search bit needed to reach what is inside.
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, e.mode);
            // The size belongs to the header, so it must be set before the header is written and
            // the data follows.
            archive_entry_set_size(entry, e.data.size());
        }
        archive_write_header(a, entry);
        if (!e.data.isEmpty()) archive_write_data(a, e.data.constData(), size_t(e.data.size()));
        archive_entry_free(entry);
    }
    // Closing writes out what gzip still holds and the end of the archive, so `used` is final only
    // after this; cutting the buffer earlier would lose the tail.
    archive_write_close(a);
    archive_write_free(a);
    buffer.truncate(qsizetype(used));
    return buffer;
}

// The fixed seed gives the same bytes on each call of one size, so archives are repeatable, and
// random bytes hardly compress, so an archive stays about as large as its data.
inline QByteArray noise(int size) {
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(7);
    for (char& c : bytes) c = char(generator.bounded(256));
    return bytes;
}

// A program archive of one version: bin/pelvane, the VERSION file and some data.
inline QByteArray programArchive(const QString& version, std::vector<Entry> extra = {}, QByteArray program = {}) {
    if (program.isEmpty()) program = "#!/bin/sh\necho " + version.toUtf8() + "\n";
    std::vector<Entry> entries{{"bin/", {}},
                               {"bin/pelvane", program, 0755},
                               {"VERSION", version.toUtf8() + "\n"},
                               {"share/data.bin", noise(400 * 1024)}};
    // Extras come after the standard entries and replace none: an extra named VERSION is a second
    // entry of that path, later in the archive.
    for (Entry& e : extra) entries.push_back(std::move(e));
    return tarball(entries);
}

// An updater made here refers to `defaults` and calls back into the fixture, so it must be
// destroyed before the fixture is.
struct Fixture : ::testing::Test {
    QTemporaryDir dir;
    KeyPair keys;
    pelvane::test::LoopbackHttpServer server;
    std::unique_ptr<pelvane::UserDefaults> defaults;
    QString root;
    QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList relaunched;
    // The stand-in for the relaunched version confirms that it came up, as the real one does once its
    // launch is done.
    bool newVersionComesUp = true;
    int quits = 0;
    // The feed's expiry, in Unix seconds; undefined leaves it out.
    QJsonValue expires = double(now.toSecsSinceEpoch() + 28 * 86400);
    std::vector<halvor::Updater::CheckState> states;

    // A version's folder as an install leaves it: its program and its VERSION.
    static void placeVersion(const QString& folder, const QByteArray& version) {
        QDir().mkpath(folder + "/bin");
        QFile program(folder + "/bin/pelvane");
        program.open(QIODevice::WriteOnly);
        program.write("#!/bin/sh\n");
        program.close();
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile file(folder + "/VERSION");
        file.open(QIODevice::WriteOnly);
        file.write(version + "\n");
    }

    void SetUp() override {
        ASSERT_TRUE(server.listen());
        defaults = std::make_unique<pelvane::UserDefaults>(dir.filePath("defaults.json"));
        root = dir.filePath("opt/pelvane");
        // This also creates the root, which has to exist before the link is made in it. The link's
        // target is relative, so currentTarget() reads back plain `1.0.0`.
        placeVersion(root + "/1.0.0", "1.0.0");
        ::symlink("1.0.0", QFile::encodeName(root + "/current").constData());
    }

    // Call it after SetUp(), which fills in `root`.
    halvor::FeedUpdateEngine::Options options() {
        halvor::FeedUpdateEngine::Options o;
        o.feedURL = server.url("/feed.json").toString();
        o.publicKey = keys.publicKeyBase64();
        o.currentVersion = "1.0.0";
        o.appName = "pelvane";
        o.installRoot = root;
        o.downloadFolder = dir.filePath("downloads");
        o.allowLoopbackHttp = true;
        // Read anew at each call, so a test can move the time by changing `now` after the updater
        // is made.
        o.now = [this] { return now; };
        // No process is started. The confirmation is made before this returns, for the version the
        // install root reports as current at that moment; the process id handed back is the test's
        // own, one that is sure to be running.
        o.relaunch = [this](const QString& executable) -> qint64 {
            relaunched << executable;
            if (newVersionComesUp) {
                halvor::FirstStartWatch(root).confirm(halvor::InstallRoot(root).currentVersion());
            }
            return QCoreApplication::applicationPid();
        };
        o.quit = [this] { ++quits; };
        return o;
    }

    // Not owned: it is valid only as long as the engine lives, and a later updater's engine takes
    // its place.
    halvor::FeedUpdateEngine* engine = nullptr;

    std::unique_ptr<halvor::Updater> updater(std::function<halvor::FeedUpdateEngine::Options()> make = {}) {
        // The options are copied into the factory, so only what they read through their callbacks
        // can still change afterwards.
        auto opts = make ? make() : options();
        auto u = std::make_unique<halvor::Updater>(
            "pelvane",
            [this, opts](halvor::UpdateUserDriver& driver, halvor::UpdateEngineDelegate& delegate) {
                auto e = std::make_unique<halvor::FeedUpdateEngine>(opts, *defaults, driver, delegate);
                engine = e.get();
                return e;
            },
            *defaults);
        QObject::connect(u.get(), &halvor::Updater::changed, u.get(), [this, raw = u.get()] {
            // `changed` can come without a new check state, so repeats in a row are dropped: A, A,
            // B, A is recorded as A, B, A.
            if (states.empty() || !(states.back() == raw->checkState())) states.push_back(raw->checkState());
        });
        return u;
    }

    // Offers `archive` as 1.1.0 and, once it is offered, installs it.
    void offerAndInstall(halvor::Updater& u, const QByteArray& archive) {
        // Each answer is queued before the call that leads to its request. A failed assertion
        // leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE, as
        // installOnQuit() does.
        serveFeed({item("1.1.0", archive, "/u.tar.gz")});
        u.checkNow();
        ASSERT_TRUE(waitUntil([&] { return u.checkState() == halvor::Updater::CheckState::available("1.1.0"); }));
        serveArchive(archive);
        u.install();
    }

    // Offers `archive` as 1.1.0 to an updater of a copy that is busy, installs it, and waits until it is
    // unpacked and waits for the copy to quit (or failed).
    void installOnQuit(halvor::Updater& u, const QByteArray& archive) {
        u.isBusy = [] { return true; };
        ASSERT_NO_FATAL_FAILURE(offerAndInstall(u, archive));
        // Failure ends the wait too, so a test that expects it need not sit out the time limit;
        // the caller checks which of the two came.
        ASSERT_TRUE(waitUntil([&] { return u.installsOnQuit() || u.checkState() == halvor::Updater::CheckState::failed(); }));
    }

    // `signedBytes` and `digest` (raw bytes, put into hex here) make an item whose signature or
    // hash does not match the archive, while its length still does.
    QJsonObject item(const QString& version, const QByteArray& archive, const QString& path,
                     std::optional<QByteArray> signedBytes = std::nullopt, std::optional<QByteArray> digest = std::nullopt) {
        return QJsonObject{
            {"version", version},
            {"displayVersion", version},
            {"url", server.url(path).toString()},
            {"length", double(archive.size())},
            {"sha256", QString::fromLatin1(digest.value_or(QCryptographicHash::hash(archive, QCryptographicHash::Sha256)).toHex())},
            {"signature", QString::fromLatin1(keys.sign(signedBytes.value_or(archive)).toBase64())},
        };
    }

    // The signed envelope of a feed; each feed made gets the next sequence number unless one is given.
    int sequence = 0;
    // The first feed gets number 1. A given number leaves the counter alone: after feeds 1 and 2,
    // one made with an explicit 1 is followed by 3.
    QByteArray signedFeed(const QJsonArray& items, std::optional<int> number = std::nullopt, const KeyPair* signer = nullptr) {
        QJsonObject feed{{"sequence", number ? *number : ++sequence}, {"items", items}};
        if (!expires.isUndefined()) feed["expires"] = expires;
        // The signature covers exactly these bytes, and they travel as base64, so a reader can
        // verify them without having to reproduce the JSON's formatting.
        const QByteArray payload = QJsonDocument(feed).toJson();
        return QJsonDocument(QJsonObject{{"payload", QString::fromLatin1(payload.toBase64())},
                                         {"signature", QString::fromLatin1((signer ? signer : &keys)->sign(payload).toBase64())}})
            .toJson();
    }
    void serveFeed(const QJsonArray& items) {
        server.enqueue(pelvane::test::LoopbackHttpServer::Answer::reply(200, signedFeed(items), {{"Content-Type", "application/json"}}));
    }
    void serveArchive(const QByteArray& archive) {
        server.enqueue(pelvane::test::LoopbackHttpServer::Answer::reply(200, archive));
    }

    QString currentTarget() const {
        char target[256];
        const ssize_t n = ::readlink(QFile::encodeName(root + "/current").constData(), target, sizeof target);
        // readlink() adds no terminating zero, so the length must come from `n`. A missing link
        // gives an empty string.
        return n > 0 ? QString::fromLocal8Bit(target, int(n)) : QString();
    }
    // Changes the record of the watched first start, as a start of the version does.
    void changeRecord(const QJsonObject& changes) const {
        const QString path = root + "/.first-start";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        // Merges key by key: fields not named in `changes` keep their values.
        for (auto it = changes.begin(); it != changes.end(); ++it) record[it.key()] = it.value();
        QString error;
        ASSERT_TRUE(pelvane::PrivateFile::write(path, QJsonDocument(record).toJson(), &error, ".aside")) << error.toStdString();
    }
    // System is there so that a link whose target is gone is still listed. Hidden is not asked
    // for, so names starting with a dot, such as `.first-start`, are left out.
    QStringList rootEntries() const { return QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System); }
};

}  // namespace updates_test
