/*
 * Takes typing through a line edit while drawing only caret, selection and composing text over
 * wrapped lines that the host paints. setLook() hands in the text and its place, and layOut()
 * turns them into layout_ and toField_, which the painting, pointer and key code all read. The
 * line edit still owns the string, cursor and selection, so every handler turns a place in the
 * wrapped lines into a text position and gives that back to it. The host has to call setLook()
 * after an edit, since nothing here copies text() into the layout. marksChanged() announces new
 * marks, which another field can show through mirror().
 */
#include "Editor/LiveTextField.h"

#include "Annotation/TextLook.h"

#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QValidator>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

// The text is one line that wraps at its edge: a line break that comes in with pasted or dropped text becomes
// a space, so the words it parted stay apart. A validator sees every change, whichever way it came.
class OneLine : public QValidator {
public:
    using QValidator::QValidator;

    // Edits the input in place and accepts it, so a paste with breaks in it is changed rather than
    // refused.
    State validate(QString& input, int& position) const override {
        const auto isBreak = [](QChar c) {
            return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == QChar(0x85) ||
                   c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
        };
        for (qsizetype i = 0; i < input.size(); ++i) {
            if (!isBreak(input[i])) continue;
            // A carriage return and line feed are one break.
            const qsizetype length = input[i] == u'\r' && i + 1 < input.size() && input[i + 1] == u'\n' ? 2 : 1;
            input.replace(i, length, QChar(u' '));
            // Keeps the cursor beside the same character when two characters become one. For
            // "a\r\nb" with position 4, i is 1 and length 2, so position drops by 1 to 3. A
            // position of 2, between the two characters of the break, stays 2, just after the new
            // space.
            if (position > i) position -= int(std::min<qsizetype>(position - i, length) - 1);
        }
        return Acceptable;
    }
};

}  // namespace

LiveTextField::LiveTextField(QWidget* parent) : QLineEdit(parent) {
    // The field is the validator's parent and so deletes it.
    setValidator(new OneLine(this));
    setFrame(false);
    setTextMargins(0, 0, 0, 0);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // The line edit's own drawing is never shown, so its hints at what to repaint are not enough.
    connect(this, &QLineEdit::cursorPositionChanged, this, qOverload<>(&QWidget::update));
    connect(this, &QLineEdit::selectionChanged, this, qOverload<>(&QWidget::update));
    connect(this, &QLineEdit::cursorPositionChanged, this, &LiveTextField::marksChanged);
    connect(this, &QLineEdit::selectionChanged, this, &LiveTextField::marksChanged);
    // Gives layout_ a value before anything can paint or ask for the caret, as those methods use
    // it without a null check.
    layOut();
}

LiveTextField::~LiveTextField() = default;

void LiveTextField::setLook(const Annotation::Text& text, QPointF boxTopLeft, double scale) {
    // An unchanged look costs no new layout and no repaint.
    if (text == text_ && boxTopLeft == boxTopLeft_ && scale == scale_) return;
    text_ = text;
    boxTopLeft_ = boxTopLeft;
    // A scale of zero or less becomes 1, so that it cannot flatten or flip the map that
    // positionAt() inverts.
    scale_ = scale > 0 ? scale : 1;
    layOut();
    update();
}

LiveTextField::Marks LiveTextField::marks() const {
    const int start = selectionStart();
    // Without a selection, start and end are both -1. With "ell" selected in "hello" they are 1
    // and 4, the end being one past the last selected character.
    return {cursorPosition(), start, start < 0 ? -1 : start + int(selectedText().size()), preedit_};
}

void LiveTextField::mirror(std::optional<Marks> marks) {
    if (marks == mirrored_) return;
    mirrored_ = std::move(marks);
    update();
}

void LiveTextField::layOut() {
    layout_ = std::make_unique<QTextLayout>(text_.string);
    TextLook::layOut(*layout_, text_.options, text_.wrapWidth);
    lineSpacing_ = QFontMetricsF(layout_->font()).lineSpacing();
    const TextLook::Margins m = TextLook::margins(text_.options.style, text_.options.size);
    // Two scales meet here: fontScale() takes the layout's pixels to points and scale_ takes
    // points to field pixels. The margins are multiplied by scale_ alone, so with a scale of 2 a
    // margin of 4 moves the text 8 pixels from the box's corner.
    const double k = TextLook::fontScale(text_.options.size) * scale_;
    toField_ = QTransform(k, 0, 0, k, boxTopLeft_.x() + m.horizontal * scale_, boxTopLeft_.y() + m.vertical * scale_);
}

// In the layout's pixels: the caret spans its line's whole spacing.
QRectF LiveTextField::caretRectAt(int position) const {
    // The position may come from the line edit or from another field's marks, and either can be
    // past the text last given to setLook().
    position = std::clamp(position, 0, int(text_.string.size()));
    const QTextLine line = layout_->lineForTextPosition(position);
    // With no line laid out, the caret stands at the layout's origin, one line high.
    if (!line.isValid()) return QRectF(0, 0, 0, lineSpacing_);
    return QRectF(line.cursorToX(position), line.lineNumber() * lineSpacing_, 0, lineSpacing_);
}

QRectF LiveTextField::caretRect() const {
    const QRectF r = toField_.mapRect(caretRectAt(cursorPosition()));
    // The caret thickens with the scale but never falls below one pixel: a scale of 0.5 gives 1, a
    // scale of 2.4 gives 2.
    return QRectF(r.x(), r.y(), std::max(1.0, std::round(scale_)), r.height());
}

int LiveTextField::positionAt(QPointF point) const {
    const QPointF p = toField_.inverted().map(point);
    if (layout_->lineCount() == 0) return 0;
    // Points above the first line or below the last count as on that line. With a spacing of 20
    // and two lines, y = 45 gives row 2, clamped to 1. The check for no lines comes first because
    // the clamp needs an upper bound of at least 0.
    const int row = std::clamp(int(std::floor(p.y() / lineSpacing_)), 0, layout_->lineCount() - 1);
    return layout_->lineAt(row).xToCursor(p.x());
}

void LiveTextField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Marks shown = mirrored_.value_or(marks());
    if (const int start = shown.selectionStart, end = shown.selectionEnd; start >= 0) {
        QColor highlight = palette().color(QPalette::Highlight);
        highlight.setAlphaF(0.35f);
        for (int i = 0; i < layout_->lineCount(); ++i) {
            const QTextLine line = layout_->lineAt(i);
            // Each line paints its own share of the selection. A selection from 3 to 12 over lines
            // covering 0 to 8 and 8 to 15 becomes 3 to 8 on the first and 8 to 12 on the second.
            const int from = std::max(start, line.textStart());
            const int to = std::min(end, line.textStart() + line.textLength());
            if (from >= to) continue;
            const double x = line.cursorToX(from);
            painter.fillRect(toField_.mapRect(QRectF(x, i * lineSpacing_, line.cursorToX(to) - x, lineSpacing_)), highlight);
        }
    }
    // The selection is already painted by now, so a field without focus still shows it; only the
    // caret and composing text are left out.
    if (!mirrored_ && !hasFocus() && preedit_.isEmpty()) return;
    QRectF caret = caretRectAt(shown.cursor);
    if (!shown.preedit.isEmpty()) {
        // What an input method is composing, at the caret, underlined, on a plate so it reads over the text.
        QFont font = layout_->font();
        font.setUnderline(true);
        const QFontMetricsF metrics(font);
        const double width = metrics.horizontalAdvance(shown.preedit);
        painter.save();
        // The composing text is drawn in the layout's pixels, so the map is combined with the
        // painter's own transform and undone by restore() before the caret is drawn in field
        // coordinates.
        painter.setTransform(toField_, true);
        painter.fillRect(QRectF(caret.x(), caret.y(), width, lineSpacing_), palette().color(QPalette::Base));
        painter.setFont(font);
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(QPointF(caret.x(), caret.y() + metrics.ascent()), shown.preedit);
        painter.restore();
        // Moves the caret to the end of the composing text, which is not yet part of the laid out
        // string.
        caret.translate(width, 0);
    }
    // In the background style the caret takes the contrasting colour, to stand out from the
    // annotation's own colour.
    const QColor colour = text_.options.style == TextStyle::background ? TextLook::contrast(TextLook::drawableColor(text_.color))
                                                                        : TextLook::drawableColor(text_.color);
    const QRectF at = toField_.mapRect(caret);
    painter.fillRect(QRectF(at.x(), at.y(), std::max(1.0, std::round(scale_)), at.height()), colour);
}

void LiveTextField::mousePressEvent(QMouseEvent* event) {
    // A left press is not passed on, since the line edit would place the cursor by its own single
    // line instead of the wrapped ones.
    if (event->button() != Qt::LeftButton) return QLineEdit::mousePressEvent(event);
    if (focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
    const int at = positionAt(event->position());
    if (event->modifiers() & Qt::ShiftModifier) {
        anchor_ = selectionAnchor();
        // The length is negative when the pointer is before the anchor, which leaves the caret at
        // the pointer: anchor 8 and position 3 give a length of -5 and a caret at 3.
        setSelection(anchor_, at - anchor_);
    } else {
        anchor_ = at;
        setCursorPosition(at);
    }
}

void LiveTextField::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const int at = positionAt(event->position());
    if (at == anchor_) setCursorPosition(at);
    else setSelection(anchor_, at - anchor_);
}

void LiveTextField::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QLineEdit::mouseDoubleClickEvent(event);
    setCursorPosition(positionAt(event->position()));
    cursorWordBackward(false);
    // Stored between the two word steps, so a drag after the double click selects from where the
    // backward step stopped.
    anchor_ = cursorPosition();
    cursorWordForward(true);
}

int LiveTextField::selectionAnchor() const {
    const int start = selectionStart();
    if (start < 0) return cursorPosition();
    // For a selection from 2 to 6, a caret at 2 gives 6 and a caret at 6 gives 2.
    return cursorPosition() == start ? start + int(selectedText().size()) : start;
}

void LiveTextField::moveCaret(int position, bool select) {
    if (!select) return setCursorPosition(position);
    const int anchor = selectionAnchor();
    setSelection(anchor, position - anchor);
}

void LiveTextField::keyPressEvent(QKeyEvent* event) {
    // Up and down step between the lines the text wraps into, keeping as near the caret's place as they can;
    // Home and End go to the ends of the caret's line, with Ctrl to the ends of the text.
    const QRectF caret = caretRectAt(cursorPosition());
    // Undoes the multiplication in caretRectAt(); rounding keeps a tiny floating point error from
    // landing on the line above.
    const int row = int(std::lround(caret.y() / lineSpacing_));
    const QTextLine line = layout_->lineCount() > 0 ? layout_->lineAt(std::clamp(row, 0, layout_->lineCount() - 1)) : QTextLine();
    const int size = int(text().size());
    const auto step = [&](int by) {
        const int to = row + by;
        // Stepping up from the first line goes to the start of the text, and stepping down from
        // the last goes to its end.
        return to >= 0 && to < layout_->lineCount() ? layout_->lineAt(to).xToCursor(caret.x()) : by < 0 ? 0 : size;
    };
    const auto lineEnd = [&] {
        if (!line.isValid()) return size;
        // In "hello world" wrapped after the space, the first line ends at 6, which already counts
        // as the second line's start, so the result is 5. The last line ends at size and is left
        // as it is.
        const int end = line.textStart() + line.textLength();
        // A wrapped line's last space hangs past its end; the caret stays on the line, before it.
        return end < size && text()[end - 1].isSpace() ? end - 1 : end;
    };
    // The target is worked out only once the key matches, and the selecting form of a key keeps
    // the anchor.
    const auto move = [&](QKeySequence::StandardKey plain, QKeySequence::StandardKey select, auto to) {
        const bool selecting = event->matches(select);
        if (!selecting && !event->matches(plain)) return false;
        moveCaret(to(), selecting);
        return true;
    };
    // The first match ends the chain and returns, so the line edit does not act on the same key as
    // well.
    if (move(QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, [&] { return step(-1); }) ||
        move(QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, [&] { return step(1); }) ||
        move(QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine,
             [&] { return line.isValid() ? line.textStart() : 0; }) ||
        move(QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, lineEnd) ||
        move(QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, [] { return 0; }) ||
        move(QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, [&] { return size; }))
        return;
    QLineEdit::keyPressEvent(event);
}

void LiveTextField::inputMethodEvent(QInputMethodEvent* event) {
    // The line edit goes first so that committed text is in place. Signals it sends meanwhile
    // still report the former preedit_; the emit below follows with the new one.
    QLineEdit::inputMethodEvent(event);
    update();
    if (preedit_ == event->preeditString()) return;
    preedit_ = event->preeditString();
    emit marksChanged();
}

QVariant LiveTextField::inputMethodQuery(Qt::InputMethodQuery query) const {
    // Input methods put their windows by this rectangle, so it has to be the caret drawn on the
    // wrapped line, widened to whole pixels.
    if (query == Qt::ImCursorRectangle) return caretRect().toAlignedRect();
    return QLineEdit::inputMethodQuery(query);
}

}  // namespace pelvane
