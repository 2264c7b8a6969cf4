/*
 * Shows the image and its annotations as one scene item and passes input on to the annotation
 * editor. Events arrive in viewport pixels, go through toCanvas() into y-up canvas points, and the
 * editor answers through the AnnotationSurface calls, which fill the layers that the item paints.
 * Zooming is handed to the owner through zoomBy, and setMagnification() applies a scale. The text
 * field and its box are viewport widgets rather than scene items, so placeTextField() must run
 * after a zoom, scroll or resize. setUp() has to come first: without layers and an editor, drawing
 * and editing calls do nothing.
 */
#include "Editor/EditorCanvasView.h"

#include "Annotation/AnnotationEditor.h"
#include "Annotation/AnnotationLayers.h"
#include "Annotation/CursorArea.h"
#include "Annotation/EditorInput.h"
#include "Editor/TextEditBox.h"
#include "Platform/KeyTable.h"
#include "Editor/EmojiPicker.h"
#include "Editor/LiveTextField.h"
#include "Widgets/OpenPopups.h"

#include <QCursor>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {
// Room around the image for the handles and outlines that reach past its edges.
constexpr double paintMargin = 24;
}  // namespace

// The one scene item: the image, and over it the live layers in the canvas's points (y up).
class EditorCanvasView::CanvasItem : public QGraphicsItem {
public:
    CanvasItem(EditorCanvasView& view, QPixmap pixmap, Size size) : view_(view), pixmap_(std::move(pixmap)), size_(size) {}

    QRectF boundingRect() const override {
        // The scene repaints what lies inside this rectangle, so handles drawn beyond it could
        // leave traces. An 800 by 600 image gives 848 by 648, starting at (-24, -24).
        return QRectF(-paintMargin, -paintMargin, size_.width + 2 * paintMargin, size_.height + 2 * paintMargin);
    }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        // Pixels stay crisp when magnified and are averaged when made smaller.
        painter->setRenderHint(QPainter::SmoothPixmapTransform, view_.magnification() < 1);
        painter->drawPixmap(QRectF(0, 0, size_.width, size_.height), pixmap_, QRectF(pixmap_.rect()));
        const AnnotationLayers* layers = view_.layers();
        if (!layers) return;
        painter->save();
        // Together the shift and the flip send y to height - y: in a canvas 600 high, the point y
        // = 10 is drawn at scene y = 590.
        painter->translate(0, size_.height);
        painter->scale(1, -1);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
        layers->paintUnderVeil(*painter);
        layers->paintShapes(*painter);
        layers->paintEditing(*painter);
        painter->restore();
    }

private:
    EditorCanvasView& view_;
    QPixmap pixmap_;
    Size size_;
};

EditorCanvasView::EditorCanvasView(QWidget* parent) : QGraphicsView(parent), scene_(std::make_unique<QGraphicsScene>()) {
    setScene(scene_.get());
    setFrameShape(QFrame::NoFrame);
    setAlignment(Qt::AlignCenter);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // setMagnification() moves the scroll bars itself to hold its anchor; an anchor of Qt's own
    // would move them a second time.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Without tracking, moves with no button down would not arrive, and both onPointer and the
    // hover cursor depend on them.
    viewport()->setMouseTracking(true);
}

EditorCanvasView::~EditorCanvasView() {
    // The items go before the layers they paint.
    setScene(nullptr);
    scene_.reset();
}

void EditorCanvasView::setUp(const QImage& image, double scale, AnnotationEditor* editor) {
    editor_ = editor;
    // A scale of zero or less counts as 1, which keeps the divisions below valid. A 2400 by 1600
    // image at scale 2 becomes a canvas of 1200 by 800 points.
    scale_ = scale > 0 ? scale : 1;
    bounds_ = Rect(0, 0, image.width() / scale_, image.height() / scale_);
    // This deletes the item of an earlier setUp(), so item_ has to be replaced before anything
    // uses it again.
    scene_->clear();
    item_ = new CanvasItem(*this, QPixmap::fromImage(image), bounds_.size);
    scene_->addItem(item_);
    scene_->setSceneRect(0, 0, bounds_.width(), bounds_.height());
    layers_ = std::make_unique<AnnotationLayers>(image, bounds_, scale_);
    // The saved image ends at its edges, text and all.
    layers_->clipTexts(bounds_);
    layers_->onChange = [this] {
        if (item_) item_->update();
    };
}

// The transform is set as a plain uniform scale, so its horizontal factor is the magnification.
double EditorCanvasView::magnification() const { return transform().m11(); }

void EditorCanvasView::setMagnification(double m, std::optional<QPointF> anchor) {
    const QPointF at = anchor.value_or(QRectF(viewport()->rect()).center());
    // The scene point under the anchor is taken before the transform changes. Going from 1 to 2
    // with no scrolling, an anchor at x = 300 holds scene x = 300, which then maps to 600; the
    // scroll bar moves by the difference, 300.
    const QPointF scenePoint = viewportTransform().inverted().map(at);
    setTransform(QTransform::fromScale(m, m));
    // Keep that canvas point where it was (a canvas smaller than the view stays centred).
    const QPointF moved = viewportTransform().map(scenePoint) - at;
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + std::lround(moved.x()));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + std::lround(moved.y()));
    // If the scroll bars did not move, scrollContentsBy() was not called, so the field is placed
    // here as well.
    placeTextField();
    if (item_) item_->update();
}

QSizeF EditorCanvasView::visibleSize() const { return QSizeF(maximumViewportSize()); }

QPointF EditorCanvasView::toViewport(Point point) const {
    return viewportTransform().map(QPointF(point.x, bounds_.height() - point.y));
}

Point EditorCanvasView::toCanvas(QPointF viewportPoint) const {
    const QPointF scenePoint = viewportTransform().inverted().map(viewportPoint);
    return Point{scenePoint.x(), bounds_.height() - scenePoint.y()};
}

void EditorCanvasView::pan(QPointF step) {
    // A drag to the right by 30 lowers the scroll value by 30, so the image follows the hand.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - std::lround(step.x()));
    verticalScrollBar()->setValue(verticalScrollBar()->value() - std::lround(step.y()));
}

// MARK: - Input

void EditorCanvasView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    // A press with Space held starts a pan and is kept from the editor.
    if (spaceHeld_) {
        panFrom_ = event->position();
        updateCursor(event->position());
        return;
    }
    const Point point = toCanvas(event->position());
    if (!editor_) return;
    editor_->lastMouseLocation = point;
    editor_->mouseDown(point);
}

// Quick clicks (a row of numbered bubbles) are each a press of their own.
void EditorCanvasView::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void EditorCanvasView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    // The pan depends on panFrom_ and not on spaceHeld_, so letting go of Space in mid-drag
    // doesn't hand the rest of the drag to the editor.
    if (panFrom_) {
        pan(at - *panFrom_);
        // Each move pans by the step since the last one; with a fixed start the earlier steps
        // would be added again.
        panFrom_ = at;
        return;
    }
    const Point point = toCanvas(at);
    if (onPointer) onPointer(bounds_.contains(point) ? std::optional<Point>(point) : std::nullopt);
    if (!editor_) return;
    editor_->lastMouseLocation = point;
    // During a drag the cursor stays as it is; the areas are looked up again on release.
    if (event->buttons() & Qt::LeftButton) editor_->mouseDragged(point, KeyTable::flagsFromQt(event->modifiers()));
    else updateCursor(at);
}

void EditorCanvasView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The editor got no mouseDown for a pan, so it gets no mouseUp either.
    if (panFrom_) {
        panFrom_.reset();
        updateCursor(event->position());
        return;
    }
    if (!editor_) return;
    const Point point = toCanvas(event->position());
    editor_->lastMouseLocation = point;
    editor_->mouseUp(point);
    updateCursor(event->position());
}

void EditorCanvasView::leaveEvent(QEvent* event) {
    if (onPointer) onPointer(std::nullopt);
    QGraphicsView::leaveEvent(event);
}

void EditorCanvasView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        // A held key repeats its press; only the first one switches to the pan cursor. Space is
        // consumed here in either case.
        if (!event->isAutoRepeat() && !spaceHeld_) {
            spaceHeld_ = true;
            updateCursor(viewport()->mapFromGlobal(QCursor::pos()));
        }
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        escapeStep();
        return;
    }
    if (!editor_) return event->ignore();
    // The editor learns the modifiers before the key. A key it doesn't take is ignored, so it can
    // go on to the parent widget.
    editor_->flagsChanged(KeyTable::flagsFromQt(event->modifiers()));
    if (const auto key = KeyInput::fromEvent(*event); key && editor_->keyDown(*key)) return;
    event->ignore();
}

void EditorCanvasView::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        // Auto-repeat can send releases while the key is still down; acting on one would end the
        // pan mode too early.
        if (!event->isAutoRepeat()) {
            spaceHeld_ = false;
            updateCursor(viewport()->mapFromGlobal(QCursor::pos()));
        }
        return;
    }
    if (editor_) editor_->flagsChanged(KeyTable::flagsFromQt(event->modifiers()));
    event->ignore();
}

void EditorCanvasView::escapeStep() {
    // An open pop-up (emoji grid, size popover, colour panel, menu) closes first.
    if (OpenPopups::closeTopmost(window())) return;
    // One Escape takes one step: a pop-up, else whatever the editor can cancel, else onEscape.
    if (editor_ && editor_->cancel()) return;
    if (onEscape) onEscape();
}

void EditorCanvasView::wheelEvent(QWheelEvent* event) {
    const WheelInput wheel = WheelInput::fromEvent(*event);
    // Ctrl skips the editor, so the wheel can zoom with any tool. Otherwise a drawing tool takes
    // the wheel, while none and move leave it to the zoom unless scrolling sizes the selection.
    if (editor_ && !(event->modifiers() & Qt::ControlModifier)) {
        const Tool tool = editor_->currentTool();
        if ((tool != Tool::none && tool != Tool::move) || editor_->scrollSizesSelection()) {
            editor_->scrollWheel(wheel);
            return;
        }
    }
    // The wheel never scrolls the canvas: it zooms around the pointer.
    if (wheel.deltaY == 0) return;
    // The exponential makes equal steps up and down cancel out: a coarse deltaY of 1 gives about
    // 1.105 and -1 about 0.905, whose product is 1. A precise deltaY of 10 equals one coarse step.
    const double factor = std::exp((wheel.precise ? 0.01 : 0.1) * wheel.deltaY);
    if (zoomBy) zoomBy(factor, event->position());
}

bool EditorCanvasView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture reports a change, not a factor: a value of 0.05 becomes 1.05.
            if (zoomBy) zoomBy(1 + gesture->value(), viewport()->mapFromGlobal(gesture->globalPosition()));
            return true;
        }
        if (gesture->gestureType() == Qt::EndNativeGesture) {
            if (onGestureEnd) onGestureEnd();
            return true;
        }
    }
    return QGraphicsView::viewportEvent(event);
}

void EditorCanvasView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // The owner may change the magnification in onResize, so the field is placed after it.
    if (onResize) onResize();
    placeTextField();
}

void EditorCanvasView::scrollContentsBy(int dx, int dy) {
    QGraphicsView::scrollContentsBy(dx, dy);
    placeTextField();
}

void EditorCanvasView::updateCursor(QPointF viewportPoint) {
    // The order is the priority: a running pan, then Space held, then the editor's own areas.
    if (panFrom_) return viewport()->setCursor(Qt::ClosedHandCursor);
    if (spaceHeld_) return viewport()->setCursor(Qt::OpenHandCursor);
    if (!editor_) return viewport()->setCursor(Qt::ArrowCursor);
    // Only the parts of the areas on the canvas count.
    std::vector<CursorArea> areas;
    for (const CursorArea& area : editor_->cursorRects()) {
        const Rect r = area.rect.intersection(bounds_);
        if (!r.isEmpty() && std::isfinite(r.width()) && std::isfinite(r.height())) areas.push_back({r, area.cursor});
    }
    viewport()->setCursor(cursorAt(areas, toCanvas(viewportPoint)));
}

// MARK: - AnnotationSurface

void EditorCanvasView::renderPreview(const std::optional<QPainterPath>& path, const QColor& stroke, double width,
                                     const QColor& fill) {
    if (layers_) layers_->renderPreview(path, stroke, width, fill);
}

void EditorCanvasView::renderMosaicPreview(const std::optional<Rect>& frame, double block) {
    if (layers_) layers_->renderMosaicPreview(frame, block);
}

void EditorCanvasView::renderAnnotations(const std::vector<Annotation>& annotations) {
    if (layers_) layers_->renderAnnotations(annotations);
}

void EditorCanvasView::renderAnnotationSelection(const std::optional<Rect>& rect) {
    if (layers_) layers_->renderAnnotationSelection(rect);
}

void EditorCanvasView::renderPointHandles(const std::optional<std::vector<Point>>& points) {
    if (layers_) layers_->renderPointHandles(points);
}

void EditorCanvasView::showHUD(const QString& text, Point point) {
    if (layers_) layers_->showHUD(text, point, bounds_);
}

// No mouse event is at hand here, so the pointer's global position is mapped instead.
void EditorCanvasView::invalidateCursors() { updateCursor(viewport()->mapFromGlobal(QCursor::pos())); }

// The field lives in scene coordinates (y down): the conversion flips the editor's y-up rectangles. The text
// stays on the image, 4 points short of its right edge, so the output holds all of it.
std::optional<TextHost> EditorCanvasView::textHost(Point) {
    const double height = bounds_.height();
    // The height is captured by value, so the function doesn't refer back to the view. In a canvas
    // 600 high, a rectangle from y = 100 to 130 gets the top edge 470. The lower limit of 0 keeps
    // an image narrower than 4 points from giving a negative width.
    return TextHost{[height](const Rect& r) { return Rect(r.minX(), height - r.maxY(), r.width(), r.height()); },
                    Rect(bounds_.minX(), bounds_.minY(), std::max(bounds_.width() - 4, 0.0), bounds_.height())};
}

void EditorCanvasView::renderTextField(const std::optional<TextFieldState>& field) {
    // Stored before anything else because placeTextField() reads the frame and the text from it.
    field_ = field;
    if (layers_) layers_->renderTextBeingTyped(field ? std::optional(field->text) : std::nullopt);
    if (!field) {
        if (emojiPicker_) emojiPicker_->hide();
        // The proxy goes first; otherwise the setFocus() below would be passed on to the hidden
        // field.
        if (focusProxy()) setFocusProxy(nullptr);
        if (!textField_ || !textField_->isVisible()) return;
        // Read before hiding, since a hidden widget loses the focus. The canvas takes the keyboard
        // only if the field had it.
        const bool hadFocus = textField_->hasFocus();
        textField_->hide();
        textBox_->hide();
        if (hadFocus) setFocus();
        return;
    }
    // The field and its box are made on first use, then hidden and shown again for later texts.
    if (!textField_) {
        textField_ = new LiveTextField(viewport());
        textField_->installEventFilter(this);
        connect(textField_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (editor_) editor_->setTextFieldString(text);
        });
        textBox_ = new TextEditBox(textField_);
        // The box reports in viewport pixels; the editor works in canvas points.
        textBox_->onMove = [this](Size offset) {
            // A drag of 30 pixels at magnification 2 moves the text by 15 points.
            const double m = magnification();
            if (editor_) editor_->moveTextField(Size{offset.width / m, offset.height / m});
        };
        textBox_->onResizeBegin = [this] {
            if (editor_) editor_->beginTextResize();
        };
        textBox_->onResize = [this](Size offset) {
            const double m = magnification();
            if (editor_) editor_->resizeText(Size{offset.width / m, offset.height / m});
        };
        textBox_->onEmoji = [this] { showEmojiPicker(); };
    }
    // setText() puts the cursor at the end, so a string the field already shows is left alone and
    // the caret stays where the user is typing.
    if (textField_->text() != field->text.string) {
        const QSignalBlocker quiet(textField_);
        textField_->setText(field->text.string);
    }
    // Read before show(). The focus is taken on opening alone, so later updates don't pull it away
    // from another widget.
    const bool opening = !textField_->isVisible();
    textField_->show();
    textField_->raise();
    textBox_->stackUnder(textField_);
    textBox_->show();
    placeTextField();
    if (opening) textField_->setFocus();
    // A press on the canvas or on the box around the field would take the keyboard focus from the field, and
    // the keys typed after a drag of the box would be lost: the field takes it instead.
    if (focusProxy() != textField_) setFocusProxy(textField_);
}

// The layers draw the text in the canvas; the field lays its caret out over that drawing, magnified.
void EditorCanvasView::placeTextField() {
    if (!field_ || !textField_ || !textField_->isVisible()) return;
    const Rect& f = field_->frame;
    // The frame went through textHost()'s conversion and is already y down, so it is mapped
    // directly; the text's origin below is in canvas points and needs toViewport().
    textField_->setGeometry(viewportTransform().mapRect(QRectF(f.minX(), f.minY(), f.width(), f.height())).toRect());
    // The position is read after setGeometry(), so the offset makes up for rounding to whole
    // pixels: an origin at 100.4 in a field at 90 gives 10.4.
    textField_->setLook(field_->text, toViewport(field_->text.origin) - QPointF(textField_->pos()), magnification());
    textBox_->follow();
}

void EditorCanvasView::showEmojiPicker() {
    if (!emojiPicker_) {
        emojiPicker_ = new EmojiPicker(viewport());
        emojiPicker_->onPick = [this](const QString& emoji) {
            if (!textField_ || !textField_->isVisible() || !editor_) return;
            // insert() puts the emoji at the cursor in place of any selection; the editor then
            // gets the whole new string.
            textField_->insert(emoji);
            editor_->setTextFieldString(textField_->text());
            textField_->setFocus();
        };
    }
    if (emojiPicker_->isVisible()) emojiPicker_->hide();
    else emojiPicker_->popUp(textBox_->geometry());
    // Typing goes on in the field whether the picker was opened or closed.
    if (textField_) textField_->setFocus();
}

bool EditorCanvasView::eventFilter(QObject* watched, QEvent* event) {
    // Keys typed in the text field go to the editor first: modified shortcuts act on the editor, the rest
    // is typing. Escape is the canvas's first step back.
    if (watched == textField_ && event->type() == QEvent::KeyPress && editor_) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            escapeStep();
            return true;
        }
        // A key the editor takes stops here and does not reach the field as text.
        if (const auto input = KeyInput::fromEvent(*key); input && editor_->keyDown(*input)) return true;
        // QLineEdit holds a single line, so Return is passed to the editor as a command to insert
        // a newline.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            editor_->textFieldCommand(AnnotationEditor::TextFieldCommand::insertNewline);
            return true;
        }
    }
    return QGraphicsView::eventFilter(watched, event);
}

}  // namespace pelvane
