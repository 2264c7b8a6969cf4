#pragma once

#include "Platform/MainThread.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

class QJsonObject;

namespace pelvane {

// A typed key-value store kept as one JSON file. Values keep the type they were written with, so typed reads
// can tell a stored number from a stored text. Changes are written on a worker shortly after they are made,
// several at once, each write replacing only its own keys in the file as it is then: what others wrote into
// the file, and values this store cannot read, stay. A new store on the same file sees every earlier change.
class UserDefaults {
public:
    using Value = std::variant<bool, int64_t, double, QString, QByteArray>;
    // Tells the user about the store's file: title and body of one notice.
    using ProblemHandler = std::function<void(const QString& title, const QString& body)>;

    // Larger than any settings file could be: a few thousand bytes is usual.
    static constexpr qint64 maxFileBytes = 16 * 1024 * 1024;

    // How long a change waits for the ones after it before it is written.
    static constexpr int writeDelayMs = 150;

    explicit UserDefaults(QString filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The application's store at AppPaths::settingsFile().
    static UserDefaults& standard();

    QString filePath() const { return filePath_; }

    std::optional<Value> object(const QString& key) const;
    bool contains(const QString& key) const;
    QStringList keys() const;

    void set(const QString& key, Value value);
    void setBool(const QString& key, bool value) { set(key, value); }
    void setInteger(const QString& key, int64_t value) { set(key, value); }
    void setDouble(const QString& key, double value) { set(key, value); }
    void setString(const QString& key, const QString& value) { set(key, value); }
    void setData(const QString& key, const QByteArray& value) { set(key, value); }
    void remove(const QString& key);

    // The stored text; nothing for any other type.
    std::optional<QString> string(const QString& key) const;
    // The stored bytes; nothing for any other type.
    std::optional<QByteArray> data(const QString& key) const;
    // Lenient flag read: absent is false; numbers are true when non-zero; texts are true when they begin
    // with Y, y, T, t or a digit 1-9.
    bool boolLenient(const QString& key) const;
    // A stored bool or number converted to a bool; nothing for texts, data or absence.
    std::optional<bool> convertedBool(const QString& key) const;
    // A stored integer, or a double with an integral value inside the int64 range; nothing otherwise.
    std::optional<int64_t> integer(const QString& key) const;
    // A stored finite number (integers included); nothing otherwise.
    std::optional<double> number(const QString& key) const;

    // Reads the file again, dropping what is in memory (tests simulate a restart with a new instance).
    void reload();
    // Takes in what was written into the file from outside; changes not yet written stay. Returns the keys
    // whose values changed. A file that cannot be read now (half written by an editor) changes nothing.
    QStringList refresh();
    // Writes what is waiting, now, and returns when it is on disk (or failed).
    void flush();

    // Where a reset or a failed write is told; what happened before it is set is told as it is set. A
    // failed write is told once until a write succeeds again. Called on the thread that wrote.
    void setProblemHandler(ProblemHandler handler);
    // Why the last write of the file failed; nothing when it succeeded.
    std::optional<QString> lastWriteError() const;

private:
    struct Problem {
        QString title;
        QString body;
    };

    using Pending = std::map<QString, std::optional<Value>>;  // nothing: remove the key

    void load();
    // Reads the file's readable values; false when there is a file but it cannot be read as settings.
    enum class FileState { missing, read, unreadable };
    FileState readFile(std::map<QString, Value>& into, QStringList& keys, bool ownerOnly, QString* reason);
    // Moves an unreadable file aside and queues the notice; the mutex is held. `rewritten`: the settings in
    // use take its place (a write), rather than the defaults (a start).
    void keepAside(const QString& reason, bool rewritten);
    void schedule(const QString& key, std::optional<Value> value);
    void writePending();
    bool writeBatch(const Pending& batch, QString* error);
    // Hands the waiting problems to the handler, outside the lock.
    void deliverProblems(QMutexLocker<QMutex>& lock);

    QString filePath_;
    mutable QMutex mutex_;
    std::map<QString, Value> values_;
    // Every key the file held when last read, readable or not: a removal must reach those too.
    QStringList fileKeys_;
    Pending pending_;
    bool writeScheduled_ = false;
    bool flushNow_ = false;
    std::condition_variable_any wake_;
    ProblemHandler problemHandler_;
    std::vector<Problem> problems_;
    bool writeFailing_ = false;
    std::optional<QString> lastWriteError_;
    SerialQueue writer_{"settings writer"};
};

}  // namespace pelvane
