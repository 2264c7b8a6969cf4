/*
 * Plays the capture sound when the setting allows it. The static play() owns one process-wide
 * instance and refuses once shutdown has begun; playSound() finds a player among the candidate
 * files on first use and keeps it for later calls.
 */
#include "Services/ShutterSound.h"

#include "Models/AppSettings.h"
#include "Platform/Shutdown.h"
#include "Platform/SoundPlayback.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThreadPool>

#include <utility>

namespace pelvane {

namespace {

class SystemSoundPlayer final : public SoundPlayer {
public:
    explicit SystemSoundPlayer(const QString& path) : sound_(path) {}
    bool isPlaying() const override { return sound_.isPlaying(); }
    void stop() override { sound_.stop(); }
    void play() override { sound_.play(); }

private:
    SoundPlayback sound_;
};

}  // namespace

ShutterSound::ShutterSound(AppSettings& settings, QStringList candidates, PlayerFactory factory)
    : settings_(settings), candidates_(std::move(candidates)), factory_(std::move(factory)) {}

QStringList ShutterSound::systemCandidates() {
    return {"/usr/share/sounds/freedesktop/stereo/screen-capture.oga",
            "/usr/share/sounds/freedesktop/stereo/camera-shutter.oga"};
}

std::unique_ptr<SoundPlayer> ShutterSound::makeSystemPlayer(const QString& path) {
    return std::make_unique<SystemSoundPlayer>(path);
}

void ShutterSound::play() {
    static ShutterSound instance(AppSettings::shared(), systemCandidates(), &ShutterSound::makeSystemPlayer);
    // Its player thread ends with the quit, not under the static destructors; nothing plays after it.
    static const bool stopsOnQuit = [] {
        Shutdown::whenBegun(QCoreApplication::instance(), [] {
            if (!instance.sound_ || !*instance.sound_) return;
            // Ended off the GUI thread: the player waits for its sound server, which may have stopped answering.
            QThreadPool::globalInstance()->start(
                [player = std::shared_ptr<SoundPlayer>(std::exchange(*instance.sound_, nullptr))]() mutable { player.reset(); });
        });
        return true;
    }();
    (void)stopsOnQuit;
    if (Shutdown::begun()) return;
    instance.playSound();
}

void ShutterSound::playSound() {
    // Checked before the search, so no file is loaded while the sound is off.
    if (!settings_.shutterSound()) return;
    // sound_ has two empty states: unset means not searched yet, a null player means nothing
    // usable was found. The second is kept, so the files are not searched again at each capture.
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
    // Captures in quick succession restart the sound from a stopped player.
    if (sound->isPlaying()) sound->stop();
    sound->play();
}

}  // namespace pelvane
