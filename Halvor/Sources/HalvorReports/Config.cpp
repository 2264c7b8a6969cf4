/*
 * Gathers what a diagnostic report needs to know about the service, the application and the
 * machine. fromBundle() collects the running application's values into a JSON object and hands it
 * to fromInfo(), which does the checking and fills the gaps; isComplete() then decides whether
 * sending is possible. The system texts are read from files by the overloads without arguments and
 * assembled by those that take strings, which touch no files.
 */
#include "HalvorReports/Config.h"

#include "Platform/AppPaths.h"
#include "Platform/BundleInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <cerrno>
#include <sys/utsname.h>

namespace halvor {

namespace {

QString stringValue(const QJsonObject& info, const char* key) {
    const QJsonValue value = info.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Unlike stringValue(), tells a missing or non-string value from an empty string, so a fallback
// replaces only the former.
std::optional<QString> presentString(const QJsonObject& info, const char* key) {
    const QJsonValue value = info.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

QString processName() {
    if (QCoreApplication::instance() && !QCoreApplication::applicationName().isEmpty()) {
        return QCoreApplication::applicationName();
    }
    return QString::fromLocal8Bit(program_invocation_short_name);
}

// Reads at most 4096 bytes. A file that cannot be opened gives an empty string, which the callers
// treat as a missing value.
QString readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.read(4096));
}

// Strips one matching pair of quotes, so "12.4" in quotes becomes 12.4. Mismatched quotes and a
// lone quote character stay as they are.
QString unquote(QString value) {
    value = value.trimmed();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}

bool isLoopback(const QUrl& url) {
    const QString host = url.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    // Only a literal address parses here; any other host name gives a null address and is refused
    // without a name lookup.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace

Config Config::fromInfo(const QJsonObject& info) {
    Config config;
    const QString urlText = stringValue(info, "LumekoReportURL");
    const QUrl url(urlText, QUrl::StrictMode);
    // A text that is empty, malformed or without a scheme leaves url unset, which makes
    // isComplete() false.
    if (!urlText.isEmpty() && url.isValid() && !url.scheme().isEmpty()) config.url = url;
    config.app = stringValue(info, "LumekoReportApp");
    config.key = stringValue(info, "LumekoReportKey");
    config.appName = presentString(info, "CFBundleName").value_or(processName());
    config.version = presentString(info, "CFBundleShortVersionString").value_or("?");
    config.build = presentString(info, "CFBundleVersion").value_or("?");
    return config;
}

Config Config::fromBundle() {
    using pelvane::BundleInfo;
    QJsonObject info{
        {"CFBundleName", QString::fromLatin1(BundleInfo::name)},
        {"CFBundleShortVersionString", BundleInfo::shortVersion()},
        {"CFBundleVersion", BundleInfo::buildVersion()},
    };
    for (const char* key : {"LumekoReportURL", "LumekoReportApp", "LumekoReportKey"}) {
        // A key without a value is left out, and fromInfo() then reads it as empty.
        if (const auto value = BundleInfo::value(QLatin1String(key))) info.insert(QLatin1String(key), *value);
    }
    return fromInfo(info);
}

bool Config::isComplete() const {
    if (!url || app.isEmpty() || key.isEmpty()) return false;
    const QString scheme = url->scheme().toLower();
    if (scheme == "https") return !url->host().isEmpty();
    return scheme == "http" && allowLoopbackHttp && isLoopback(*url);
}

QString Config::folder() { return pelvane::AppPaths::reportsFolder(); }

QString Config::osVersion() {
    struct utsname names {};
    // If uname() fails the release stays empty, and the part in brackets is left out.
    const QString release = ::uname(&names) == 0 ? QString::fromUtf8(names.release) : QString();
    return osVersion(readSmallFile("/etc/os-release"), release);
}

QString Config::osVersion(const QString& osRelease, const QString& kernelRelease) {
    QString name;
    QString versionId;
    for (const QString& line : osRelease.split('\n')) {
        // The match is at the start of the line, so PRETTY_NAME= is not taken for NAME=. The
        // offsets 5 and 11 are the prefix lengths, and a repeated key takes its last value.
        if (line.startsWith("NAME=")) name = unquote(line.mid(5));
        if (line.startsWith("VERSION_ID=")) versionId = unquote(line.mid(11));
    }
    QString text = name.isEmpty() ? QStringLiteral("Linux") : name;
    // A version without a name is dropped. Name "Foo", version 12 and release 6.1 give "Foo 12
    // (6.1)"; without the name the result is "Linux (6.1)".
    if (!name.isEmpty() && !versionId.isEmpty()) text += " " + versionId;
    if (!kernelRelease.isEmpty()) text += " (" + kernelRelease + ")";
    return text;
}

QString Config::model() {
    return model(readSmallFile("/sys/class/dmi/id/sys_vendor"), readSmallFile("/sys/class/dmi/id/product_name"));
}

QString Config::model(const QString& vendor, const QString& product) {
    // The outer trim removes the joining space when either part is empty.
    return (vendor.trimmed() + " " + product.trimmed()).trimmed();
}

}  // namespace halvor
