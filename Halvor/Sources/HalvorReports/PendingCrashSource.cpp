/*
 * Reads the crash records in the pending folder and passes them on as JSON payloads. subscribe()
 * stores the callback and starts a worker, which calls read(); that converts each record, notes
 * its JSON and file in the shared state and returns the payloads for delivery. The receiver
 * answers with handedOver(), which finds the file by the JSON bytes and deletes it. A delivered
 * record that is not handed over stays for the next launch, where the same bytes give the same
 * JSON. The mutex guards the callback and the notes, which worker and owner share.
 */
#include "HalvorReports/PendingCrashSource.h"

#include "HalvorReports/Config.h"
#include "HalvorReports/TextCut.h"
#include "Platform/Log.h"
#include "Platform/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThreadPool>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace halvor {

namespace {

QString signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return QString("SIG%1").arg(signal);
    }
}

// Keeps the text of a record that cannot be parsed, up to the limit: of a malformed record of 300
// KiB, the first 256 KiB remain.
QJsonObject unparsed(const QByteArray& raw) {
    return {{"kind", "unparsed"}, {"raw", QString::fromUtf8(raw.left(PendingCrashSource::maxRawBytes))}};
}

}  // namespace

PendingCrashSource::PendingCrashSource(QString pendingFolder)
    : folder_(std::move(pendingFolder)), state_(std::make_shared<State>()) {}

QString PendingCrashSource::defaultFolder() { return QDir(Config::folder()).filePath("pending"); }

// Walks the record line by line: key=value header lines first, then whatever follows the frames:
// and images: markers. A cut record, a header line without a key or a missing numeric signal
// discards the parsed object, and the result holds the raw text instead.
QByteArray PendingCrashSource::convert(const QByteArray& raw, bool truncated, std::optional<QDateTime>* time) {
    const QStringList lines = QString::fromUtf8(raw).split('\n');
    QJsonObject object;
    QJsonArray frames;
    QJsonArray images;
    enum { header, inFrames, inImages } section = header;
    static const QRegularExpression mapping(QStringLiteral(R"(^([0-9a-f]+)-([0-9a-f]+) r-xp \S+ \S+ \S+\s*(.*)$)"));
    bool ok = !truncated;
    for (const QString& line : lines) {
        if (line == "frames:") { section = inFrames; continue; }
        if (line == "images:") { section = inImages; continue; }
        if (line.isEmpty()) continue;
        if (section == inFrames) {
            frames << line;
        } else if (section == inImages) {
            const auto match = mapping.match(line);
            if (match.hasMatch()) {
                images << QJsonObject{{"start", "0x" + match.captured(1)}, {"end", "0x" + match.captured(2)},
                                      {"path", match.captured(3)}};
            }
        } else {
            // Split at the first equals sign, so exception=a=b keeps a=b as its value. A line
            // without a key ends the parse, while an unknown key is ignored.
            const qsizetype equals = line.indexOf('=');
            if (equals <= 0) { ok = false; break; }
            const QString key = line.left(equals);
            const QString value = line.mid(equals + 1);
            bool isNumber = false;
            const qlonglong number = value.toLongLong(&isNumber);
            if (key == "signal" && isNumber) {
                object["signal"] = number;
                object["signalName"] = signalName(int(number));
            } else if (key == "code" && isNumber) {
                object["code"] = number;
            } else if (key == "address") {
                object["address"] = value;
            } else if (key == "time" && isNumber) {
                const QDateTime at = QDateTime::fromSecsSinceEpoch(number, Qt::UTC);
                object["time"] = isoDate(at);
                if (time) *time = at;
            } else if (key == "pid" && isNumber) {
                object["pid"] = number;
            } else if (key == "tid" && isNumber) {
                object["thread"] = number;
            } else if (key == "version") {
                object["appVersion"] = value;
            } else if (key == "build") {
                object["build"] = value;
            } else if (key == "exception") {
                object["exception"] = value;
            } else if (key == "afterCleanQuit") {
                object["afterCleanQuit"] = value == "1";
            }
        }
    }
    if (!ok || !object.contains("signal")) {
        // A time read before the fault is withdrawn too, so read() falls back to the file's
        // modification time.
        if (time) time->reset();
        return QJsonDocument(unparsed(raw)).toJson(QJsonDocument::Compact);
    }
    object["kind"] = object.contains("exception") ? "exception" : "signal";
    object["frames"] = frames;
    object["images"] = images;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Unparsed JSON has no such key and gives false, so a damaged record is still delivered.
bool PendingCrashSource::afterCleanQuit(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object().value("afterCleanQuit").toBool();
}

PendingCrashSource::~PendingCrashSource() {
    // A worker still reading delivers nothing once the source is gone.
    std::lock_guard lock(state_->mutex);
    // Taking the lock also waits for a delivery in progress, because the worker holds it during
    // the callback.
    state_->deliver = nullptr;
}

std::vector<CrashPayload> PendingCrashSource::read(const QString& folder, State& state) {
    std::vector<CrashPayload> payloads;
    // Every entry by that name, links and FIFOs included, so that none is left to trip a later start.
    const QDir dir(folder);
    const QStringList names = dir.entryList({"*.crash"}, QDir::Files | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        // Checked before reading: a damaged or hostile record is never read into memory whole.
        const auto record = pelvane::PrivateFile::readOwn(path, maxRecordBytes, pelvane::PrivateFile::HardLinks::refuse,
                                                         pelvane::PrivateFile::Overlong::keepStart);
        using Status = pelvane::PrivateFile::ReadResult::Status;
        if (record.status == Status::notRegular) {
            // The catcher writes only regular files: the name goes, whatever it pointed to stays.
            ::unlink(QFile::encodeName(path).constData());
            continue;
        }
        // A record that cannot be read stays in the folder, and the ones after it are still tried.
        if (record.status != Status::ok) continue;
        const QByteArray raw = record.cut ? record.bytes.left(maxRawBytes) : record.bytes;
        std::optional<QDateTime> time;
        const QByteArray json = convert(raw, record.cut, &time);
        if (afterCleanQuit(json)) {
            // Everything had been saved and closed: the fault was in a library's end of the process, which
            // the user can do nothing about. It is kept in the log, not offered as a crash to report.
            const QJsonObject object = QJsonDocument::fromJson(json).object();
            pelvane::appLog("Reports").notice("the last run ended by %s after a clean quit",
                                              qPrintable(object.value("signalName").toString()));
            QFile::remove(path);
            continue;
        }
        {
            std::lock_guard lock(state.mutex);
            // Noted before the payload is delivered, so handedOver() can find the file however
            // soon it is called.
            state.converted.emplace_back(json, path);
        }
        payloads.push_back(
            {std::vector<QByteArray>{json}, time.value_or(QDateTime::fromMSecsSinceEpoch(record.modifiedMSecs, Qt::UTC))});
    }
    return payloads;
}

std::vector<CrashPayload> PendingCrashSource::readRecords() { return read(folder_, *state_); }

void PendingCrashSource::subscribe(std::function<void(std::vector<CrashPayload>)> deliver) {
    {
        std::lock_guard lock(state_->mutex);
        // Set before the worker starts, which could otherwise finish early, find no callback and
        // drop the payloads.
        state_->deliver = std::move(deliver);
    }
    QThreadPool::globalInstance()->start([state = state_, folder = folder_] {
        std::vector<CrashPayload> payloads = read(folder, *state);
        if (payloads.empty()) return;
        std::lock_guard lock(state->mutex);
        // Runs under the lock, so the callback must not call handedOver() or subscribe() directly,
        // which would deadlock on the mutex. CrashStore's callback only queues a call to its own
        // thread.
        if (state->deliver) state->deliver(std::move(payloads));
    });
}

void PendingCrashSource::handedOver(const std::vector<CrashPayload>& payloads) {
    std::lock_guard lock(state_->mutex);
    auto& converted = state_->converted;
    for (const CrashPayload& payload : payloads) {
        if (!payload.crashes) continue;
        for (const QByteArray& json : *payload.crashes) {
            for (auto it = converted.begin(); it != converted.end(); ++it) {
                if (it->first != json) continue;
                QFile::remove(it->second);
                // One entry goes per delivered crash, so two records with identical JSON are
                // removed by two matches. The loop has to end here, as erase() invalidates the
                // iterator.
                converted.erase(it);
                break;
            }
        }
    }
}

}  // namespace halvor
