/*
 * Ties together the diary, the stored crashes, the outbox drain and the report dialog. The static
 * recorders turn each text into a closure over a diary, which reaches the shared instance through
 * a GUI-thread task, or waits in a process-wide list until start() replays it. Callbacks that may
 * outlive an instance hold a weak token and do nothing once it has gone. A window must be set
 * before a report can be presented.
 */
#include "HalvorReports/Reports.h"

#include "HalvorReports/PendingCrashSource.h"
#include "HalvorReports/ReportModel.h"
#include "Platform/Log.h"
#include "Platform/MainThread.h"

#include <QCoreApplication>
#include <QThread>
#include <mutex>
#include <vector>

namespace halvor {

namespace {

std::mutex heldMutex;
// Diary entries waiting for the application object or for start().
std::vector<std::function<void(Diary&)>> held;

}  // namespace

Reports& Reports::shared() {
    static Reports instance(Config::fromBundle(), Config::folder(),
                            std::make_unique<PendingCrashSource>(PendingCrashSource::defaultFolder()),
                            std::make_unique<NetworkTransport>());
    return instance;
}

// The diary and the crash store are built from folder_ and source_, so those members must stay
// declared before them.
Reports::Reports(Config config, QString folder, std::unique_ptr<CrashSource> source,
                 std::unique_ptr<ReportTransport> transport)
    : config_(std::move(config)),
      folder_(std::move(folder)),
      source_(std::move(source)),
      transport_(std::move(transport)),
      diary_(folder_),
      crashes_(std::make_unique<CrashStore>(folder_, *source_)),
      alive_(std::make_shared<Reports*>(this)) {
    // Deliveries are queued to the store's thread, which must be the GUI thread.
    if (QCoreApplication* app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread()) {
        crashes_->moveToThread(app->thread());
    }
}

Reports::~Reports() { diary_.flush(); }

void Reports::start(std::function<void()> drained) {
    diary_.startRun();
    std::weak_ptr<Reports*> weak = alive_;
    crashes_->start([weak](QDateTime date) {
        if (const auto self = weak.lock(); self && (*self)->onCrashFound) (*self)->onCrashFound(date);
    });
    started_ = true;
    std::vector<std::function<void(Diary&)>> earlier;
    {
        // The list is swapped out under the lock and replayed after its release, so an entry that
        // itself records something cannot deadlock on the mutex.
        std::lock_guard lock(heldMutex);
        earlier.swap(held);
    }
    for (const auto& entry : earlier) entry(diary_);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, [weak] {
            if (const auto self = weak.lock()) (*self)->diary_.flush();
        });
    }
    // If the instance is destroyed before this task runs, nothing is sent and drained is not
    // called.
    pelvane::runOnMain([weak, drained = std::move(drained)] {
        if (const auto self = weak.lock()) (*self)->sender().sendWaiting(drained);
    });
}

// Entries go to shared(), never to a separately built instance, though the held ones go to
// whichever instance starts first.
void Reports::record(std::function<void(Diary&)> entry) {
    std::lock_guard lock(heldMutex);
    if (!QCoreApplication::instance()) {
        held.push_back(std::move(entry));
        return;
    }
    // heldMutex is still locked here and the task may lock it too, so the task must run later and
    // not inside this call.
    pelvane::runOnMain([entry = std::move(entry)] {
        Reports& reports = shared();
        if (reports.started_) {
            entry(reports.diary_);
            return;
        }
        // start() has not run yet, so the entry goes back to the list that start() replays.
        std::lock_guard lock(heldMutex);
        held.push_back(entry);
    });
}

void Reports::note(const QString& text) {
    record([text](Diary& diary) { diary.note(text); });
}

void Reports::error(const QString& text) {
    record([text](Diary& diary) { diary.log(Diary::Level::error, text, true); });
}

void Reports::warning(const QString& text) {
    record([text](Diary& diary) { diary.log(Diary::Level::warning, text, false); });
}

void Reports::setWindow(std::unique_ptr<ReportWindow> window) { window_ = std::move(window); }

void Reports::present(std::shared_ptr<ReportModel> model) {
    if (!window_) {
        pelvane::appLog("Reports").error("No report window is set up");
        return;
    }
    window_->show(std::move(model));
}

void Reports::showWindow() { present(std::make_shared<ReportModel>(*this)); }

// Puts a new model straight into the sent state, so the receipt appears without a report being
// posted from here.
void Reports::showReceiptPreview(const QString& reference) {
    auto model = std::make_shared<ReportModel>(*this);
    model->setState(ReportModel::State::sent(reference));
    present(std::move(model));
}

}  // namespace halvor
