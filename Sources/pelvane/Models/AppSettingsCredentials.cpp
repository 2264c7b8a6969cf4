#include "Models/AppSettings.h"
#include "Models/CredentialFile.h"
#include "Platform/KeychainStore.h"

namespace pelvane {

bool AppSettings::loadCloudCredentials() {
    if (cloudCredentialsLoaded_) return true;
    if (const auto stored = CredentialFile::load()) {
        cloudCredentialsDenied_ = false;
        cloudCredentialsLoaded_ = true;
        setCloudAccessKeyID(stored->accessKeyID);
        setCloudSecretAccessKey(stored->secretAccessKey);
        return true;
    }
    // A file that is there but does not read is kept aside rather than removed by the empty keys below.
    CredentialFile::setAsideUnreadable();

    KeychainStore& keychain = KeychainStore::shared();
    const QString idAccount = KeychainStore::accessKeyAccount, secretAccount = KeychainStore::secretKeyAccount;
    if (!keychain.exists(idAccount) && !keychain.exists(secretAccount)) {
        cloudCredentialsDenied_ = false;
        cloudCredentialsLoaded_ = true;
        setCloudAccessKeyID(QString());
        setCloudSecretAccessKey(QString());
        return true;
    }

    using Kind = KeychainStore::ReadResult::Kind;
    const KeychainStore::ReadResult id = keychain.read(idAccount);
    const KeychainStore::ReadResult secret = keychain.read(secretAccount);
    // A failed read has no value to move: treat it as a refusal, keep the items and try again next time,
    // rather than migrate an empty key and delete the item.
    auto unavailable = [](const KeychainStore::ReadResult& result) {
        return result.kind == Kind::denied || result.kind == Kind::failed;
    };
    if (unavailable(id) || unavailable(secret)) {
        cloudCredentialsDenied_ = true;
        return false;
    }

    const CredentialFile::Credentials moved{id.text, secret.text};
    // The items go only once the keys are safely on disk; otherwise the next launch moves them again.
    if (CredentialFile::save(moved)) {
        keychain.remove(idAccount);
        keychain.remove(secretAccount);
    }
    cloudCredentialsDenied_ = false;
    cloudCredentialsLoaded_ = true;
    setCloudAccessKeyID(moved.accessKeyID);
    setCloudSecretAccessKey(moved.secretAccessKey);
    return true;
}

void AppSettings::persistCloudCredentials() {
    if (!cloudCredentialsLoaded_) return;
    if (cloudAccessKeyID_.isEmpty() && cloudSecretAccessKey_.isEmpty()) {
        CredentialFile::remove();
        return;
    }
    QString error;
    if (CredentialFile::save({cloudAccessKeyID_, cloudSecretAccessKey_}, &error)) {
        cloudCredentialsWriteFailing_ = false;
        return;
    }
    // The keys stay in memory and the next assignment tries again; the user learns they are not on disk.
    if (cloudCredentialsWriteFailing_) return;
    cloudCredentialsWriteFailing_ = true;
    if (problemHandler_) problemHandler_(QStringLiteral("Upload keys couldn't be saved"), error);
}

}  // namespace pelvane
