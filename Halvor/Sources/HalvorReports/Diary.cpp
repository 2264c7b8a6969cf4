/*
 * Keeps the steps of a run, the last shown error and the error log in three files. startRun()
 * loads what the previous run left and trims the log on the calling thread, outside the writer's
 * queue, so it must come before the first note() or log(). After that, step lists and log lines go
 * through the serial writer, while a shown error is written at once. errorLog() reads the file and
 * not the queue, so lines still waiting are missing from it until flush() returns.
 */
#include "HalvorReports/Diary.h"

#include "HalvorReports/TextCut.h"
#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace halvor {

namespace {

using pelvane::PrivateFile::ensureFolder;

// The log is trimmed to a quarter of a megabyte at each start; nothing the diary wrote comes near this.
constexpr qint64 maxFileBytes = 64 * 1024 * 1024;

void writeAtomically(const QString& path, const QByteArray& bytes) {
    pelvane::PrivateFile::write(path, bytes, nullptr, QStringLiteral(".unreadable"));
}

std::optional<QByteArray> readFile(const QString& path) {
    pelvane::PrivateFile::ReadResult file =
        pelvane::PrivateFile::read(path, maxFileBytes, pelvane::PrivateFile::HardLinks::allow);
    if (file.status != pelvane::PrivateFile::ReadResult::Status::ok) return std::nullopt;
    return std::move(file.bytes);
}

QStringList nonEmptyLines(const QString& text) { return text.split('\n', Qt::SkipEmptyParts); }

// Drops the oldest lines while the lines with one line feed each exceed the limit.
QStringList capSize(QStringList lines, qint64 limit) {
    // Sizes are UTF-8 bytes, not characters. With a limit of 10, the lines aaaa, bbbb and cc count
    // 5 + 5 + 3 = 13; dropping the first leaves 8.
    qint64 size = 0;
    for (const QString& line : lines) size += line.toUtf8().size() + 1;
    while (size > limit && !lines.isEmpty()) {
        size -= lines.front().toUtf8().size() + 1;
        lines.removeFirst();
    }
    return lines;
}

QString joinLines(const QStringList& lines) { return lines.isEmpty() ? QString() : lines.join('\n') + '\n'; }

}  // namespace

Diary::Diary(QString folder, Clock now) : folder_(std::move(folder)), now_(std::move(now)) {}

QString Diary::stepsFile() const { return QDir(folder_).filePath("steps.json"); }
QString Diary::lastErrorFile() const { return QDir(folder_).filePath("last-error.json"); }
QString Diary::logFile() const { return QDir(folder_).filePath("errors.log"); }

void Diary::startRun() {
    ensureFolder(folder_);
    if (const auto bytes = readFile(stepsFile())) {
        previousSteps_.clear();
        previousStepsTime_ = QFileInfo(stepsFile()).lastModified().toUTC();
        const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
        QStringList decoded;
        // One entry that is not a string voids the whole list, but the file's time is kept even
        // then.
        bool valid = doc.isArray();
        for (const QJsonValue& value : doc.array()) {
            if (!value.isString()) valid = false;
            decoded << value.toString();
        }
        if (valid) previousSteps_ = decoded;
    }
    // Unlike the steps, this file is not removed, so the last error carries over from run to run
    // until another one is shown.
    if (const auto bytes = readFile(lastErrorFile())) {
        const QJsonObject object = QJsonDocument::fromJson(*bytes).object();
        const QJsonValue text = object.value("text");
        const auto at = parseIsoDate(object.value("at").toString());
        lastError_.reset();
        if (text.isString() && at) lastError_ = LastError{text.toString(), *at};
    }
    // If it stayed, a run that notes no step would pass these on to the next start as its own.
    QFile::remove(stepsFile());
    prune();
}

void Diary::note(const QString& text) {
    steps_ << firstCharacters(text, maxStepLength);
    while (steps_.size() > maxSteps) steps_.removeFirst();
    // The list is serialized here, so the writer works on its own copy and never touches steps_.
    // Each write replaces the whole list.
    const QByteArray bytes = QJsonDocument(QJsonArray::fromStringList(steps_)).toJson(QJsonDocument::Compact);
    const QString path = stepsFile();
    const QString folder = folder_;
    writer_.async([path, folder, bytes] {
        ensureFolder(folder);
        writeAtomically(path, bytes);
    });
}

void Diary::log(Level level, const QString& text, bool shown) {
    QString cut = firstCharacters(text, maxMessageLength);
    // An entry has to stay on one line: prune() drops lines that do not begin with a date, so the
    // rest of a split message would be lost.
    cut.replace('\n', ' ');
    const QDateTime now = now_();
    if (shown) {
        lastError_ = LastError{cut, now};
        const QJsonObject object{{"text", cut}, {"at", isoDate(now)}};
        ensureFolder(folder_);
        writeAtomically(lastErrorFile(), QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    const QByteArray line =
        (isoDate(now) + (level == Level::error ? " error " : " warning ") + cut + '\n').toUtf8();
    const QString path = logFile();
    const QString folder = folder_;
    writer_.async([path, folder, line] {
        ensureFolder(folder);
        pelvane::PrivateFile::append(path, line, pelvane::PrivateFile::HardLinks::allow, nullptr);
    });
}

void Diary::prune() {
    const auto bytes = readFile(logFile());
    if (!bytes) return;
    const QString text = QString::fromUtf8(*bytes);
    const QDateTime cutoff = now_().addSecs(-logAgeSeconds);
    QStringList kept;
    for (const QString& line : nonEmptyLines(text)) {
        // The first word is the date that log() wrote. Lines without a readable one are dropped,
        // as are those older than seven days.
        const QString stamp = line.trimmed().section(' ', 0, 0);
        const auto date = parseIsoDate(stamp);
        if (date && *date >= cutoff) kept << line;
    }
    const QString pruned = joinLines(capSize(kept, maxLogBytes));
    if (pruned != text) writeAtomically(logFile(), pruned.toUtf8());
}

std::optional<QString> Diary::errorLog() const {
    const auto bytes = readFile(logFile());
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    const QString text = QString::fromUtf8(*bytes);
    // The log can grow past the limit during a run, since only prune() shortens the file. Here the
    // newest lines that fit are returned and the file is left as it is.
    if (bytes->size() <= maxLogBytes) return text;
    const QStringList lines = capSize(nonEmptyLines(text), maxLogBytes);
    // Even the last line alone can exceed the limit, which empties the list.
    if (lines.isEmpty()) return std::nullopt;
    return joinLines(lines);
}

void Diary::flush() { writer_.waitIdle(); }

}  // namespace halvor
