/*
 * Passes each upload setting, and the request to load the credentials, straight through to the
 * application's settings object. Nothing is cached or altered, so each call sees the current
 * value. Only a reference is held: the settings must outlive this view.
 */
#include "Services/Upload/UploadSettings.h"

#include "Models/AppSettings.h"

namespace pelvane {

CloudProvider AppSettingsUploadSettings::cloudProvider() const { return settings_.cloudProvider(); }
QString AppSettingsUploadSettings::cloudAccountID() const { return settings_.cloudAccountID(); }
QString AppSettingsUploadSettings::cloudEndpoint() const { return settings_.cloudEndpoint(); }
QString AppSettingsUploadSettings::cloudRegion() const { return settings_.cloudRegion(); }
QString AppSettingsUploadSettings::cloudBucket() const { return settings_.cloudBucket(); }
QString AppSettingsUploadSettings::cloudKeyPrefix() const { return settings_.cloudKeyPrefix(); }
QString AppSettingsUploadSettings::cloudPublicBaseURL() const { return settings_.cloudPublicBaseURL(); }
QString AppSettingsUploadSettings::cloudAccessKeyID() const { return settings_.cloudAccessKeyID(); }
QString AppSettingsUploadSettings::cloudSecretAccessKey() const { return settings_.cloudSecretAccessKey(); }
// Call this before reading the two keys, since it is what fills them.
bool AppSettingsUploadSettings::loadCloudCredentials() { return settings_.loadCloudCredentials(); }

}  // namespace pelvane
