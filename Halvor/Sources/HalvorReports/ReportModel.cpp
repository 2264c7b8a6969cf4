/*
 * Gathers one problem report, shows it in advance and sends it. The constructor attaches the
 * newest stored crash if it can be read, then drafts a message from that crash or from a recent
 * error. From there the window drives the model through setters and reads the values back on
 * changed(). details() and errorLogExcerpt() feed both preview() and send(), so changing either
 * alters what is shown and what goes out together. The state goes from editing to sending, then to
 * sent, waiting or failed once the sender calls back.
 */
#include "HalvorReports/ReportModel.h"

#include "HalvorReports/Reports.h"
#include "HalvorReports/TextCut.h"
#include "Platform/PrivateFile.h"

#include <QFile>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QPointer>

namespace halvor {

namespace {

// Reads at most limit + 1 bytes, after checking the size, so an oversized file is never read whole.
// Nothing when unreadable; the bytes otherwise (longer than limit means too large).
std::optional<QByteArray> readLimited(const QString& path, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The content is filler: a length of limit + 1 is the whole message to the caller, which must
    // check the length before using the bytes.
    if (file.size() > limit) return QByteArray(limit + 1, '\0');
    // Asking for one byte past the limit still exposes a file that grew after the size check: with
    // a limit of 524288, a result of 524289 bytes counts as too large.
    return file.read(limit + 1);
}

QString lowerFirst(const QString& text) {
    if (text.isEmpty()) return text;
    const QString first = firstCharacters(text, 1);
    // Cuts by first.size() and not by 1, since one character can take two UTF-16 units.
    return first.toLower() + text.mid(first.size());
}

// Modal to the window it was asked from (the report window), never to the whole application.
std::optional<QString> defaultChooser(const QString& title, const QString& folder, const QString& filter) {
    QFileDialog dialog(QApplication::activeWindow(), title, folder, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Must be set before exec(), which keeps a modality already chosen but otherwise makes the
    // dialog application modal.
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// The error log as it goes out: its last 20 non-empty lines, so the preview can show all that is sent.
struct ErrorLogExcerpt {
    qsizetype total = 0;
    QStringList lines;
};

std::optional<ErrorLogExcerpt> errorLogExcerpt(const std::optional<QString>& log) {
    if (!log) return std::nullopt;
    const QStringList pieces = log->split('\n', Qt::SkipEmptyParts);
    // With 25 lines this is mid(5), the last 20; with 7 it is mid(0), all of them. The total
    // counts non-empty lines before the cut, so the preview can say how many were left out.
    return ErrorLogExcerpt{pieces.size(), pieces.mid(std::max<qsizetype>(0, pieces.size() - 20))};
}

}  // namespace

// Takes the front of the store's list as the newest crash, so it relies on all() listing the
// newest first. When that file can't be read, nothing is attached and the draft falls back to the
// last error.
ReportModel::ReportModel(Reports& reports, Clock now, QObject* parent)
    : QObject(parent), reports_(reports), now_(std::move(now)), chooseFile_(defaultChooser) {
    const std::vector<CrashStore::Crash> stored = reports_.crashes().all();
    if (!stored.empty()) {
        const CrashStore::Crash& newest = stored.front();
        // Only the store's own file goes out as crash.json: read without following a link (symbolic or hard) or
        // waiting on a FIFO.
        const auto data =
            pelvane::PrivateFile::readOwn(newest.file, maxCrashBytes, pelvane::PrivateFile::HardLinks::refuse);
        if (data.status == pelvane::PrivateFile::ReadResult::Status::ok) {
            // Keeping the store's entry beside the bytes marks this crash as the store's own:
            // dismissing or delivering it then removes it there.
            crash_ = AttachedCrash{describe(newest.date, now_()), data.bytes, "crash.json", newest};
        }
    }
    // Has to come after crash_ is set, because draft() words the message from it.
    message_ = draft();
}

// Returning early on an equal value keeps changed() from firing for nothing, and ends the round
// trip when the window writes back a value it has just been shown.
void ReportModel::setMessage(const QString& value) {
    if (value == message_) return;
    message_ = value;
    emit changed();
}

void ReportModel::setEmail(const QString& value) {
    if (value == email_) return;
    email_ = value;
    emit changed();
}

void ReportModel::setIncludeDetails(bool value) {
    if (value == includeDetails_) return;
    includeDetails_ = value;
    emit changed();
}

void ReportModel::setShowDetails(bool value) {
    if (value == showDetails_) return;
    showDetails_ = value;
    emit changed();
}

void ReportModel::setState(const State& value) {
    if (value == state_) return;
    state_ = value;
    emit changed();
}

// Both times are turned into local time before their dates are compared, so the calendar day
// decides and not the hours between: a crash at 23:50 described at 00:10 is "Yesterday".
QString ReportModel::describe(const QDateTime& date, const QDateTime& now) {
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    const QDate today = now.toLocalTime().date();
    QString day;
    if (local.date() == today) day = QObject::tr("Today");
    else if (local.date() == today.addDays(-1)) day = QObject::tr("Yesterday");
    else day = locale.toString(local.date(), QLocale::ShortFormat);
    return "on " + day + " at " + locale.toString(local.time(), QLocale::ShortFormat);
}

bool ReportModel::crashFromPreviousRun() const {
    if (!crash_ || !crash_->stored) return false;
    // The previous run's steps were last written before it ended; a crash dated before that belongs to an
    // older run. Crash times have whole seconds, hence the one second of slack.
    const auto& written = reports_.diary().previousStepsTime();
    // With steps written at 14:05:10.400 and a crash dated 14:05:10, the limit is 14:05:09.400 and
    // the crash still counts. Without a written time nothing ties the crash to that run, so the
    // answer is no.
    return written && crash_->stored->date >= written->addSecs(-1);
}

QString ReportModel::draft() const {
    if (crash_ && crash_->stored) {
        QString sentence = reports_.config().appName + " quit unexpectedly " + describe(crash_->stored->date, now_());
        const QStringList& previous = reports_.diary().previousSteps();
        // The last step is named only when the crash belongs to the run that recorded it;
        // otherwise the sentence would blame an unrelated action.
        if (crashFromPreviousRun() && !previous.isEmpty()) sentence += ", after: " + lowerFirst(previous.last());
        return sentence + ".";
    }
    const auto& lastError = reports_.diary().lastError();
    // An error counts for 86400 seconds, a full day; an older one leaves the message empty.
    if (lastError && lastError->at > now_().addSecs(-86400)) return lastError->text;
    return {};
}

QJsonObject ReportModel::details() const {
    QJsonObject details;
    QStringList steps = reports_.diary().steps();
    // For a stored crash the current run's steps say nothing about it, so they give way to the
    // previous run's, or to none when the crash is older still. A file the user picked has no
    // stored entry and keeps the current steps.
    if (crash_ && crash_->stored) steps = crashFromPreviousRun() ? reports_.diary().previousSteps() : QStringList();
    if (!steps.isEmpty()) details["steps"] = QJsonArray::fromStringList(steps);
    if (const auto& lastError = reports_.diary().lastError()) {
        details["lastError"] = QJsonObject{{"text", lastError->text}, {"at", isoDate(lastError->at)}};
    }
    // The summary is an optional hook, and calling an empty std::function would throw.
    const QMap<QString, QString> settings = reports_.settingsSummary ? reports_.settingsSummary() : QMap<QString, QString>();
    if (!settings.isEmpty()) {
        QJsonObject object;
        for (auto it = settings.begin(); it != settings.end(); ++it) object.insert(it.key(), it.value());
        details["settings"] = object;
    }
    return details;
}

QString ReportModel::preview() const {
    const Config& config = reports_.config();
    QStringList lines{config.appName + " " + config.version + " (" + config.build + ")",
                      Config::osVersion() + " · " + Config::model()};
    // The version and system lines stay even here, since send() puts those fields in whatever this
    // choice is.
    if (!includeDetails_) return lines.join('\n') + "\n\nNo technical details.";
    const QJsonObject map = details();
    if (!map.isEmpty()) {
        lines << QString() << QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Indented)).trimmed();
    }
    if (crash_) {
        // Adding 1 after the whole division keeps a small file from reading as 0 KB: 500 bytes
        // show as 1 KB, 3000 as 3 KB.
        lines << QString("\nCrash report: %1, %2 KB").arg(crash_->filename).arg(crash_->data.size() / 1024 + 1);
    }
    if (const auto log = errorLogExcerpt(reports_.diary().errorLog())) {
        const QString header = log->total > log->lines.size()
                                   ? QString("\nerrors.log (%1 lines, the last %2 are sent):").arg(log->total).arg(log->lines.size())
                                   : QString("\nerrors.log (%1 lines):").arg(log->total);
        lines << header << log->lines.join('\n');
    }
    return lines.join('\n');
}

void ReportModel::attachCrashReport() {
    const QString folder = reports_.crashes().crashesFolder();
    const auto path = chooseFile_("Choose a Crash Report", folder,
                                  "Crash reports for " + reports_.config().appName + " (*.json *.crash *.ips)");
    if (!path) return;
    const auto data = readLimited(*path, maxCrashBytes);
    if (!data) return;
    if (data->size() > maxCrashBytes) {
        // Shares the failed state with a failed send, so the form shows both in the same place. A
        // crash attached earlier stays attached.
        setState(State::failed("That crash report is too large to send (over 512 KB)."));
        return;
    }
    // Without a stored entry neither send() nor dismissCrash() will delete anything, so the user's
    // own file is left alone. The real file name is only shown; the report carries the fixed one.
    crash_ = AttachedCrash{QFileInfo(*path).fileName(), *data, "crash.ips", std::nullopt};
    emit changed();
}

void ReportModel::dismissCrash() {
    if (!crash_) return;
    if (crash_->stored) reports_.crashes().remove(*crash_->stored);
    crash_.reset();
    emit changed();
}

// Doesn't check for a send already under way, so the caller must; the view's Send button does.
void ReportModel::send() {
    setState(State::sending());
    const Config config = reports_.config();
    OutgoingReport report;
    report.fields = {{"version", config.version},
                     {"build", config.build},
                     {"os", Config::osVersion()},
                     {"model", Config::model()},
                     {"kind", crash_ ? "crash" : "problem"}};
    if (const QString text = message_.trimmed(); !text.isEmpty()) report.fields["message"] = text;
    if (const QString text = email_.trimmed(); !text.isEmpty()) report.fields["email"] = text;
    std::optional<CrashStore::Crash> storedToDelete;
    if (includeDetails_) {
        const QJsonObject map = details();
        if (!map.isEmpty()) {
            report.fields["details"] = QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact));
        }
        if (crash_) report.files << OutgoingReport::File{"crash", crash_->filename, crash_->data};
        if (const auto log = errorLogExcerpt(reports_.diary().errorLog())) {
            report.files << OutgoingReport::File{"errors", "errors.log", (log->lines.join('\n') + '\n').toUtf8()};
        }
        // Only a crash that goes out with this report may be deleted afterwards. With details
        // switched off it isn't sent, so it stays in the store.
        if (crash_) storedToDelete = crash_->stored;
    }
    // The window may close and take the model with it before the answer comes, so the callback
    // holds a guarded pointer. The store is held by plain pointer and must outlive the send.
    QPointer<ReportModel> self(this);
    CrashStore* store = &reports_.crashes();
    Sender(config, reports_.transport(), reports_.folder()).send(report, [self, store, storedToDelete](SendResult result) {
        const auto* failure = std::get_if<SendFailure>(&result);
        // Offline counts as delivered because the report is kept for later, which is what the
        // waiting state tells the user. Other failures leave the stored crash in place for another
        // try.
        const bool delivered = !failure || failure->kind == SendFailure::Kind::offline;
        // Comes before the check on self, so a delivered crash is removed even when the window has
        // gone.
        if (delivered && storedToDelete) store->remove(*storedToDelete);
        if (!self) return;
        if (!failure) self->setState(State::sent(std::get<QString>(result)));
        else if (failure->kind == SendFailure::Kind::offline) self->setState(State::waiting());
        else self->setState(State::failed(failure->description()));
    });
}

}  // namespace halvor
