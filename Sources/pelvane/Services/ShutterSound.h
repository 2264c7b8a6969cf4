#pragma once

#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace pelvane {

class AppSettings;

// One loaded sound that can be restarted.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual bool isPlaying() const = 0;
    virtual void stop() = 0;
    virtual void play() = 0;
};

// The camera-shutter sound of a delivered capture, when the user wants it.
class ShutterSound {
public:
    // Makes a player for a readable file, or nothing when it cannot be played.
    using PlayerFactory = std::function<std::unique_ptr<SoundPlayer>(const QString& path)>;

    ShutterSound(AppSettings& settings, QStringList candidates, PlayerFactory factory);

    // The sound theme's screen-capture sound, then the camera shutter it points to.
    static QStringList systemCandidates();
    // The file decoded once and played on the default audio output from a thread of its own, so an audio
    // server that stalls or fails never holds the GUI up. Without an output device, or when the file does
    // not decode, it stays silent.
    static std::unique_ptr<SoundPlayer> makeSystemPlayer(const QString& path);

    // Plays the sound of the shared settings, through the process-wide instance.
    static void play();

    // With the setting off it touches nothing. The first play loads the first candidate that can be played,
    // once; a sound still playing restarts from the beginning.
    void playSound();

private:
    AppSettings& settings_;
    QStringList candidates_;
    PlayerFactory factory_;
    std::optional<std::unique_ptr<SoundPlayer>> sound_;
};

}  // namespace pelvane
