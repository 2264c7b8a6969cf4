/*
 * Keeps typed settings in memory and in a JSON file, and writes changes back through a queue of
 * its own. Reads are answered from values_; set and remove change it at once and note the change
 * in pending_, which writePending takes as one batch and writeBatch merges into what the file
 * holds by then. mutex_ guards this shared state and is let go while the file is written and while
 * a problem handler runs. load and refresh bring the file in: load starts empty and puts an
 * unreadable file aside, refresh keeps the values in use. Troubles gather in problems_ until a
 * handler is there to take them.
 */
#include "Platform/UserDefaults.h"

#include "Platform/AppPaths.h"
#include "Platform/Log.h"
#include "Platform/PrivateFile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <cmath>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace pelvane {

namespace {

const Log& log() {
    static const Log instance = appLog("UserDefaults");
    return instance;
}

// An object with exactly one of these members stands for bytes or a double, types that plain JSON
// has no distinct form for.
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
                // Wrapped because 3.0 may be written as a bare 3, which fromJson would take for an
                // integer; {"$double": 3} comes back as a double.
                return QJsonObject{{doubleMember, v}};
            } else if constexpr (std::is_same_v<T, QString>) {
                return v;
            } else {
                return QJsonObject{{dataMember, QString::fromLatin1(v.toBase64())}};
            }
        },
        value);
}

// Turns a JSON value back into a typed one. Nullopt means a kind this store cannot hold, such as
// null, an array or some other object; readFile still notes the key of such a value.
std::optional<UserDefaults::Value> fromJson(const QJsonValue& json) {
    switch (json.type()) {
    case QJsonValue::Bool:
        return json.toBool();
    case QJsonValue::String:
        return json.toString();
    case QJsonValue::Double: {
        const double d = json.toDouble();
        // A number that is no whole 64-bit integer yields the default, the lowest integer, which
        // then differs from d: 2.5 stays a double, while a bare 3 or 3.0 becomes the integer 3. If
        // the number is the lowest integer itself, the default is the right answer anyway. Taking
        // i rather than casting d keeps integers above 2^53 exact.
        const qint64 i = json.toInteger(std::numeric_limits<qint64>::min());
        if (static_cast<double>(i) == d && std::isfinite(d)) return static_cast<int64_t>(i);
        return d;
    }
    case QJsonValue::Object: {
        const QJsonObject object = json.toObject();
        // The size test keeps an object that has further members from being cut down to its bytes.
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

// Every store alive in the process, so that a new store on a file first sees what the others still hold.
static std::mutex registryMutex;
// Where both locks are needed, registryMutex is taken before a store's mutex_. The destructor
// takes its pointer out under registryMutex, so the constructor's loop meets no destroyed store.
static std::vector<UserDefaults*> registry;

UserDefaults::UserDefaults(QString filePath) : filePath_(std::move(filePath)) {
    // The log is made first so that it outlives a store that is itself static: the store's destructor waits
    // for a write that may still log.
    log();
    std::lock_guard guard(registryMutex);
    for (UserDefaults* other : registry)
        if (other->filePath_ == filePath_) other->flush();
    registry.push_back(this);
    QMutexLocker lock(&mutex_);
    load();
}

UserDefaults::~UserDefaults() {
    {
        // Whoever listened may be gone by now.
        QMutexLocker lock(&mutex_);
        problemHandler_ = {};
    }
    // Flushed while still registered: were the store taken out first, a new one on the same path
    // could read the file before these changes reached it.
    flush();
    std::lock_guard guard(registryMutex);
    std::erase(registry, this);
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(AppPaths::settingsFile());
    return instance;
}

// Reads the file into `into` and lists every top-level key in `keys`, also those whose values
// fromJson rejects. `reason` has a meaning only when the result is unreadable; it is filled in
// before the parse is judged.
UserDefaults::FileState UserDefaults::readFile(std::map<QString, Value>& into, QStringList& keys, bool ownerOnly,
                                               QString* reason) {
    using Status = PrivateFile::ReadResult::Status;
    const PrivateFile::ReadResult file =
        PrivateFile::read(filePath_, maxFileBytes, PrivateFile::HardLinks::allow, ownerOnly);
    // A folder in its place is left alone: no write can replace it, and each failed write is told.
    if (file.status == Status::missing || file.status == Status::folder) return FileState::missing;
    QJsonDocument doc;
    switch (file.status) {
    case Status::ok:
        doc = QJsonDocument::fromJson(file.bytes);
        *reason = QStringLiteral("it is damaged");
        break;
    case Status::notRegular: *reason = QStringLiteral("it is not a regular file"); break;
    case Status::tooLarge: *reason = QStringLiteral("it is too large"); break;
    default: *reason = file.error; break;
    }
    // An empty file or a top-level array ends here too, as neither parses to an object.
    if (!doc.isObject()) return FileState::unreadable;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys << it.key();
        if (auto value = fromJson(it.value())) into[it.key()] = *value;
    }
    return FileState::read;
}

// Called with mutex_ held, since it adds to problems_. `rewritten` picks the message: true when
// writeBatch is about to save the values in use, false when load goes on with none.
void UserDefaults::keepAside(const QString& reason, bool rewritten) {
    // Kept aside rather than overwritten by the next change; a link goes aside itself, its target untouched.
    const QString aside = PrivateFile::keepAside(filePath_, QStringLiteral(".unreadable"));
    if (aside.isEmpty()) {
        log().error("settings file unreadable (%s) and could not be kept aside", qPrintable(reason));
        return;
    }
    log().error("settings file unreadable (%s), kept as %s", qPrintable(reason), qPrintable(aside));
    // The two-argument arg fills both places in one pass, so a "%2" that happens to stand in the
    // reason is left as text.
    const QString kept = QFileInfo(aside).fileName();
    if (rewritten)
        problems_.push_back({QStringLiteral("Settings file replaced"),
                             QStringLiteral("The settings file couldn't be read (%1). It was kept as %2, and the "
                                            "settings in use were saved in its place.")
                                 .arg(reason, kept)});
    else
        problems_.push_back({QStringLiteral("Settings were reset"),
                             QStringLiteral("The settings file couldn't be read (%1). It was kept as %2.")
                                 .arg(reason, kept)});
}

// Needs mutex_ held. It has no way to deliver a problem itself: one found during construction
// waits in problems_ until setProblemHandler is called.
void UserDefaults::load() {
    values_.clear();
    fileKeys_.clear();
    PrivateFile::removeStaleTemporaries(filePath_);
    QString reason;
    if (readFile(values_, fileKeys_, true, &reason) == FileState::unreadable) keepAside(reason, false);
}

// Takes up changes made to the file by others and returns the keys whose value was added, removed
// or altered. An unreadable file changes nothing and is not put aside; a missing one counts as
// empty.
QStringList UserDefaults::refresh() {
    QMutexLocker lock(&mutex_);
    std::map<QString, Value> fresh;
    QStringList keys;
    QString reason;
    if (readFile(fresh, keys, false, &reason) == FileState::unreadable) return {};
    // Changes still in pending_ are laid over the file, or a refresh would undo them in memory.
    // With a=1 and a pending b=5 held, and a=2, b=3 in the file, the result is a=2, b=5, and just
    // a is reported.
    for (const auto& [key, value] : pending_) {
        if (value) fresh[key] = *value;
        else fresh.erase(key);
    }
    QStringList changed;
    for (const auto& [key, value] : fresh) {
        const auto old = values_.find(key);
        // Values of different types are unequal, so a change from the integer 1 to the double 1.0
        // is reported.
        if (old == values_.end() || !(old->second == value)) changed << key;
    }
    for (const auto& [key, value] : values_)
        if (!fresh.count(key)) changed << key;
    values_ = std::move(fresh);
    fileKeys_ = std::move(keys);
    return changed;
}

// Needs mutex_ held; an empty `value` stands for a removal. pending_ has one entry per key, so a
// later change replaces an earlier one, and a write that is already scheduled but has not taken
// its batch carries it along.
void UserDefaults::schedule(const QString& key, std::optional<Value> value) {
    pending_[key] = std::move(value);
    if (writeScheduled_) return;
    writeScheduled_ = true;
    writer_.async([this] { writePending(); });
}

void UserDefaults::writePending() {
    QMutexLocker lock(&mutex_);
    // Later changes join this write: a slider dragged through many values writes the file a few times.
    wake_.wait_for(mutex_, std::chrono::milliseconds(writeDelayMs), [this] { return flushNow_; });
    // The batch is taken and the flag cleared under one lock, so a change that comes during the
    // write schedules a write of its own.
    Pending batch = std::exchange(pending_, {});
    writeScheduled_ = false;
    // Let go so that readers and setters need not wait for the disk, and because writeBatch may
    // lock mutex_ itself.
    lock.unlock();
    QString error;
    const bool saved = writeBatch(batch, &error);
    lock.relock();
    if (saved) {
        writeFailing_ = false;
        lastWriteError_.reset();
    } else {
        log().error("settings file cannot be written: %s", qPrintable(error));
        lastWriteError_ = error;
        // Tried again with the next write; a newer change of the same key wins.
        for (auto& [key, value] : batch) pending_.try_emplace(key, std::move(value));
        // Told once per run of failures; a write that succeeds clears the flag, so a later failure
        // is told again.
        if (!writeFailing_) {
            writeFailing_ = true;
            problems_.push_back({QStringLiteral("Settings couldn't be saved"), error});
        }
    }
    deliverProblems(lock);
}

// Merges the batch into the file as it is now instead of writing values_ over it, so keys changed
// by others and values of unsupported kinds survive: {"a":1,"x":[1,2]} with a=2 becomes
// {"a":2,"x":[1,2]}. Call it without mutex_ held.
bool UserDefaults::writeBatch(const Pending& batch, QString* error) {
    if (!PrivateFile::ensureFolder(QFileInfo(filePath_).absolutePath(), error)) return false;
    QJsonObject object;
    const PrivateFile::ReadResult file = PrivateFile::read(filePath_, maxFileBytes, PrivateFile::HardLinks::allow);
    using Status = PrivateFile::ReadResult::Status;
    if (file.status == Status::ok || file.status == Status::tooLarge) {
        struct stat info {};
        // Checked before anything is put aside or written, so a file its owner made read-only
        // stays as it is. lstat looks at a link itself, not at its target.
        if (::lstat(QFile::encodeName(filePath_).constData(), &info) == 0 && !(info.st_mode & S_IWUSR)) {
            *error = QStringLiteral("The settings file is read-only.");
            return false;
        }
    }
    const QJsonDocument doc = file.status == Status::ok ? QJsonDocument::fromJson(file.bytes) : QJsonDocument();
    if (doc.isObject()) {
        object = doc.object();
    } else if (file.status != Status::missing && file.status != Status::folder) {
        // Someone else broke the file since it was read: it goes aside, and what this store knows is written.
        QMutexLocker lock(&mutex_);
        keepAside(file.status == Status::ok ? QStringLiteral("it is damaged") : file.error, true);
        // values_ may already be newer than the batch, which is laid over it next; the newer
        // change is then in pending_ and goes out with the following write.
        for (const auto& [key, value] : values_) object.insert(key, toJson(value));
    }
    for (const auto& [key, value] : batch) {
        if (value) object.insert(key, toJson(*value));
        else object.remove(key);
    }
    return PrivateFile::write(filePath_, QJsonDocument(object).toJson(QJsonDocument::Indented), error,
                              QStringLiteral(".unreadable"));
}

// Writes what is pending without the usual delay and waits for it. A write that fails leaves its
// changes in pending_, and lastWriteError tells why.
void UserDefaults::flush() {
    {
        QMutexLocker lock(&mutex_);
        // Changes left over from a failed write have no write scheduled, so one is started here.
        if (!pending_.empty() && !writeScheduled_) {
            writeScheduled_ = true;
            writer_.async([this] { writePending(); });
        }
        // Set under mutex_, so that writePending cannot miss it between testing the flag and going
        // to sleep.
        flushNow_ = true;
    }
    wake_.notify_all();
    // mutex_ must be free here, as writePending needs it to finish.
    writer_.waitIdle();
    QMutexLocker lock(&mutex_);
    flushNow_ = false;
}

// Takes the caller's lock and returns with it released if there was something to deliver, so
// callers touch no shared state afterwards. Without a handler the problems stay queued.
void UserDefaults::deliverProblems(QMutexLocker<QMutex>& lock) {
    if (!problemHandler_ || problems_.empty()) return;
    const std::vector<Problem> problems = std::exchange(problems_, {});
    const ProblemHandler handler = problemHandler_;
    // The handler runs unlocked, so it may read or change settings without blocking on mutex_;
    // handler and problems are copies or moved out for that reason.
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
    // Flushed first, because load throws the values in memory away and reads them anew from the
    // file.
    flush();
    QMutexLocker lock(&mutex_);
    load();
    deliverProblems(lock);
}

// Returns a copy made under the lock, so the result stays valid whatever other threads change
// next.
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
    // Copied here because the next line moves the value into pending_.
    values_[key] = value;
    schedule(key, std::move(value));
}

void UserDefaults::remove(const QString& key) {
    QMutexLocker lock(&mutex_);
    // erase comes first so that it always runs. fileKeys_ covers keys with no usable value: {"x":
    // null} gives x no entry in values_, yet its removal must reach the file. A key unknown to all
    // three causes no write.
    if (values_.erase(key) > 0 || fileKeys_.contains(key) || pending_.count(key)) schedule(key, std::nullopt);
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

// Text is judged by its first character: "yes", "True" and "1" are true; "no", "0", "01" and "
// yes" are false. Numbers go through convertedBool; bytes and absent keys are false.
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

// Any number but zero is true, so -1 is. Text and bytes give nullopt rather than false, which lets
// a caller tell them from a stored false.
std::optional<bool> UserDefaults::convertedBool(const QString& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&*value)) return *b;
    if (const auto* i = std::get_if<int64_t>(&*value)) return *i != 0;
    if (const auto* d = std::get_if<double>(&*value)) return *d != 0.0;
    return std::nullopt;
}

// Accepts a double that is whole and in range: 2.0 gives 2, while 2.5 and 1e19 give nullopt. The
// range is tested before the cast, which is undefined outside it.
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
    // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    if (const auto* i = std::get_if<int64_t>(&*value)) return static_cast<double>(*i);
    return std::nullopt;
}

}  // namespace pelvane
