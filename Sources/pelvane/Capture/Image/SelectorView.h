#pragma once

#include "Models/CaptureIntent.h"
#include "Capture/Shared/ScreenSnapshot.h"
#include "Platform/Rect.h"
#include "Annotation/AnnotationSurface.h"
#include "Platform/ScreenSpace.h"

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTransform>
#include <QWidget>
#include <memory>
#include <optional>

class QScreen;

namespace pelvane {

class AnnotationLayers;
class EditorToolbar;
class EmojiPicker;
class LiveTextField;
class TextEditBox;
class SelectionCanvas;

// One screen's overlay window: the frozen snapshot under a dim veil, the selection cut out of the veil with
// its outline, the hint pill and the size chip. Frameless, above everything and bypassing the window
// manager; it takes the pointer but never grabs the keyboard, so the global hotkeys keep working.
// Everything is laid out in the canvas's space (desktop pixels over the canvas's unit, y up) and
// converted to widget coordinates through the screen only when painting. A view
// outlives its captures: made for a screen once, loaded with each capture's snapshot and shown, then
// unloaded and hidden, so a capture pays only for its grab and its first paint.
class SelectorView : public QWidget {
    Q_OBJECT
public:
    struct Look {
        QColor veil;    // overlay colour at the overlay opacity
        QColor accent;  // selection outline
    };

    explicit SelectorView(QScreen* screen);
    ~SelectorView() override;

    // True while the view still matches the screen's place and scale.
    bool fits(const QScreen* screen) const;
    bool fitsItsScreen() const { return fits(screen_); }
    // Takes one capture's snapshot and look, clears what the last one drew; show() follows.
    void load(ScreenSnapshot snapshot, SelectionCanvas& canvas, CaptureIntent intent, Look look);
    // Hides the view and lets go of the capture.
    void unload();
    // Makes this the window that takes the keyboard.
    void activate();
    // The canvas's space changed to `unit` desktop pixels per unit; what was drawn in the old one goes.
    void setUnit(double unit);

    const Rect& screenFrame() const { return screenFrame_; }
    const ScreenSnapshot& snapshot() const { return snapshot_; }
    // The selection as last drawn (canvas space), if any.
    const std::optional<Rect>& selection() const { return selection_; }
    // The size chip's text and frame (canvas space) as last drawn.
    const QString& sizeReadout() const { return sizeText_; }
    const std::optional<Rect>& sizeChip() const { return sizeChip_; }
    const Rect& hintFrame() const { return hintFrame_; }
    const QString& hintText() const { return hintText_; }
    // True once the window has painted itself.
    bool hasPainted() const { return painted_; }

    // Armed, the selection shows its eight handles and the hint goes.
    void renderSelection(const Rect& rect, bool armed);
    bool isArmed() const { return armed_; }
    // The live annotation drawing over this view's snapshot; none while unloaded.
    AnnotationLayers* layers() const { return layers_.get(); }
    // Picks the cursor again from the canvas's cursor areas.
    void invalidateCursors();
    // Takes the toolbar in (from another view, if it was there) at `frame` (canvas space), with the
    // frozen screen under it as its glass backdrop.
    void hostToolbar(EditorToolbar* toolbar, const Rect& frame);
    // The live text field (its frame relative to this screen's, canvas space) with its box; keys typed there
    // are offered to the editor first. A field that only shows the part of the text on this screen, typed on
    // another, takes no keyboard.
    void showTextField(const TextFieldState& field, bool typing = true);
    void hideTextField();
    LiveTextField* textField() const { return textField_; }
    TextEditBox* textBox() const { return textBox_; }
    EmojiPicker* emojiPicker() const { return emojiPicker_; }
    // The canvas's space (y up) to this widget's coordinates.
    const QTransform& toLocal() const { return toLocal_; }
    // The chip for `rect` inside `limit`, its points `unitsPerPoint` units of the canvas's space.
    void renderSizeReadout(const QString& text, const Rect& rect, const Rect& limit, double unitsPerPoint = 1);

    // The high-contrast crosshair: black lines 3 wide under white lines 1 wide, hot spot in the centre.
    static QCursor crosshair(double devicePixelRatio);

signals:
    void firstPaint();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    Point global(const QMouseEvent* event) const;
    Point fromLocal(QPointF local) const;
    // A distance in this widget's points as canvas units.
    Size canvasSize(Size local) const;
    QRectF local(const Rect& rect) const;

    void place();
    void layOut();
    void repaintAround(const QRectF& area);
    void updateCursor(Point point);

    QPointer<QScreen> screen_;
    QPointer<SelectionCanvas> canvas_;
    ScreenSnapshot snapshot_;
    ScreenSpace space_;
    double dpr_ = 0;
    double unit_ = 1;
    CaptureIntent intent_ = CaptureIntent::image;
    Rect screenFrame_;
    QRectF qtGeometry_;
    Look look_;
    std::optional<Rect> selection_;
    QString sizeText_;
    std::optional<Rect> sizeChip_;
    QString hintText_;
    Rect hintFrame_;
    bool dragging_ = false;
    bool painted_ = false;
    bool armed_ = false;
    std::unique_ptr<AnnotationLayers> layers_;
    QTransform toLocal_;
    QTransform fromLocal_;
    LiveTextField* textField_ = nullptr;
    TextEditBox* textBox_ = nullptr;
    EmojiPicker* emojiPicker_ = nullptr;
    bool typing_ = false;
};

}  // namespace pelvane
