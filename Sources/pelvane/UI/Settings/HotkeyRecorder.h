#pragma once

#include "Models/Hotkey.h"

#include <QWidget>
#include <functional>
#include <optional>

namespace pelvane {

struct HotkeyPause;

// Records one shortcut. A click starts a recording ("Press shortcut…", accent border); the next key
// combination becomes the shortcut, Escape clears it, and focus leaving ends the recording without a change.
// While it records, the global hotkeys are paused and Tab and the window's own shortcuts (⌘W, ⌘Q…) are
// recorded like any other key.
class HotkeyRecorder : public QWidget {
    Q_OBJECT
public:
    // The modifier bits a shortcut keeps: Caps Lock and the device-dependent bits go.
    static constexpr uint64_t recordedFlagsMask = 0xFFFE0000;

    // `pause` (may be null) must outlive the recorder.
    explicit HotkeyRecorder(bool allowsBareKey, const HotkeyPause* pause = nullptr, QWidget* parent = nullptr);
    ~HotkeyRecorder() override;

    const Hotkey& hotkey() const { return hotkey_; }
    // Shows a value; never reports it.
    void setHotkey(const Hotkey& hotkey);
    bool allowsBareKey() const { return allowsBareKey_; }
    bool recording() const { return recording_; }
    // What the recorder shows now.
    QString text() const;

    // Called with every combination taken or cleared.
    std::function<void(const Hotkey&)> onCapture;
    // Asked before a combination is taken: a reason refuses it (the recorder beeps and keeps recording).
    std::function<std::optional<QString>(const Hotkey&)> refusal;
    // The system beep; tests count it.
    std::function<void()> beep;

    // Why a key without ⌃⌥⇧⌘ cannot be a global shortcut: only F1–F20 may stand alone, since a bare key
    // grabbed on the whole desktop would be taken from every application.
    static std::optional<QString> bareKeyRefusal(const Hotkey& hotkey);

    QSize sizeHint() const override { return {140, 28}; }

signals:
    void recordingChanged(bool recording);
    // A key was refused, with the reason to show.
    void refused(const QString& reason);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setRecording(bool recording);
    void take(const Hotkey& hotkey);
    void refuse(const QString& reason);

    Hotkey hotkey_;
    bool allowsBareKey_;
    const HotkeyPause* pause_;
    bool recording_ = false;
    bool paused_ = false;
};

}  // namespace pelvane
