#pragma once

#include "Models/SettingsEnums.h"

#include <QString>

namespace pelvane {

class AppSettings;

// What the upload service reads of the settings, read afresh for every upload.
class UploadSettings {
public:
    virtual ~UploadSettings() = default;

    virtual CloudProvider cloudProvider() const = 0;
    virtual QString cloudAccountID() const = 0;
    virtual QString cloudEndpoint() const = 0;
    virtual QString cloudRegion() const = 0;
    virtual QString cloudBucket() const = 0;
    virtual QString cloudKeyPrefix() const = 0;
    virtual QString cloudPublicBaseURL() const = 0;
    virtual QString cloudAccessKeyID() const = 0;
    virtual QString cloudSecretAccessKey() const = 0;
    // Loads the upload keys into the two key settings; false when access to them was refused.
    virtual bool loadCloudCredentials() = 0;
};

// The application's settings model seen as upload settings.
class AppSettingsUploadSettings : public UploadSettings {
public:
    explicit AppSettingsUploadSettings(AppSettings& settings) : settings_(settings) {}

    CloudProvider cloudProvider() const override;
    QString cloudAccountID() const override;
    QString cloudEndpoint() const override;
    QString cloudRegion() const override;
    QString cloudBucket() const override;
    QString cloudKeyPrefix() const override;
    QString cloudPublicBaseURL() const override;
    QString cloudAccessKeyID() const override;
    QString cloudSecretAccessKey() const override;
    bool loadCloudCredentials() override;

private:
    AppSettings& settings_;
};

}  // namespace pelvane
