/*
 * Fakes for the program's shell that turn calls into lines of text in one shared CallLog, so a
 * test can compare both what was called and in what order. The coordinator, the history panel and
 * the neighbours hold the log by reference, so it has to be declared before them. Answers such as
 * the window image or a refused key are public fields that the test sets beforehand.
 */
#pragma once

#include "Capture/Image/WindowCapture.h"
#include "Models/AppNeighbours.h"
#include "Models/AppError.h"
#include "Models/AppSettings.h"
#include "Platform/GlobalHotkeys.h"
#include "Platform/UserDefaults.h"

#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <memory>

namespace pelvane::test {

// Records every call as a line of text.
struct CallLog {
    QStringList calls;
    void add(const QString& call) { calls << call; }
};

class FakeCoordinator : public CaptureControl {
public:
    explicit FakeCoordinator(CallLog& log) : log_(log) {}
    void captureRegion(bool allDisplays, CaptureIntent intent) override {
        log_.add(QString("captureRegion(%1,%2)").arg(allDisplays).arg(intent == CaptureIntent::text ? "text" : "image"));
    }
    void captureRegionDelayed() override { log_.add("captureRegionDelayed"); }
    void captureWindow() override { log_.add("captureWindow"); }
    void recordGIF(RecordingArea area, const QString& hint) override {
        log_.add(QString("recordGIF(%1,%2)").arg(int(area)).arg(hint));
    }
    void recordVideo(RecordingArea area, const QString& hint) override {
        log_.add(QString("recordVideo(%1,%2)").arg(int(area)).arg(hint));
    }
    // Not owned; null, the default, means that no recording is active.
    ActiveRecording* recording() const override { return session; }
    void startVideo(const Rect& rect, QScreen*, std::optional<bool>, RecordingDone done) override {
        log_.add(QString("startVideo(%1,%2,%3,%4)").arg(rect.minX()).arg(rect.minY()).arg(rect.width()).arg(rect.height()));
        // The callback is kept, not called: the recording counts as running until the test invokes
        // recordingDone. A later start of either kind replaces it.
        recordingDone = std::move(done);
    }
    void startGIF(const Rect& rect, QScreen*, std::optional<bool>, RecordingDone done) override {
        log_.add(QString("startGIF(%1,%2,%3,%4)").arg(rect.minX()).arg(rect.minY()).arg(rect.width()).arg(rect.height()));
        recordingDone = std::move(done);
    }
    void recoverRecordings() override { log_.add("recoverRecordings"); }
    void openEditor(const QImage&, double scale) override { log_.add(QString("openEditor(%1)").arg(scale)); }
    void openTrim(const QString& path, CaptureKind) override { log_.add("openTrim(" + path + ")"); }
    void makeGIF(const QString& path, std::optional<TimeRange>) override { log_.add("makeGIF(" + path + ")"); }
    QFuture<WindowTestCapture> testWindowCapture(uint32_t windowID, const WindowCapture::Options& options) override {
        log_.add(QString("testWindowCapture(%1)").arg(windowID));
        // Stored before the failure check, so the options can be inspected after a failed capture
        // too.
        windowOptions = options;
        if (windowFailure) return QtFuture::makeExceptionalFuture<WindowTestCapture>(std::make_exception_ptr(*windowFailure));
        // An ID of 0 is answered with 77, while any other ID comes back unchanged.
        return QtFuture::makeReadyFuture(WindowTestCapture{windowImage, windowID ? windowID : 77});
    }

    ActiveRecording* session = nullptr;
    RecordingDone recordingDone;
    std::optional<WindowCapture::Options> windowOptions;
    QImage windowImage;
    std::optional<AppError> windowFailure;

private:
    CallLog& log_;
};

class FakeHistory : public HistoryPanelControl {
public:
    explicit FakeHistory(CallLog& log) : log_(log) {}
    void show() override { visible = true; log_.add("history.show"); }
    void hide() override { visible = false; log_.add("history.hide"); }
    bool isVisible() const override { return visible; }
    bool visible = false;

private:
    CallLog& log_;
};

class FakeHotkeys : public GlobalHotkeys {
public:
    int grab(uint32_t id, uint16_t keyCode, uint64_t flags) override {
        // Counted before the refusal check, so attempts includes refused grabs, while grabs and
        // order hold successful ones only. ungrab() leaves order as it is.
        ++attempts[keyCode];
        if (refuse.count(keyCode)) return 10;
        grabs[id] = {keyCode, flags};
        order.push_back(id);
        return 0;
    }
    void ungrab(uint32_t id) override { grabs.erase(id); }
    std::map<uint32_t, std::pair<uint16_t, uint64_t>> grabs;
    std::vector<uint32_t> order;
    std::set<uint16_t> refuse;
    std::map<uint16_t, int> attempts;
};

// Settings over a private store.
struct TempSettings {
    // The order matters: store and settings take their paths from dir, and destruction in reverse
    // removes the directory last.
    QTemporaryDir dir;
    UserDefaults store{dir.filePath("settings.json")};
    AppSettings settings{store, dir.filePath("autostart/pelvane.desktop")};
};

AppNeighbours fakeNeighbours(CallLog& log, std::shared_ptr<FakeHistory> history);

}  // namespace pelvane::test
