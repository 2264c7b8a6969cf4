#include "HalvorReports/Diary.h"

#include "HalvorReports/TextCut.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace halvor {

namespace {

void writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(bytes);
    file.commit();
}

std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

QStringList nonEmptyLines(const QString& text) { return text.split('\n', Qt::SkipEmptyParts); }

// Drops the oldest lines while the lines with one line feed each exceed the limit.
QStringList capSize(QStringList lines, qint64 limit) {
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
    QDir().mkpath(folder_);
    if (const auto bytes = readFile(stepsFile())) {
        previousSteps_.clear();
        previousStepsTime_ = QFileInfo(stepsFile()).lastModified().toUTC();
        const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
        QStringList decoded;
        bool valid = doc.isArray();
        for (const QJsonValue& value : doc.array()) {
            if (!value.isString()) valid = false;
            decoded << value.toString();
        }
        if (valid) previousSteps_ = decoded;
    }
    if (const auto bytes = readFile(lastErrorFile())) {
        const QJsonObject object = QJsonDocument::fromJson(*bytes).object();
        const QJsonValue text = object.value("text");
        const auto at = parseIsoDate(object.value("at").toString());
        lastError_.reset();
        if (text.isString() && at) lastError_ = LastError{text.toString(), *at};
    }
    QFile::remove(stepsFile());
    prune();
}

void Diary::note(const QString& text) {
    steps_ << firstCharacters(text, maxStepLength);
    while (steps_.size() > maxSteps) steps_.removeFirst();
    const QByteArray bytes = QJsonDocument(QJsonArray::fromStringList(steps_)).toJson(QJsonDocument::Compact);
    const QString path = stepsFile();
    const QString folder = folder_;
    writer_.async([path, folder, bytes] {
        QDir().mkpath(folder);
        writeAtomically(path, bytes);
    });
}

void Diary::log(Level level, const QString& text, bool shown) {
    QString cut = firstCharacters(text, maxMessageLength);
    cut.replace('\n', ' ');
    const QDateTime now = now_();
    if (shown) {
        lastError_ = LastError{cut, now};
        const QJsonObject object{{"text", cut}, {"at", isoDate(now)}};
        QDir().mkpath(folder_);
        writeAtomically(lastErrorFile(), QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    const QByteArray line =
        (isoDate(now) + (level == Level::error ? " error " : " warning ") + cut + '\n').toUtf8();
    const QString path = logFile();
    const QString folder = folder_;
    writer_.async([path, folder, line] {
        QDir().mkpath(folder);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
        file.write(line);
    });
}

void Diary::prune() {
    const auto bytes = readFile(logFile());
    if (!bytes) return;
    const QString text = QString::fromUtf8(*bytes);
    const QDateTime cutoff = now_().addSecs(-logAgeSeconds);
    QStringList kept;
    for (const QString& line : nonEmptyLines(text)) {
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
    if (bytes->size() <= maxLogBytes) return text;
    const QStringList lines = capSize(nonEmptyLines(text), maxLogBytes);
    if (lines.isEmpty()) return std::nullopt;
    return joinLines(lines);
}

void Diary::flush() { writer_.waitIdle(); }

}  // namespace halvor
