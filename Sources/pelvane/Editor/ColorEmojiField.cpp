/*
 * Watches the field's events and, just before a paint, sends it fresh emoji formats if the text
 * has changed or an input method event has replaced them. Nothing is sent during composition, and
 * the watched events still reach the field.
 */
#include "Editor/ColorEmojiField.h"

#include "Annotation/ColorEmoji.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLineEdit>

namespace pelvane {

ColorEmojiField::ColorEmojiField(QLineEdit* field) : QObject(field), watched_(field), field_(field) { field->installEventFilter(this); }

bool ColorEmojiField::eventFilter(QObject* watched, QEvent* event) {
    if (watched != watched_) return false;
    if (event->type() == QEvent::InputMethod && !applying_) {
        // Any other input method event replaces the formats.
        composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
        current_ = false;
    } else if (event->type() == QEvent::Paint && !composing_ && (!current_ || field_->text() != applied_)) {
        apply();
    }
    return false;
}

void ColorEmojiField::apply() {
    const QString text = field_->text();
    // The event's format positions count from the cursor.
    const int cursor = field_->cursorPosition();
    QList<QInputMethodEvent::Attribute> attributes;
    for (const QTextLayout::FormatRange& range : ColorEmoji::formats(text))
        attributes.append({QInputMethodEvent::TextFormat, range.start - cursor, range.length, range.format});
    QInputMethodEvent formats(QString(), attributes);
    // The event sent here passes through eventFilter() too; the flag keeps it from being taken for
    // one from an input method.
    applying_ = true;
    QCoreApplication::sendEvent(field_, &formats);
    applying_ = false;
    applied_ = text;
    current_ = true;
}

}  // namespace pelvane
