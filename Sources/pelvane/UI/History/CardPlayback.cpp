/*
 * Carries pictures from a worker thread to the GUI thread through a Handoff that both sides share.
 * offer() stores the newest picture and queues a call to take(), which publishes it and emits
 * frameChanged(). stop() cuts the link to the preview and wakes the worker, whose own reference
 * keeps the Handoff alive after the preview has gone.
 */
#include "UI/History/CardPlayback.h"

#include "Platform/Shutdown.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace pelvane {

namespace {

// One worker per playing preview: at most two cards are highlighted, the rest are previews just stopped.
QThreadPool& workers() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(4);
        p->setExpiryTimeout(5000);
        Shutdown::track(p, true);
        return p;
    }();
    return *pool;
}

}  // namespace

bool CardPlayback::Handoff::stopRequested() {
    std::lock_guard guard(lock);
    return stopped;
}

bool CardPlayback::Handoff::sleepUntil(Clock::time_point due) {
    std::unique_lock guard(lock);
    // The wait returns the predicate, so a past due time still reports a stop.
    return !wake.wait_until(guard, due, [&] { return stopped; });
}

void CardPlayback::Handoff::offer(QImage image, const std::shared_ptr<Handoff>& self) {
    bool post = false;
    {
        std::lock_guard guard(lock);
        if (stopped) return;
        // A picture still waiting already has a call queued, which will take the newer one
        // instead.
        post = !waiting;
        waiting = std::move(image);
    }
    if (post)
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
            if (self->owner) self->owner->take();
        }, Qt::QueuedConnection);
}

CardPlayback::CardPlayback(QObject* parent) : QObject(parent), handoff_(std::make_shared<Handoff>()) {
    handoff_->owner = this;
    // The panel outlives the event loop: its previews stop with the quit.
    Shutdown::whenBegun(this, [this] { stop(); });
}

CardPlayback::~CardPlayback() { stop(); }

void CardPlayback::stop() {
    handoff_->owner = nullptr;
    handoff_->halt = true;
    {
        // Set under the lock, so a worker about to sleep can't miss the wake-up.
        std::lock_guard guard(handoff_->lock);
        handoff_->stopped = true;
        handoff_->waiting.reset();
    }
    handoff_->wake.notify_all();
}

void CardPlayback::start(std::function<void(const std::shared_ptr<Handoff>&)> work) {
    if (Shutdown::begun()) return;
    workers().start([handoff = handoff_, work = std::move(work)] { work(handoff); });
}

void CardPlayback::take() {
    std::optional<QImage> image;
    {
        std::lock_guard guard(handoff_->lock);
        // Empty if stop() discarded the picture first.
        image.swap(handoff_->waiting);
    }
    if (!image) return;
    frame_ = std::move(*image);
    ++shown_;
    emit frameChanged();
}

void CardPlayback::waitForStopped() { workers().waitForDone(); }

}  // namespace pelvane
