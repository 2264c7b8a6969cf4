/*
 * Turns the next key combination pressed into a shortcut, with keyboard focus as the only switch:
 * gaining it starts a recording and losing it ends one. While recording, event() sends key presses
 * straight to keyPressEvent(), which filters out incomplete input and then ends in take() or
 * refuse(). take() stores and reports the shortcut and gives up the focus; refuse() keeps it, so
 * the user can try again. setRecording() is where the global hotkeys are paused and resumed, and
 * the destructor covers a recorder destroyed halfway.
 */
#include "UI/Settings/HotkeyRecorder.h"

#include "Annotation/EditorInput.h"
#include "Halvor/Theme.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"
#include "UI/Settings/HotkeyPause.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace pelvane {

namespace Theme = halvor::Theme;

namespace {

constexpr uint16_t escapeKeyCode = 53;
// Shift, Command, Caps Lock, Option, Control (both sides) and Function: pressed alone they start a
// combination, they are not one.
constexpr uint16_t modifierKeyCodes[] = {54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
// The codes of F1–F20, the keys bareKeyRefusal() lets stand alone.
constexpr uint16_t functionKeyCodes[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                         103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

template <size_t N>
bool contains(const uint16_t (&codes)[N], uint16_t code) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

HotkeyRecorder::HotkeyRecorder(bool allowsBareKey, const HotkeyPause* pause, QWidget* parent)
    : QWidget(parent), allowsBareKey_(allowsBareKey), pause_(pause) {
    beep = [] { QApplication::beep(); };
    setFocusPolicy(Qt::ClickFocus);
    // An input method could otherwise compose keys into text before they arrive as key presses.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    Theme::follow(this, [this] { update(); });
}

// A recorder destroyed while recording has not gone through setRecording(false), so the hotkeys
// are resumed here; otherwise they would stay off. This is why `pause` has to outlive the
// recorder.
HotkeyRecorder::~HotkeyRecorder() {
    if (paused_ && pause_ && pause_->resume) pause_->resume();
}

// Returns nothing when the shortcut is acceptable: an unset one, one with a modifier, or a
// function key. F5 alone passes, while a letter alone gets the message.
std::optional<QString> HotkeyRecorder::bareKeyRefusal(const Hotkey& hotkey) {
    if (hotkey.isUnset() || (hotkey.modifierFlagsRaw & KeyTable::shortcutMask)) return std::nullopt;
    if (contains(functionKeyCodes, hotkey.keyCode)) return std::nullopt;
    return QStringLiteral("A global shortcut needs %1, %2, %3 or %4. Only F1–F20 work on their own.")
        .arg(Hotkey::modifierName(KeyTable::commandFlag), Hotkey::modifierName(KeyTable::optionFlag),
             Hotkey::modifierName(KeyTable::shiftFlag), Hotkey::modifierName(KeyTable::controlFlag));
}

void HotkeyRecorder::setHotkey(const Hotkey& hotkey) {
    if (hotkey == hotkey_) return;
    hotkey_ = hotkey;
    update();
}

QString HotkeyRecorder::text() const {
    if (recording_) return QStringLiteral("Press shortcut…");
    if (hotkey_.isUnset()) return QStringLiteral("Click to record");
    return hotkey_.displayString();
}

// paused_ notes that pause() was really called, so each pause is matched by one resume. With no
// pause function it stays false and resume() is not called either. Listeners of recordingChanged()
// hear of the change after the hotkeys have been switched.
void HotkeyRecorder::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    if (recording && !paused_ && pause_ && pause_->pause) {
        pause_->pause();
        paused_ = true;
    } else if (!recording && paused_) {
        paused_ = false;
        if (pause_ && pause_->resume) pause_->resume();
    }
    update();
    emit recordingChanged(recording);
}

bool HotkeyRecorder::event(QEvent* event) {
    if (recording_) {
        // The window's own shortcuts (⌘W, ⌘Q…) would run before the key reaches us.
        if (event->type() == QEvent::ShortcutOverride) {
            // Accepting the override makes Qt deliver the key as an ordinary key press, which is
            // handled below.
            event->accept();
            return true;
        }
        // Tab and Backtab would move the focus before keyPressEvent.
        if (event->type() == QEvent::KeyPress) {
            keyPressEvent(static_cast<QKeyEvent*>(event));
            return true;
        }
    }
    return QWidget::event(event);
}

void HotkeyRecorder::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void HotkeyRecorder::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    setRecording(true);
}

void HotkeyRecorder::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    setRecording(false);
}

void HotkeyRecorder::keyPressEvent(QKeyEvent* event) {
    if (!recording_) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // Holding a refused key down would otherwise beep again at every repeat.
    if (event->isAutoRepeat()) return;
    // Lock keys change a state; they are never part of a shortcut.
    if (event->key() == Qt::Key_NumLock || event->key() == Qt::Key_CapsLock || event->key() == Qt::Key_ScrollLock)
        return;
    const auto key = KeyInput::fromEvent(*event);
    if (key && contains(modifierKeyCodes, key->keyCode)) return;  // the combination is not complete yet
    // A key with no entry in the key mapping cannot be stored; the recording goes on.
    if (!key) {
        if (beep) beep();
        return;
    }
    // Comes before both refusal checks, so clearing cannot be refused. The flags are not looked
    // at: Escape with a modifier clears as well.
    if (key->keyCode == escapeKeyCode) {
        take(Hotkey::unset());
        return;
    }
    // NumLock never maps to a flag; Caps Lock is masked off here.
    const Hotkey candidate{key->keyCode, key->flags & recordedFlagsMask};
    // The built-in rule is asked first, so `refusal` sees a bare key only if it is a function key
    // or the recorder allows bare keys.
    if (!allowsBareKey_) {
        if (const auto reason = bareKeyRefusal(candidate)) {
            refuse(*reason);
            return;
        }
    }
    if (refusal) {
        if (const auto reason = refusal(candidate)) {
            refuse(*reason);
            return;
        }
    }
    take(candidate);
}

// The order matters: onCapture runs while the hotkeys are still paused, and clearFocus() then
// brings the focus-out event that ends the recording and resumes them.
void HotkeyRecorder::take(const Hotkey& hotkey) {
    hotkey_ = hotkey;
    update();
    if (onCapture) onCapture(hotkey);
    clearFocus();
}

void HotkeyRecorder::refuse(const QString& reason) {
    if (beep) beep();
    emit refused(reason);
}

void HotkeyRecorder::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = halvor::Appearance::shared().isDark();
    // A 1-point line is centred on its path, so half a point of inset keeps it whole: at a width
    // of 140 the box runs from 0.5 to 139.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor border = Theme::color(Theme::Token::ink);
    border.setAlphaF(dark ? 0.22 : 0.16);
    if (recording_) border = Theme::accent();
    p.setPen(QPen(border, 1));
    p.setBrush(Theme::color(dark ? Theme::Token::windowBg : Theme::Token::card));
    p.drawRoundedRect(box, 6, 6);
    p.setFont(Theme::font(13, recording_ ? QFont::Normal : QFont::DemiBold));
    p.setPen(Theme::color(recording_ ? Theme::Token::inkSecondary : Theme::Token::ink));
    // One centred line, never cut.
    p.drawText(QRectF(rect()), Qt::AlignCenter | Qt::TextDontClip | Qt::TextSingleLine, text());
}

}  // namespace pelvane
