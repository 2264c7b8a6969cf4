/*
 * Implements the doubles for the notification centre, the toast clock and the session bus. The
 * centre's answers are queued on the Qt event loop and read their fields only when they fire, so a
 * test can still change them after the call. The clock runs work solely inside advance(), and the
 * bus object owns a real daemon from constructor to destructor.
 */
#include "pelvane/Support/Fakes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>

namespace pelvane::test {

void FakeCenter::authorizationStatus(std::function<void(Authorization)> done) {
    QTimer::singleShot(0, [this, done = std::move(done)] { done(status); });
}

void FakeCenter::requestAuthorization(std::function<void(bool, std::optional<QString>)> done) {
    ++requestCalls;
    QTimer::singleShot(0, [this, done = std::move(done)] { done(grant, requestError); });
}

void FakeCenter::add(const Request& request, std::function<void(std::optional<QString>)> done) {
    added.push_back(request);
    QTimer::singleShot(0, [this, done = std::move(done)] { done(addError); });
}

ToastClock::Handle ManualClock::after(double seconds, std::function<void()> work) {
    auto pending = std::make_shared<std::function<void()>>(std::move(work));
    entries_.push_back({now_ + seconds, next_++, pending});
    return pending;
}

void ManualClock::advance(double seconds) {
    const double target = now_ + seconds;
    for (;;) {
        auto due = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        // The tolerance absorbs rounding: work due at 0.8 still runs after advance(0.7) and
        // advance(0.1), whose sum falls just short of 0.8.
        if (due == entries_.end() || due->due > target + 1e-9) break;
        now_ = std::max(now_, due->due);
        // Entries hold work weakly, so dropping the Handle cancels it: the entry is removed
        // without running.
        const auto work = due->work.lock();
        // Erased before the work runs, because the work may call after(), which can reallocate
        // entries_ and invalidate due.
        entries_.erase(due);
        if (work) {
            const std::function<void()> run = *work;
            run();
        }
    }
    now_ = target;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

PrivateBus::PrivateBus(Admits admits) {
    // No service directories: nothing on this bus can be started on demand.
    if (!config_.open()) return;
    config_.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
)");
    if (admits == Admits::everyUser) config_.write("    <allow user=\"*\"/>\n");
    config_.write(R"(    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // The daemon opens the file by name, so buffered text must be on disk first.
    config_.flush();
    daemon_.start("dbus-daemon", {"--config-file=" + config_.fileName(), "--nofork", "--print-address=1"});
    if (!daemon_.waitForStarted(30000)) return;
    QDeadlineTimer deadline(30000);
    while (!daemon_.canReadLine() && !deadline.hasExpired()) daemon_.waitForReadyRead(100);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
    daemon_.waitForFinished(3000);
}

}  // namespace pelvane::test
