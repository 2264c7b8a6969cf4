#pragma once

#include "Platform/MainThread.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace halvor {

// The short history a problem report needs: this run's and the previous run's steps, the last error
// shown to the user and a rolling error log, all kept in the diagnostics folder. Used on the GUI thread;
// the slow file writes go to one serial background writer so they neither overlap nor reorder.
class Diary {
public:
    struct LastError {
        QString text;
        QDateTime at;
        bool operator==(const LastError&) const = default;
    };
    enum class Level { error, warning };

    static constexpr int maxSteps = 10;
    static constexpr int maxStepLength = 120;
    static constexpr int maxMessageLength = 500;
    static constexpr qint64 maxLogBytes = 262144;
    static constexpr qint64 logAgeSeconds = 604800;

    using Clock = std::function<QDateTime()>;
    explicit Diary(QString folder, Clock now = &QDateTime::currentDateTimeUtc);

    void startRun();
    void note(const QString& text);
    void log(Level level, const QString& text, bool shown);
    std::optional<QString> errorLog() const;

    const QStringList& steps() const { return steps_; }
    const QStringList& previousSteps() const { return previousSteps_; }
    const std::optional<LastError>& lastError() const { return lastError_; }
    // When the previous run last wrote its steps; a crash dated before it belongs to an older run.
    const std::optional<QDateTime>& previousStepsTime() const { return previousStepsTime_; }

    // Waits for the background writes queued so far.
    void flush();

    QString stepsFile() const;
    QString lastErrorFile() const;
    QString logFile() const;

private:
    void prune();

    QString folder_;
    Clock now_;
    QStringList steps_;
    QStringList previousSteps_;
    std::optional<LastError> lastError_;
    std::optional<QDateTime> previousStepsTime_;
    pelvane::SerialQueue writer_{"com.tallowin.pelvane.diary"};
};

}  // namespace halvor
