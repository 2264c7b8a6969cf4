#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace pelvane {

// A typed key-value store kept as one JSON file, rewritten atomically on every change. Values keep the
// type they were written with, so typed reads can tell a stored number from a stored text.
class UserDefaults {
public:
    using Value = std::variant<bool, int64_t, double, QString, QByteArray>;
    // Tells the user about the store's file: title and body of one notice.
    using ProblemHandler = std::function<void(const QString& title, const QString& body)>;

    // Larger than any settings file could be: a few thousand bytes is usual.
    static constexpr qint64 maxFileBytes = 16 * 1024 * 1024;

    explicit UserDefaults(QString filePath);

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

    // Where a reset or a failed write is told; what happened before it is set is told as it is set. A
    // failed write is told once until a write succeeds again.
    void setProblemHandler(ProblemHandler handler);
    // Why the last write of the file failed; nothing when it succeeded.
    std::optional<QString> lastWriteError() const;

private:
    struct Problem {
        QString title;
        QString body;
    };

    void load();
    void save();
    // Hands the waiting problems to the handler, outside the lock.
    void deliverProblems(QMutexLocker<QMutex>& lock);

    QString filePath_;
    mutable QMutex mutex_;
    std::map<QString, Value> values_;
    ProblemHandler problemHandler_;
    std::vector<Problem> problems_;
    bool writeFailing_ = false;
    std::optional<QString> lastWriteError_;
};

}  // namespace pelvane
