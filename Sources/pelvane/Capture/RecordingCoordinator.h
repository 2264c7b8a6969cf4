#pragma once

#include "Capture/GIF/GIFRecorder.h"
#include "Capture/Image/WindowPicker.h"
#include "Capture/Recording/LiveAreaPicker.h"
#include "Capture/Recording/RecordingSession.h"
#include "Models/CaptureControl.h"
#include "Models/CaptureKind.h"
#include "Models/SettingsEnums.h"
#include "Platform/AudioCapture.h"
#include "Platform/Log.h"
#include "Services/Notifier.h"
#include "VideoWriting/VideoWriter.h"

#include <QFuture>
#include <QPromise>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QScreen;

namespace pelvane {

class AppSettings;
class OutputService;

// Sees every video and GIF recording through: picks the area, window or screen, starts the session with
// its sink, and at the end saves the file, lists it in the history, copies it or opens it for trimming, and
// announces it; a recording that cannot be saved is kept where the user can find it. It also makes GIFs
// from videos and, at launch, moves the recordings an earlier run left into the save folder. The capture
// coordinator owns it and lends it its outputs, its window picker and its focus handling, so a recording's
// picker and an image capture never run at once. Main thread only.
class RecordingCoordinator : public QObject {
    Q_OBJECT
public:
    using RecordingArea = CaptureControl::RecordingArea;
    using RecordingDone = CaptureControl::RecordingDone;
    using Notice = std::function<void(const QString& title, const QString& body, double duration,
                                      const Notifier::Action& action)>;

    // Every empty member gets the program's own: the recorders' leftovers, sinks and area picker, the
    // microphone check, the progress toast and the video-to-GIF converter.
    struct Collaborators {
        // The recordings an earlier run left behind.
        std::function<QStringList()> leftovers;
        // The GIF recordings an earlier run left, after the other leftovers of its GIF folder are removed.
        std::function<GIFRecorder::Leftovers()> gifLeftovers;
        // The sinks of a video and of a GIF recording; they throw when they cannot be made.
        std::function<std::shared_ptr<RecordingSink>(const VideoWriter::Options&)> videoSink;
        std::function<std::shared_ptr<RecordingSink>(int width, int height)> gifSink;
        // What the microphone would be recorded from: the sound server's default source.
        std::function<AudioCapture::DefaultSource()> defaultSource;
        std::function<void(const QString& hint, LiveAreaPicker::Completion)> pickArea;
        RecordingSession::Environment recordingEnvironment;
        // The progress toast.
        std::function<void(const QString& title, const QString& body)> progress;
        // Turns a video, or a range of it, into a GIF in the temporary folder.
        std::function<QFuture<QString>(const QString& video, std::optional<TimeRange> range,
                                       int64_t framesPerSecond, bool retina)>
            convertToGIF;
        // How long a quit waits for the recording to be finished and saved, in seconds; 30 when empty.
        std::optional<double> quitLimit;
    };

    // What the owner lends; every member is set.
    struct Shared {
        Notice post;
        std::function<void(const std::exception&)> error;
        std::function<void(const QString& file)> addFileToHistory;
        std::function<void(const QString&)> diary;
        std::function<bool()> screenAccess;
        std::function<void(WindowPicker::Completion)> pickWindow;
        // Whether a capture or a picker is already up.
        std::function<bool()> isCapturing;
        // A picker comes up: the application in front is remembered and other captures wait.
        std::function<void()> beginPicking;
        // The picker is gone: captures may start again and the application in front gets focus back.
        std::function<void()> endPicking;
    };

    RecordingCoordinator(AppSettings& settings, OutputService& output, Shared shared, Collaborators collaborators = {},
                         QObject* parent = nullptr);
    ~RecordingCoordinator() override;

    void recordGIF(RecordingArea area, const QString& hint);
    void recordVideo(RecordingArea area, const QString& hint);
    RecordingSession* recording() const { return recording_.data(); }
    void startVideo(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done);
    void startGIF(const Rect& rect, QScreen* screen, std::optional<bool> countdown, RecordingDone done);
    // Moves the recordings an earlier run left into the save folder, telling how long each is; a GIF cut off
    // mid-way keeps its whole frames. One that holds no picture is removed, and the user told it couldn't be
    // recovered.
    void recoverRecordings();
    // Before the program quits: a running recording stops as Stop stops it and is saved where Stop saves it,
    // without opening a trim window or copying it. Finishes once it is saved and announced, or its failure
    // told; at once with nothing to save. After the quit limit the user is told where the file waits, and it
    // finishes. A recording still on the clipboard from its copy is announced again as saved, with its path.
    QFuture<void> saveBeforeQuit();
    // For a program that cannot go on: see CaptureControl::keepRecordingNow.
    void keepRecordingNow(double limitSeconds);
    void openTrim(const QString& path, CaptureKind kind);
    void makeGIF(const QString& videoPath, std::optional<TimeRange> range);

    // What follows a recording's end: the file saved, added to the history, copied or trimmed, and announced.
    // Finishes once that is done, or the failure told.
    QFuture<void> finishRecording(const RecordingSession::End& end, CaptureKind kind, RecordingAction action, RecordingDone done);

    // A recording's length as notices give it: "4.2 s" below a minute, else "m:ss".
    static QString durationText(double seconds);
    // The title and body of a finished recording's notice; `bytes` is the saved file's size.
    static std::pair<QString, QString> recordingNotice(CaptureKind kind, RecordingAction action, double seconds,
                                                       int64_t bytes, const QString& fileName);
    // Why a video asked to record the microphone has no microphone track, for a default source that is not
    // an input.
    static QString noMicrophoneReason(AudioCapture::DefaultSource source);
    // The scale of a recording's frames: the screen's when `retina`, capped for H.264 at 4096 × 2304 pixels.
    static double recordingScale(const Rect& rect, double screenScale, bool retina, bool h264Cap);

private:
    void pickRecordingArea(RecordingArea area, const QString& hint, std::function<void(const Rect&, QScreen*)> then);
    void startRecording(const Rect& rect, QScreen* screen, const RecordingSession::Config& config,
                        std::shared_ptr<RecordingSink> sink, CaptureKind kind, RecordingDone done,
                        QString noMicrophone = {});
    // Posts a saved or copied recording's notice; a quitting program's gives the file's path and no click.
    void announce(CaptureKind kind, RecordingAction action, double seconds, const QString& saved);
    QFuture<void> keepRecording(CaptureKind kind, const QString& file, const Notifier::ErrorNotice& notice);
    // Moves a finished GIF out of the folder the next start clears and posts the notice with where it is kept.
    QFuture<void> keepGIF(const QString& file, const QString& title, const QString& body, double duration);
    void settleQuit();
    struct Leftover {
        QString file;
        double seconds = 0;
    };
    void recoverFrom(QList<Leftover> files, qsizetype index, QList<Leftover> saved);
    void reportFailure(const char* format, const std::exception& error);
    void note(const QString& text) const;

    AppSettings& settings_;
    OutputService& output_;
    Log log_;
    Shared shared_;
    Collaborators collaborators_;
    QPointer<RecordingSession> recording_;
    std::unique_ptr<LiveAreaPicker> areaPicker_;
    // The missing microphone is told once, until a microphone is found again.
    bool toldNoMicrophone_ = false;
    // The file of the running recording, and what its end still has to do.
    QString recordingFile_;
    QFuture<void> handling_;
    bool quitting_ = false;
    // The recording last put on the clipboard after it stopped.
    struct Copied {
        QString file;
        CaptureKind kind = CaptureKind::video;
        double seconds = 0;
    };
    std::optional<Copied> copied_;
    std::shared_ptr<QPromise<void>> savedForQuit_;
};

}  // namespace pelvane
