#pragma once

#include "HalvorReports/Config.h"
#include "HalvorReports/CrashStore.h"
#include "HalvorReports/Diary.h"
#include "HalvorReports/ReportTransport.h"
#include "HalvorReports/Sender.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>

namespace halvor {

class ReportModel;

// Shows the report dialog for a model; the window supplies it.
class ReportWindow {
public:
    virtual ~ReportWindow() = default;
    virtual void show(std::shared_ptr<ReportModel> model) = 0;
};

// The one diagnostics facade: configuration, diary, crash store, the outbox drain at launch and the
// report dialog. Used on the GUI thread, except the static recorders, which any thread may call.
class Reports {
public:
    static Reports& shared();

    // Tests build their own; the application uses shared().
    Reports(Config config, QString folder, std::unique_ptr<CrashSource> source,
            std::unique_ptr<ReportTransport> transport);
    ~Reports();

    std::function<QMap<QString, QString>()> settingsSummary = [] { return QMap<QString, QString>(); };
    std::function<void(QDateTime)> onCrashFound;

    const Config& config() const { return config_; }
    Diary& diary() { return diary_; }
    CrashStore& crashes() { return *crashes_; }
    ReportTransport& transport() { return *transport_; }
    const QString& folder() const { return folder_; }
    Sender sender() const { return Sender(config_, *transport_, folder_); }

    // Loads the last run's diary, stores pending crashes, records what was noted so far, and drains the
    // outbox in a later GUI-thread task (drained is told when it is done).
    void start(std::function<void()> drained = {});

    // From any thread; the diary records them later on the GUI thread. Records made before the
    // application object exists, or before start(), are held and recorded by start().
    static void note(const QString& text);
    static void error(const QString& text);
    static void warning(const QString& text);

    void setWindow(std::unique_ptr<ReportWindow> window);
    void showWindow();
    void showReceiptPreview(const QString& reference);

private:
    static void record(std::function<void(Diary&)> entry);
    void present(std::shared_ptr<ReportModel> model);

    Config config_;
    QString folder_;
    std::unique_ptr<CrashSource> source_;
    std::unique_ptr<ReportTransport> transport_;
    Diary diary_;
    std::unique_ptr<CrashStore> crashes_;
    std::unique_ptr<ReportWindow> window_;
    std::shared_ptr<Reports*> alive_;
    bool started_ = false;
};

}  // namespace halvor
