#include "Services/ShutterSound.h"

#include "Models/AppSettings.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QAudioDevice>
#include <QAudioSink>
#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMediaDevices>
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

// One sound, decoded once to PCM and played through an audio sink; everything but `playing` is touched on
// the sound thread only. The media player is not used: on the FFmpeg back end it renders some Vorbis files
// as silence and cuts the tail of short sounds, while a sink drains what it was given before it stops.
struct MediaSound {
    enum class Load { notStarted, decoding, ready, failed };

    QString path;
    std::atomic<bool> playing{false};
    Load load = Load::notStarted;
    bool playWhenLoaded = false;
    QAudioDecoder* decoder = nullptr;
    QAudioFormat format;
    QByteArray pcm;
    QBuffer* buffer = nullptr;
    QAudioSink* sink = nullptr;

    void start(QObject* home) {
        switch (load) {
        case Load::notStarted:
            playWhenLoaded = true;
            decode(home);
            return;
        case Load::decoding:
            playWhenLoaded = true;
            return;
        case Load::ready:
            begin(home);
            return;
        case Load::failed:
            return;
        }
    }

    void stop() {
        playWhenLoaded = false;
        if (sink) sink->stop();
    }

    void release() {
        delete decoder;
        delete sink;
        delete buffer;
        decoder = nullptr;
        sink = nullptr;
        buffer = nullptr;
    }

private:
    // Without an output device the sound would only fail later: stay silent from the start.
    void decode(QObject* home) {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) {
            load = Load::failed;
            return;
        }
        load = Load::decoding;
        decoder = new QAudioDecoder(home);
        if (device.preferredFormat().isValid()) decoder->setAudioFormat(device.preferredFormat());
        QObject::connect(decoder, &QAudioDecoder::bufferReady, decoder, [this] {
            const QAudioBuffer chunk = decoder->read();
            if (!chunk.isValid()) return;
            if (pcm.isEmpty()) format = chunk.format();
            if (chunk.format() == format) pcm.append(chunk.constData<char>(), chunk.byteCount());
        });
        QObject::connect(decoder, &QAudioDecoder::finished, decoder, [this, home] { loaded(home, !pcm.isEmpty()); });
        QObject::connect(decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), decoder,
                         [this, home] { loaded(home, false); });
        decoder->setSource(QUrl::fromLocalFile(path));
        decoder->start();
    }

    void loaded(QObject* home, bool decoded) {
        if (load != Load::decoding) return;
        load = decoded ? Load::ready : Load::failed;
        if (!decoded) pcm.clear();
        decoder->disconnect();
        decoder->deleteLater();
        decoder = nullptr;
        if (decoded && playWhenLoaded) begin(home);
    }

    void begin(QObject* home) {
        playWhenLoaded = false;
        if (!sink) {
            sink = new QAudioSink(QMediaDevices::defaultAudioOutput(), format, home);
            buffer = new QBuffer(&pcm, home);
            buffer->open(QIODevice::ReadOnly);
            QObject::connect(sink, &QAudioSink::stateChanged, sink, [this](QAudio::State state) {
                playing = state == QAudio::ActiveState;
                // Idle means every sample was handed over; stopping drains them and frees the stream.
                if (state == QAudio::IdleState) sink->stop();
            });
        }
        sink->stop();
        buffer->seek(0);
        sink->start(buffer);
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
        post([sound = sound_](QObject* home) { sound->start(home); });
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
