#include "Models/AppSettings.h"
#include "Services/CredentialFile.h"

namespace pelvane {

bool AppSettings::loadCloudCredentials() {
    if (cloudCredentialsLoaded_) return true;
    CredentialFile::Credentials credentials;
    if (const auto stored = CredentialFile::load()) credentials = *stored;
    cloudCredentialsDenied_ = false;
    cloudCredentialsLoaded_ = true;
    setCloudAccessKeyID(credentials.accessKeyID);
    setCloudSecretAccessKey(credentials.secretAccessKey);
    return true;
}

void AppSettings::persistCloudCredentials() {
    if (!cloudCredentialsLoaded_) return;
    if (cloudAccessKeyID_.isEmpty() && cloudSecretAccessKey_.isEmpty()) {
        CredentialFile::remove();
        return;
    }
    CredentialFile::save({cloudAccessKeyID_, cloudSecretAccessKey_});
}

}  // namespace pelvane
