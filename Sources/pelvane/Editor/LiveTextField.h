#pragma once

#include "Annotation/Annotation.h"

#include <QLineEdit>
#include <QTextLayout>
#include <QTransform>
#include <memory>
#include <optional>

namespace pelvane {

// The field a text annotation is typed into. It takes the typing as a line edit does (keys, input methods,
// undo, the clipboard), while the host draws the text beneath it exactly as it will be drawn once
// committed, lines wrapped and all; the field draws only the caret, the selection and the text an input
// method is composing over that, and places the cursor where the pointer presses, on whichever line.
class LiveTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit LiveTextField(QWidget* parent);
    ~LiveTextField() override;

    // The text as the host draws it: its box's top-left corner at `boxTopLeft` in this field's coordinates,
    // `scale` field pixels a point.
    void setLook(const Annotation::Text& text, QPointF boxTopLeft, double scale);
    // What the field shows over the text besides it: the caret, the selection and the text an input method is
    // composing at the caret.
    struct Marks {
        int cursor = 0;
        int selectionStart = -1;
        int selectionEnd = -1;
        QString preedit;
        bool operator==(const Marks&) const = default;
    };
    Marks marks() const;
    // Shows another field's marks in place of its own, the caret although it has no keyboard focus (a field
    // that shows part of a text typed on another screen); nothing shows its own again.
    void mirror(std::optional<Marks> marks);

    // The caret's rectangle in this field's coordinates.
    QRectF caretRect() const;
    // The position of the text nearest a point of this field.
    int positionAt(QPointF point) const;

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    void marksChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    void layOut();
    QRectF caretRectAt(int position) const;
    // The end of the selection the caret is not at; the caret without a selection.
    int selectionAnchor() const;
    // Puts the caret at `position`, from the selection's anchor when `select`.
    void moveCaret(int position, bool select);

    Annotation::Text text_;
    QPointF boxTopLeft_;
    double scale_ = 1;
    // The text's layout in the font's pixels, and its map into this field.
    std::unique_ptr<QTextLayout> layout_;
    double lineSpacing_ = 0;
    QTransform toField_;
    QString preedit_;
    std::optional<Marks> mirrored_;
    int anchor_ = 0;
};

}  // namespace pelvane
