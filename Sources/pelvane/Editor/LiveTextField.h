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
    // Shows the caret at `position` although the field has no keyboard focus (a field that shows part of a
    // text typed on another screen); nothing hides it there.
    void mirrorCaret(std::optional<int> position);

    // The caret's rectangle in this field's coordinates.
    QRectF caretRect() const;
    // The position of the text nearest a point of this field.
    int positionAt(QPointF point) const;

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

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

    Annotation::Text text_;
    QPointF boxTopLeft_;
    double scale_ = 1;
    // The text's layout in the font's pixels, and its map into this field.
    std::unique_ptr<QTextLayout> layout_;
    double lineSpacing_ = 0;
    QTransform toField_;
    QString preedit_;
    std::optional<int> mirrored_;
    int anchor_ = 0;
};

}  // namespace pelvane
