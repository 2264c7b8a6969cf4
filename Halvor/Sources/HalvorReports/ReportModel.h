#pragma once

#include "HalvorReports/CrashStore.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace halvor {

class Reports;

// The model behind the "Report a Problem" dialog: what the user typed, the attached crash, the details
// and preview of what goes out, and where the send stands. GUI thread only.
class ReportModel : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { sent, failed, editing, sending, waiting };
        Kind kind = Kind::editing;
        QString text;  // sent: the reference; failed: the message

        static State sent(const QString& ref) { return {Kind::sent, ref}; }
        static State failed(const QString& message) { return {Kind::failed, message}; }
        static State editing() { return {Kind::editing, {}}; }
        static State sending() { return {Kind::sending, {}}; }
        static State waiting() { return {Kind::waiting, {}}; }
        bool operator==(const State&) const = default;
    };

    struct AttachedCrash {
        QString name;
        QByteArray data;
        QString filename;
        std::optional<CrashStore::Crash> stored;
        bool operator==(const AttachedCrash&) const = default;
    };

    static constexpr qint64 maxCrashBytes = 524288;

    // Asks the user for a crash report file; nothing when cancelled.
    using FileChooser = std::function<std::optional<QString>(const QString& title, const QString& folder,
                                                             const QString& filter)>;
    using Clock = std::function<QDateTime()>;

    explicit ReportModel(Reports& reports, Clock now = &QDateTime::currentDateTimeUtc, QObject* parent = nullptr);

    Reports& reports() const { return reports_; }
    QString message() const { return message_; }
    QString email() const { return email_; }
    bool includeDetails() const { return includeDetails_; }
    bool showDetails() const { return showDetails_; }
    const State& state() const { return state_; }
    const std::optional<AttachedCrash>& crash() const { return crash_; }

    void setMessage(const QString& value);
    void setEmail(const QString& value);
    void setIncludeDetails(bool value);
    void setShowDetails(bool value);
    void setState(const State& value);

    QJsonObject details() const;
    QString preview() const;

    void attachCrashReport();
    void dismissCrash();
    void send();

    // Replaces the file dialog (tests, or a window that brings its own).
    void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }

    // "on " and the date in relative words ("on Today at 14:05").
    static QString describe(const QDateTime& date, const QDateTime& now);

signals:
    void changed();

private:
    QString draft() const;
    bool crashFromPreviousRun() const;

    Reports& reports_;
    Clock now_;
    FileChooser chooseFile_;
    QString message_;
    QString email_;
    bool includeDetails_ = true;
    bool showDetails_ = false;
    State state_;
    std::optional<AttachedCrash> crash_;
};

}  // namespace halvor
