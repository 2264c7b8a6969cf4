#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

namespace halvor {

// Configuration of the diagnostics kit: the report service from the install-time bundle values, the
// application's name and versions, and where the kit keeps its files.
struct Config {
    std::optional<QUrl> url;
    QString app;
    QString key;
    QString appName;
    QString version;
    QString build;
    // Plain http to a loopback address; only tests turn this on, reports otherwise go over https only.
    bool allowLoopbackHttp = false;

    // Reads an information dictionary; a value counts only when it is a string.
    static Config fromInfo(const QJsonObject& info);
    // The running application's values (BundleInfo).
    static Config fromBundle();

    // True only when a report can be sent: an https endpoint (or loopback http when allowed), an
    // application id and a signing key.
    bool isComplete() const;

    // The diagnostics folder, created when missing.
    static QString folder();
    static QString osVersion();
    static QString model();

    // "NAME VERSION_ID (kernel release)" from /etc/os-release text; "Linux (release)" without a name.
    static QString osVersion(const QString& osRelease, const QString& kernelRelease);
    // "vendor product" from the DMI texts, trimmed; empty when both are empty.
    static QString model(const QString& vendor, const QString& product);

    bool operator==(const Config&) const = default;
};

}  // namespace halvor
