#include "Services/ShutterSound.h"

#include "Models/AppSettings.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

namespace pelvane {

namespace {

class MediaSoundPlayer final : public SoundPlayer {
public:
    explicit MediaSoundPlayer(const QString& path) {
        player_.setAudioOutput(&output_);
        player_.setSource(QUrl::fromLocalFile(path));
    }
    bool isPlaying() const override { return player_.playbackState() == QMediaPlayer::PlayingState; }
    void stop() override { player_.stop(); }
    void play() override {
        player_.setPosition(0);
        player_.play();
    }

private:
    QAudioOutput output_;
    QMediaPlayer player_;
};

}  // namespace

ShutterSound::ShutterSound(AppSettings& settings, QStringList candidates, PlayerFactory factory)
    : settings_(settings), candidates_(std::move(candidates)), factory_(std::move(factory)) {}

QStringList ShutterSound::systemCandidates() {
    return {"/usr/share/sounds/freedesktop/stereo/screen-capture.oga",
            "/usr/share/sounds/freedesktop/stereo/camera-shutter.oga"};
}

std::unique_ptr<SoundPlayer> ShutterSound::makeSystemPlayer(const QString& path) {
    // Without an output device the player would only fail later: stay silent from the start.
    if (QMediaDevices::audioOutputs().isEmpty()) return nullptr;
    return std::make_unique<MediaSoundPlayer>(path);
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
