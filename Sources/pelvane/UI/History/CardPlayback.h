#pragma once

#include <QImage>
#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pelvane {

// What a card's moving preview is, whatever it plays: a worker makes the pictures and paces them, at most
// one waits for the GUI thread (a newer one replaces it), and the card paints the latest. Destroying the
// preview stops the worker without waiting for it.
class CardPlayback : public QObject {
    Q_OBJECT
public:
    ~CardPlayback() override;
    // Empty until the first frame arrives, and for a file that can't be played.
    QImage frame() const { return frame_; }
    // Frames taken by the GUI thread so far.
    int framesShown() const { return shown_; }

    // Waits until every stopped preview's worker has ended; for tests and benchmarks.
    static void waitForStopped();

    using Clock = std::chrono::steady_clock;

    // The worker's side of the hand-over.
    class Handoff {
    public:
        // Also set when stopped, for a decoder that can give up half-way through a picture.
        std::atomic<bool> halt{false};

        bool stopRequested();
        // Sleeps until `due`; false when stopped meanwhile.
        bool sleepUntil(Clock::time_point due);
        // Hands a frame over, replacing one the GUI thread has not taken yet.
        void offer(QImage image, const std::shared_ptr<Handoff>& self);

    private:
        friend class CardPlayback;
        std::mutex lock;
        std::condition_variable wake;
        bool stopped = false;
        std::optional<QImage> waiting;
        // Read and written on the GUI thread only.
        CardPlayback* owner = nullptr;
    };

signals:
    void frameChanged();

protected:
    explicit CardPlayback(QObject* parent);
    // Runs `work` on the previews' workers with the hand-over it gives its pictures to.
    void start(std::function<void(const std::shared_ptr<Handoff>&)> work);

private:
    void take();
    // Ends the worker without waiting for it.
    void stop();

    std::shared_ptr<Handoff> handoff_;
    QImage frame_;
    int shown_ = 0;
};

}  // namespace pelvane
