#pragma once

#include <QObject>
#include <QString>

class QLineEdit;

namespace pelvane {

// Keeps a line edit's emoji in the colour emoji font, as TextLook draws them, so the live field shows
// what the committed text will look like and its cursor steps over the glyphs it shows. QLineEdit takes
// text formats only through an input method event; one without commit or preedit text sets them and
// leaves the text, cursor, selection and undo alone. The formats follow the text before each paint, and
// while an input method is composing, its own formats stand.
class ColorEmojiField : public QObject {
public:
    // A child of `field`.
    explicit ColorEmojiField(QLineEdit* field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();

    // The filter is the field's child, so the field outlives it; the field is compared as a QObject because
    // it still sends events while it is being destroyed.
    QObject* const watched_;
    QLineEdit* const field_;
    QString applied_;
    bool current_ = false;
    bool composing_ = false;
    bool applying_ = false;
};

}  // namespace pelvane
