#include "Platform/UserDefaults.h"

#include "Platform/AppPaths.h"
#include "Platform/Log.h"
#include "Platform/PrivateFile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <utility>

namespace pelvane {

namespace {

const Log& log() {
    static const Log instance = appLog("UserDefaults");
    return instance;
}

const QString dataMember = QStringLiteral("$data");
const QString doubleMember = QStringLiteral("$double");

// JSON has one number type; integers and doubles are told apart so that typed reads stay exact.
QJsonValue toJson(const UserDefaults::Value& value) {
    return std::visit(
        [](const auto& v) -> QJsonValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v;
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return QJsonValue(static_cast<qint64>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return QJsonObject{{doubleMember, v}};
            } else if constexpr (std::is_same_v<T, QString>) {
                return v;
            } else {
                return QJsonObject{{dataMember, QString::fromLatin1(v.toBase64())}};
            }
        },
        value);
}

std::optional<UserDefaults::Value> fromJson(const QJsonValue& json) {
    switch (json.type()) {
    case QJsonValue::Bool:
        return json.toBool();
    case QJsonValue::String:
        return json.toString();
    case QJsonValue::Double: {
        const double d = json.toDouble();
        const qint64 i = json.toInteger(std::numeric_limits<qint64>::min());
        if (static_cast<double>(i) == d && std::isfinite(d)) return static_cast<int64_t>(i);
        return d;
    }
    case QJsonValue::Object: {
        const QJsonObject object = json.toObject();
        if (object.size() == 1 && object.contains(dataMember) && object[dataMember].isString()) {
            return QByteArray::fromBase64(object[dataMember].toString().toLatin1());
        }
        if (object.size() == 1 && object.contains(doubleMember) && object[doubleMember].isDouble()) {
            return object[doubleMember].toDouble();
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

}  // namespace

UserDefaults::UserDefaults(QString filePath) : filePath_(std::move(filePath)) { load(); }

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(AppPaths::settingsFile());
    return instance;
}

void UserDefaults::load() {
    values_.clear();
    PrivateFile::removeStaleTemporaries(filePath_);
    using Status = PrivateFile::ReadResult::Status;
    const PrivateFile::ReadResult file = PrivateFile::read(filePath_, maxFileBytes);
    // A folder in its place is left alone: no write can replace it, and each failed write is told.
    if (file.status == Status::missing || file.status == Status::folder) return;
    QJsonDocument doc;
    QString reason;
    switch (file.status) {
    case Status::ok:
        doc = QJsonDocument::fromJson(file.bytes);
        reason = QStringLiteral("it is damaged");
        break;
    case Status::notRegular: reason = QStringLiteral("it is not a regular file"); break;
    case Status::tooLarge: reason = QStringLiteral("it is too large"); break;
    default: reason = file.error; break;
    }
    if (doc.isObject()) {
        const QJsonObject object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (auto value = fromJson(it.value())) values_[it.key()] = *value;
        }
        return;
    }
    // Kept aside rather than overwritten by the next change; a link goes aside itself, its target untouched.
    const QString aside = PrivateFile::keepAside(filePath_, QStringLiteral(".unreadable"));
    if (aside.isEmpty()) {
        log().error("settings file unreadable (%s) and could not be kept aside", qPrintable(reason));
        return;
    }
    log().error("settings file unreadable (%s), kept as %s", qPrintable(reason), qPrintable(aside));
    problems_.push_back({QStringLiteral("Settings were reset"),
                         QStringLiteral("The settings file couldn't be read (%1). It was kept as %2.")
                             .arg(reason, QFileInfo(aside).fileName())});
}

void UserDefaults::save() {
    QJsonObject object;
    for (const auto& [key, value] : values_) object.insert(key, toJson(value));
    QString error;
    const bool saved = PrivateFile::ensureFolder(QFileInfo(filePath_).absolutePath(), &error) &&
                       PrivateFile::write(filePath_, QJsonDocument(object).toJson(QJsonDocument::Indented), &error,
                                          QStringLiteral(".unreadable"));
    if (saved) {
        writeFailing_ = false;
        lastWriteError_.reset();
        return;
    }
    log().error("settings file cannot be written: %s", qPrintable(error));
    lastWriteError_ = error;
    if (writeFailing_) return;
    writeFailing_ = true;
    problems_.push_back({QStringLiteral("Settings couldn't be saved"), error});
}

void UserDefaults::deliverProblems(QMutexLocker<QMutex>& lock) {
    if (!problemHandler_ || problems_.empty()) return;
    const std::vector<Problem> problems = std::exchange(problems_, {});
    const ProblemHandler handler = problemHandler_;
    lock.unlock();
    for (const Problem& problem : problems) handler(problem.title, problem.body);
}

void UserDefaults::setProblemHandler(ProblemHandler handler) {
    QMutexLocker lock(&mutex_);
    problemHandler_ = std::move(handler);
    deliverProblems(lock);
}

std::optional<QString> UserDefaults::lastWriteError() const {
    QMutexLocker lock(&mutex_);
    return lastWriteError_;
}

void UserDefaults::reload() {
    QMutexLocker lock(&mutex_);
    load();
    deliverProblems(lock);
}

std::optional<UserDefaults::Value> UserDefaults::object(const QString& key) const {
    QMutexLocker lock(&mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool UserDefaults::contains(const QString& key) const { return object(key).has_value(); }

QStringList UserDefaults::keys() const {
    QMutexLocker lock(&mutex_);
    QStringList out;
    for (const auto& entry : values_) out << entry.first;
    return out;
}

void UserDefaults::set(const QString& key, Value value) {
    if (const double* d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
        // JSON cannot carry NaN or infinities; such a value reads back as absent.
        remove(key);
        return;
    }
    QMutexLocker lock(&mutex_);
    values_[key] = std::move(value);
    save();
    deliverProblems(lock);
}

void UserDefaults::remove(const QString& key) {
    QMutexLocker lock(&mutex_);
    if (values_.erase(key) > 0) save();
    deliverProblems(lock);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const auto* s = std::get_if<QString>(&*value)) return *s;
    return std::nullopt;
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const auto* d = std::get_if<QByteArray>(&*value)) return *d;
    return std::nullopt;
}

bool UserDefaults::boolLenient(const QString& key) const {
    const auto value = object(key);
    if (!value) return false;
    if (const auto* s = std::get_if<QString>(&*value)) {
        if (s->isEmpty()) return false;
        const QChar c = s->at(0);
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    if (auto converted = convertedBool(key)) return *converted;
    return false;
}

std::optional<bool> UserDefaults::convertedBool(const QString& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&*value)) return *b;
    if (const auto* i = std::get_if<int64_t>(&*value)) return *i != 0;
    if (const auto* d = std::get_if<double>(&*value)) return *d != 0.0;
    return std::nullopt;
}

std::optional<int64_t> UserDefaults::integer(const QString& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&*value)) return *i;
    if (const auto* d = std::get_if<double>(&*value)) {
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
            return static_cast<int64_t>(*d);
        }
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::number(const QString& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const auto* d = std::get_if<double>(&*value)) return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&*value)) return static_cast<double>(*i);
    return std::nullopt;
}

}  // namespace pelvane
