#include "Services/ShutterSound.h"

#include "Models/AppSettings.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QThread>
#include <QUrl>

#include <atomic>

namespace pelvane {

namespace {

// The thread every system sound plays on, from the first sound until the application object goes away.
// `home` lives there and parents the media objects, so they are made and destroyed on that thread.
struct SoundThread {
    QThread* thread = nullptr;
    QObject* home = nullptr;
};

SoundThread& soundThread() {
    static SoundThread sound;
    return sound;
}

void endSoundThread() {
    SoundThread& sound = soundThread();
    sound.home = nullptr;
    sound.thread->quit();
    // A back end stuck inside a call keeps its thread; the process ends around it rather than wait.
    if (sound.thread->wait(QDeadlineTimer(2000))) delete sound.thread;
    sound.thread = nullptr;
}

QObject* startedSoundHome() {
    SoundThread& sound = soundThread();
    if (!sound.thread && QCoreApplication::instance()) {
        sound.thread = new QThread;
        sound.thread->setObjectName("pelvane-sound");
        sound.home = new QObject;
        sound.home->moveToThread(sound.thread);
        QObject::connect(sound.thread, &QThread::finished, sound.home, &QObject::deleteLater);
        sound.thread->start();
        qAddPostRoutine(endSoundThread);
    }
    return sound.home;
}

// One sound's media objects; everything but `playing` is touched on the sound thread only.
struct MediaSound {
    QString path;
    std::atomic<bool> playing{false};
    bool built = false;
    QMediaPlayer* player = nullptr;

    void start(QObject* home, const std::weak_ptr<MediaSound>& self) {
        if (!built) {
            built = true;
            // Without an output device the player would only fail later: stay silent from the start.
            if (QMediaDevices::audioOutputs().isEmpty()) return;
            player = new QMediaPlayer(home);
            player->setAudioOutput(new QAudioOutput(player));
            QObject::connect(player, &QMediaPlayer::playbackStateChanged, player,
                             [self](QMediaPlayer::PlaybackState state) {
                                 if (const auto sound = self.lock()) sound->playing = state == QMediaPlayer::PlayingState;
                             });
            player->setSource(QUrl::fromLocalFile(path));
        }
        if (!player) return;
        player->setPosition(0);
        player->play();
    }

    void stop() {
        if (player) player->stop();
    }

    void release() {
        delete player;
        player = nullptr;
    }
};

class ThreadedSoundPlayer final : public SoundPlayer {
public:
    explicit ThreadedSoundPlayer(const QString& path) : sound_(std::make_shared<MediaSound>()) { sound_->path = path; }
    ~ThreadedSoundPlayer() override {
        post([sound = sound_](QObject*) { sound->release(); });
    }
    bool isPlaying() const override { return sound_->playing; }
    void stop() override {
        post([sound = sound_](QObject*) { sound->stop(); });
    }
    void play() override {
        post([sound = sound_](QObject* home) { sound->start(home, sound); });
    }

private:
    template <typename Job>
    static void post(Job job) {
        QObject* home = soundThread().home;
        if (!home) return;
        QMetaObject::invokeMethod(home, [home, job = std::move(job)] { job(home); }, Qt::QueuedConnection);
    }

    std::shared_ptr<MediaSound> sound_;
};

}  // namespace

ShutterSound::ShutterSound(AppSettings& settings, QStringList candidates, PlayerFactory factory)
    : settings_(settings), candidates_(std::move(candidates)), factory_(std::move(factory)) {}

QStringList ShutterSound::systemCandidates() {
    return {"/usr/share/sounds/freedesktop/stereo/screen-capture.oga",
            "/usr/share/sounds/freedesktop/stereo/camera-shutter.oga"};
}

std::unique_ptr<SoundPlayer> ShutterSound::makeSystemPlayer(const QString& path) {
    if (!startedSoundHome()) return nullptr;
    return std::make_unique<ThreadedSoundPlayer>(path);
}

void ShutterSound::play() {
    static ShutterSound instance(AppSettings::shared(), systemCandidates(), &ShutterSound::makeSystemPlayer);
    instance.playSound();
}

void ShutterSound::playSound() {
    if (!settings_.shutterSound()) return;
    if (!sound_) {
        std::unique_ptr<SoundPlayer> loaded;
        for (const QString& candidate : candidates_) {
            const QFileInfo info(candidate);
            if (!info.isFile() || !info.isReadable()) continue;
            if ((loaded = factory_(candidate))) break;
        }
        sound_ = std::move(loaded);
    }
    SoundPlayer* sound = sound_->get();
    if (!sound) return;
    if (sound->isPlaying()) sound->stop();
    sound->play();
}

}  // namespace pelvane
