/*
 * Supplies the controls that settings rows hold: a menu, a switch, a text field and a reset
 * button. The three value controls share one pattern: refresh reads the setting and shows it with
 * signals blocked, while writes come only from signals that Qt sends for the user's own actions.
 * That split keeps a model change from being written straight back.
 */
#include "UI/Settings/SettingsControls.h"

#include "Halvor/Theme.h"
#include "Halvor/ThemeButton.h"

#include <QHBoxLayout>
#include <QSignalBlocker>

namespace pelvane {

namespace Theme = halvor::Theme;

void followTheme(QWidget* control) {
    Theme::follow(control, [control] {
        // Starts from the control's own palette, so roles not set here keep their colours.
        QPalette palette = control->palette();
        const QColor fill = Theme::color(Theme::Token::control);
        const QColor ink = Theme::color(Theme::Token::ink);
        // Button roles colour the menu and Base the text field; setting them all lets one function
        // serve both.
        for (auto role : {QPalette::Button, QPalette::Base, QPalette::Window}) palette.setColor(role, fill);
        for (auto role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText}) palette.setColor(role, ink);
        QColor prompt = Theme::color(Theme::Token::inkSecondary);
        palette.setColor(QPalette::PlaceholderText, prompt);
        control->setPalette(palette);
    });
}

MenuPicker::MenuPicker(const QString& title, QStringList labels, std::function<int()> selectedIndex,
                       std::function<void(int)> choose, QWidget* parent)
    : QComboBox(parent), selectedIndex_(std::move(selectedIndex)), choose_(std::move(choose)) {
    setAccessibleName(title);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    addItems(labels);
    followTheme(this);
    refresh();
    // Only a choice of the user's writes: activated is not sent for changes made in code.
    connect(this, &QComboBox::activated, this, [this](int index) {
        // The menuPicker callback turns the index into a size_t and reads its list without a
        // bounds check, so -1 must stop here.
        if (index >= 0) choose_(index);
    });
}

void MenuPicker::refresh() {
    const QSignalBlocker block(this);
    setCurrentIndex(selectedIndex_());
}

SettingToggle::SettingToggle(const QString& title, Binding<bool> value, QWidget* parent)
    : ThemeToggle(parent), value_(std::move(value)) {
    setAccessibleName(title);
    refresh();
    connect(this, &QAbstractButton::clicked, this, [this](bool on) { value_.set(on); });
}

void SettingToggle::refresh() {
    const QSignalBlocker block(this);
    setChecked(value_.get());
}

SettingToggle* toggle(const QString& title, Binding<bool> value) { return new SettingToggle(title, std::move(value)); }

QWidget* resetButton(std::function<void()> action) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    auto* button = halvor::ThemeButton::secondary("Reset to Defaults", 28, 12, QFont::Medium, row);
    // With the row as context object, the connection ends when the row is destroyed.
    QObject::connect(button, &QPushButton::clicked, row, [action = std::move(action)] { action(); });
    layout->addWidget(button);
    return row;
}

RowField::RowField(const QString& prompt, Binding<QString> text, bool secure, qreal width, QWidget* parent)
    : QLineEdit(parent), text_(std::move(text)) {
    setPlaceholderText(prompt);
    setAccessibleName(prompt);
    setFixedWidth(qRound(width));
    followTheme(this);
    setSecure(secure);
    refresh();
    connect(this, &QLineEdit::textEdited, this, [this](const QString& value) { text_.set(value); });
}

void RowField::setSecure(bool secure) {
    // secure() reads the state back from the echo mode, so there is no separate flag to keep in
    // step.
    setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    // A password never reaches input methods or their suggestions.
    setAttribute(Qt::WA_InputMethodEnabled, !secure);
    setInputMethodHints(secure ? Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText
                               : Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
}

// A keystroke can come back here when its write makes the page refresh. setText would then also
// drop the undo history, hence the comparison first.
void RowField::refresh() {
    const QString value = text_.get();
    if (value == text()) return;  // keeps the cursor while typing
    const QSignalBlocker block(this);
    setText(value);
}

}  // namespace pelvane
