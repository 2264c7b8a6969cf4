#include "Capture/Image/SelectorView.h"

#include "Annotation/AnnotationLayers.h"
#include "Annotation/EditorInput.h"
#include "Capture/Image/OverlayGeometry.h"
#include "Capture/Image/SelectionCanvas.h"
#include "Editor/TextEditBox.h"
#include "Editor/EmojiPicker.h"
#include "Editor/LiveTextField.h"
#include "Platform/KeyTable.h"
#include "Platform/Parallel.h"
#include "Platform/PointerPixels.h"
#include "Editor/EditorToolbar.h"
#include "Widgets/OpenPopups.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLineEdit>
#include <QCursor>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QPaintEngine>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

QFont hintFont() {
    QFont font;
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    return font;
}

QFont chipFont() {
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    font.setStyleHint(QFont::Monospace);
    return font;
}

// What a change of the selection or the chip repaints: the outline (2 wide, centred on the edge) and
// the antialiased chip corners stay inside this margin.
constexpr double dirtyMargin = 3;

}  // namespace

SelectorView::SelectorView(QScreen* screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint),
      screen_(screen), space_(ScreenSpace::current()) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setScreen(screen);
    place();
    // The watch of the server's pointer events starts before this view takes any.
    PointerPixels::shared();
}

SelectorView::~SelectorView() = default;

bool SelectorView::fits(const QScreen* screen) const {
    return screen && screen == screen_ && QRectF(screen->geometry()) == qtGeometry_ && screen->devicePixelRatio() == dpr_;
}

void SelectorView::place() {
    space_ = ScreenSpace::current();
    qtGeometry_ = screen_->geometry();
    setGeometry(screen_->geometry());
    if (dpr_ != screen_->devicePixelRatio()) {
        dpr_ = screen_->devicePixelRatio();
        setCursor(crosshair(dpr_));
    }
}

void SelectorView::layOut() {
    const Rect desktop = snapshot_.desktop.isEmpty() ? space_.desktopFrame(screen_) : snapshot_.desktop;
    screenFrame_ = desktop.scaledBy(1 / unit_);
    // The canvas's space to widget coordinates: an affine map (a scale, a flip of y and a shift).
    const QPointF o = space_.desktopToLocal(screen_, Point{0, 0});
    const QPointF ex = space_.desktopToLocal(screen_, Point{unit_, 0}) - o;
    const QPointF ey = space_.desktopToLocal(screen_, Point{0, unit_}) - o;
    toLocal_ = QTransform(ex.x(), ex.y(), ey.x(), ey.y(), o.x(), o.y());
    fromLocal_ = toLocal_.inverted();
    layers_ = std::make_unique<AnnotationLayers>(snapshot_.image, screenFrame_, unit_);
    layers_->onChange = [this] { update(); };
    // The hint pill is laid out in this screen's points, then taken into the canvas's space.
    hintText_ = OverlayGeometry::hintText(intent_);
    const QFontMetricsF metrics(hintFont());
    const QRectF textBox = metrics.boundingRect(hintText_);
    const Rect points(0, 0, qtGeometry_.width(), qtGeometry_.height());
    const Rect pill = OverlayGeometry::hintFrame(points, Size{textBox.width(), metrics.height()});
    const QRectF pillLocal(pill.minX(), points.height() - pill.maxY(), pill.width(), pill.height());
    const QRectF pillHere = fromLocal_.mapRect(pillLocal);
    hintFrame_ = Rect(pillHere.x(), pillHere.y(), pillHere.width(), pillHere.height());
}

void SelectorView::setUnit(double unit) {
    unit_ = unit > 0 ? unit : 1;
    selection_.reset();
    sizeChip_.reset();
    if (canvas_) layOut();
    update();
}

void SelectorView::load(ScreenSnapshot snapshot, SelectionCanvas& canvas, CaptureIntent intent, Look look) {
    place();
    canvas_ = &canvas;
    snapshot_ = std::move(snapshot);
    look_ = std::move(look);
    intent_ = intent;
    unit_ = canvas.unit();
    selection_.reset();
    sizeText_.clear();
    sizeChip_.reset();
    dragging_ = false;
    painted_ = false;
    armed_ = false;
    setCursor(crosshair(dpr_));
    layOut();
}

void SelectorView::unload() {
    hide();
    canvas_ = nullptr;
    hideTextField();
    snapshot_ = {};
    layers_.reset();
    dragging_ = false;
    armed_ = false;
}

void SelectorView::activate() {
    activateWindow();
    // Shown again moments after it was hidden, this window is still Qt's focus window (Qt lets a focus-out
    // settle before it drops it), so the focus-in that follows changes nothing; but the hiding has reset the
    // widgets' active window, and none of this window's widgets would get the keyboard focus.
    if (QGuiApplication::focusWindow() == windowHandle() && QApplication::activeWindow() != this)
        QApplication::setActiveWindow(this);
}

void SelectorView::renderSelection(const Rect& rect, bool armed) {
    if (armed) {
        // The handles stick out of the selection and the hint goes: repaint everything.
        armed_ = true;
        selection_ = rect;
        // The image ends at the selection: a text that runs past it shows as it will be kept.
        if (layers_) layers_->clipTexts(rect);
        update();
        return;
    }
    if (selection_) repaintAround(local(*selection_));
    selection_ = rect;
    repaintAround(local(rect));
}

void SelectorView::hostToolbar(EditorToolbar* toolbar, const Rect& frame) {
    if (toolbar->parentWidget() != this) toolbar->setParent(this);
    const QRect local = toLocal_.mapRect(QRectF(frame.minX(), frame.minY(), frame.width(), frame.height())).toRect();
    toolbar->setGeometry(local);
    const double scale = snapshot_.scale > 0 ? snapshot_.scale : 1;
    QImage under = snapshot_.image.copy(QRectF(local.x() * scale, local.y() * scale, local.width() * scale,
                                               local.height() * scale).toRect());
    under.setDevicePixelRatio(scale);
    toolbar->setBackdrop(under);
    toolbar->show();
    toolbar->raise();
}

void SelectorView::showTextField(const TextFieldState& field, bool typing) {
    if (!textField_) {
        textField_ = new LiveTextField(this);
        textField_->installEventFilter(this);
        connect(textField_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (canvas_) canvas_->editor().setTextFieldString(text);
        });
        connect(textField_, &LiveTextField::marksChanged, this, [this] {
            if (canvas_ && typing_) canvas_->mirrorMarks(textField_->marks());
        });
        textBox_ = new TextEditBox(textField_);
        // The box reports this screen's points; the editor works in the canvas's units.
        textBox_->onMove = [this](Size offset) {
            if (canvas_) canvas_->editor().moveTextField(canvasSize(offset));
        };
        textBox_->onResizeBegin = [this] {
            if (canvas_) canvas_->editor().beginTextResize();
        };
        textBox_->onResize = [this](Size offset) {
            if (canvas_) canvas_->editor().resizeText(canvasSize(offset));
        };
        textBox_->onEmoji = [this] {
            if (!emojiPicker_) {
                emojiPicker_ = new EmojiPicker(this);
                emojiPicker_->onPick = [this](const QString& emoji) {
                    if (!textField_ || !textField_->isVisible() || !canvas_) return;
                    if (!typing_) {
                        // Typed on another screen: the emoji goes at the end of the text.
                        canvas_->editor().setTextFieldString(textField_->text() + emoji);
                        return;
                    }
                    textField_->insert(emoji);
                    canvas_->editor().setTextFieldString(textField_->text());
                    textField_->setFocus();
                };
            }
            if (emojiPicker_->isVisible()) emojiPicker_->hide();
            else emojiPicker_->popUp(textBox_->geometry());
            if (textField_ && typing_) textField_->setFocus();
        };
    }
    typing_ = typing;
    if (typing) textField_->mirror(std::nullopt);
    textField_->setReadOnly(!typing);
    textField_->setFocusPolicy(typing ? Qt::StrongFocus : Qt::NoFocus);
    if (textField_->text() != field.text.string) {
        const QSignalBlocker quiet(textField_);
        textField_->setText(field.text.string);
    }
    const Rect global = field.frame.offsetBy(screenFrame_.minX(), screenFrame_.minY());
    textField_->setGeometry(toLocal_.mapRect(QRectF(global.minX(), global.minY(), global.width(), global.height())).toRect());
    // The layers draw the text; the field lays its caret out over that drawing, in this screen's points.
    const QPointF box = toLocal_.map(QPointF(field.text.origin.x, field.text.origin.y));
    textField_->setLook(field.text, box - QPointF(textField_->pos()), toLocal_.m11());
    if (layers_) layers_->renderTextBeingTyped(field.text);
    const bool opening = !textField_->isVisible();
    textField_->show();
    textField_->raise();
    textBox_->stackUnder(textField_);
    textBox_->show();
    // The box keeps to the canvas's units, so a box across screens of two scales is one box.
    textBox_->setScale(toLocal_.m11());
    textBox_->follow();
    if (opening && typing) {
        activate();
        textField_->setFocus();
    }
    // A press anywhere on this view (a grip of the box, a handle of the selection) would take the keyboard
    // focus from the field, and the keys typed after the drag would be lost: the field takes it instead.
    if (QWidget* proxy = typing ? textField_ : nullptr; focusProxy() != proxy) setFocusProxy(proxy);
}

void SelectorView::hideTextField() {
    if (emojiPicker_) emojiPicker_->hide();
    if (layers_) layers_->renderTextBeingTyped(std::nullopt);
    if (focusProxy()) setFocusProxy(nullptr);
    // Hidden with its window (the capture is over), the field is still shown within it: it goes all the same.
    if (!textField_ || textField_->isHidden()) return;
    const bool hadFocus = textField_->hasFocus();
    textField_->hide();
    textBox_->hide();
    if (hadFocus) setFocus();
}

bool SelectorView::eventFilter(QObject* watched, QEvent* event) {
    // Keys typed in the text field go to the editor first: modified shortcuts act on the editor, the rest
    // is typing. Escape is one step back, as everywhere on the overlay.
    if (watched == textField_ && event->type() == QEvent::KeyPress && canvas_) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            if (!OpenPopups::closeTopmost(this)) canvas_->escapeStep();
            return true;
        }
        if (const auto input = KeyInput::fromEvent(*key); input && canvas_->keyDown(*input)) return true;
        // Return commits the text here: the field would pass the key on to the view, where it copies.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            canvas_->editor().textFieldCommand(AnnotationEditor::TextFieldCommand::insertNewline);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SelectorView::invalidateCursors() { updateCursor(fromLocal(QPointF(mapFromGlobal(QCursor::pos())))); }

void SelectorView::updateCursor(Point point) {
    const auto areas = canvas_ ? canvas_->cursorRects() : std::nullopt;
    if (!areas) {
        setCursor(crosshair(dpr_));
        return;
    }
    // Only the areas inside this view count.
    std::vector<CursorArea> mine;
    for (const CursorArea& area : *areas)
        if (const Rect r = area.rect.intersection(screenFrame_); !r.isEmpty()) mine.push_back({r, area.cursor});
    setCursor(cursorAt(mine, point));
}

void SelectorView::repaintAround(const QRectF& area) {
    update(area.adjusted(-dirtyMargin, -dirtyMargin, dirtyMargin, dirtyMargin).toAlignedRect());
}

void SelectorView::renderSizeReadout(const QString& text, const Rect& rect, const Rect& limit, double unitsPerPoint) {
    const QFontMetricsF metrics(chipFont());
    const Size chip{(std::ceil(metrics.horizontalAdvance(text)) + 16) * unitsPerPoint,
                    (std::ceil(metrics.height()) + 8) * unitsPerPoint};
    if (sizeChip_) repaintAround(local(*sizeChip_));
    sizeText_ = text;
    sizeChip_ = OverlayGeometry::sizeChipFrame(rect, chip, limit);
    repaintAround(local(*sizeChip_));
}

QCursor SelectorView::crosshair(double devicePixelRatio) {
    const double dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
    QPixmap pixmap(QSize(std::lround(24 * dpr), std::lround(24 * dpr)));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(0, 12), QPointF(24, 12));
    painter.drawLine(QPointF(12, 0), QPointF(12, 24));
    painter.setPen(QPen(Qt::white, 1, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(0, 12), QPointF(24, 12));
    painter.drawLine(QPointF(12, 0), QPointF(12, 24));
    painter.end();
    return QCursor(pixmap, 12, 12);
}

QRectF SelectorView::local(const Rect& rect) const {
    const Rect r = rect.standardized();
    return toLocal_.mapRect(QRectF(r.minX(), r.minY(), r.width(), r.height()));
}

Size SelectorView::canvasSize(Size local) const {
    const double k = toLocal_.m11() > 0 ? toLocal_.m11() : 1;
    return Size{local.width / k, local.height / k};
}

Point SelectorView::fromLocal(QPointF local) const {
    const QPointF p = fromLocal_.map(local);
    return {p.x(), p.y()};
}

Point SelectorView::global(const QMouseEvent* event) const {
    // Qt rounds the position to whole points of the screen; the server's pixel is exact at any scale.
    if (const auto root = PointerPixels::shared().rootPixel(*event)) {
        const Point desktop = space_.rootToDesktop(*root);
        return {desktop.x / unit_, desktop.y / unit_};
    }
    return fromLocal(event->position());
}

namespace {

// Paints the snapshot under the veil over the whole of `painter`'s device in bands, on a few threads, when the
// device is an image whose pixels are the snapshot's one for one: the first paint of a screen is a pass over
// tens of megabytes, and one that has not been touched for minutes is slow to reach page by page. False,
// with nothing painted, when the device is anything else.
bool paintVeiledInBands(QPainter& painter, const QImage& snapshot, const QColor& veil) {
    QPaintDevice* device = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image) return false;
    auto* target = static_cast<QImage*>(device);
    const QTransform toDevice = painter.deviceTransform();
    if (target->size() != snapshot.size() || toDevice.type() > QTransform::TxScale || toDevice.dx() != 0 ||
        toDevice.dy() != 0 || target->isNull() || target->depth() != 32)
        return false;
    // The backing store's own pixels, not a detached copy of them.
    auto* bits = const_cast<uchar*>(target->constBits());
    const qsizetype bytesPerLine = target->bytesPerLine();
    const QImage::Format format = target->format();
    const int width = target->width();
    inParallel(target->height(), 256, [&](int from, int to) {
        QImage band(bits + bytesPerLine * from, width, to - from, bytesPerLine, format);
        QPainter p(&band);
        p.drawImage(QRectF(0, 0, width, to - from), snapshot, QRectF(0, from, width, to - from));
        p.fillRect(band.rect(), veil);
    });
    return true;
}

}  // namespace

void SelectorView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The snapshot's pixels map one to one onto the screen's, under the veil; the selection shows the
    // snapshot itself. Qt clips all of it to the part being repainted.
    const double scale = snapshot_.scale > 0 ? snapshot_.scale : 1;
    const QRectF whole(0, 0, snapshot_.image.width() / scale, snapshot_.image.height() / scale);
    const bool veiled = !(layers_ && layers_->paintsUnderVeil()) && !selection_ && event->region().contains(rect()) &&
                        paintVeiledInBands(painter, snapshot_.image, look_.veil);
    if (!veiled) painter.drawImage(whole, snapshot_.image, QRectF(snapshot_.image.rect()));
    if (layers_) {
        painter.save();
        painter.setTransform(toLocal_, true);
        layers_->paintUnderVeil(painter);
        painter.restore();
    }
    if (selection_) {
        // The veil with the selection cut out, so what lies under the selection stays bright.
        QPainterPath veil;
        veil.setFillRule(Qt::OddEvenFill);
        veil.addRect(whole);
        veil.addRect(local(*selection_));
        painter.fillPath(veil, look_.veil);
    } else if (!veiled) {
        painter.fillRect(whole, look_.veil);
    }
    if (layers_) {
        painter.save();
        painter.setTransform(toLocal_, true);
        layers_->paintShapes(painter);
        painter.restore();
    }
    if (selection_) {
        painter.setPen(QPen(look_.accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(local(*selection_));
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (armed_ && selection_) {
        painter.setPen(QPen(Qt::white, 1.5));
        painter.setBrush(look_.accent);
        for (const ResizeHandle handle : ResizeHandle::allCases())
            painter.drawEllipse(toLocal_.map(QPointF(handle.point(*selection_).x, handle.point(*selection_).y)), 5, 5);
    } else {
        const QRectF pill = local(hintFrame_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 153));
        painter.drawRoundedRect(pill, 8, 8);
        painter.setPen(Qt::white);
        painter.setFont(hintFont());
        painter.drawText(pill, Qt::AlignCenter, hintText_);
    }
    if (sizeChip_) {
        const QRectF chip = local(*sizeChip_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 178));
        painter.drawRoundedRect(chip, 4, 4);
        painter.setPen(Qt::white);
        painter.setFont(chipFont());
        painter.drawText(chip, Qt::AlignCenter, sizeText_);
    }
    if (layers_) {
        painter.setTransform(toLocal_);
        layers_->paintEditing(painter);
    }
    painter.end();
    if (!painted_) {
        painted_ = true;
        emit firstPaint();
    }
}

void SelectorView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !canvas_) return;
    dragging_ = true;
    canvas_->mouseDown(global(event));
}

void SelectorView::mouseMoveEvent(QMouseEvent* event) {
    const Point point = global(event);
    if (dragging_ && canvas_) canvas_->mouseDragged(point, KeyTable::flagsFromQt(event->modifiers()));
    else if (canvas_ && canvas_->armedRect()) canvas_->editor().lastMouseLocation = point;
    if (!dragging_) updateCursor(point);
}

void SelectorView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) return;
    dragging_ = false;
    if (canvas_) canvas_->mouseUp(global(event));
    updateCursor(global(event));
}

void SelectorView::keyPressEvent(QKeyEvent* event) {
    if (!canvas_) return QWidget::keyPressEvent(event);
    if (event->key() == Qt::Key_Escape) {
        // An open pop-up closes first; only then is Escape a step back.
        if (!OpenPopups::closeTopmost(this)) canvas_->escapeStep();
        return;
    }
    canvas_->flagsChanged(KeyTable::flagsFromQt(event->modifiers()));
    if (const auto key = KeyInput::fromEvent(*event); key && canvas_->keyDown(*key)) return;
    QWidget::keyPressEvent(event);
}

void SelectorView::keyReleaseEvent(QKeyEvent* event) {
    if (canvas_) canvas_->flagsChanged(KeyTable::flagsFromQt(event->modifiers()));
    QWidget::keyReleaseEvent(event);
}

void SelectorView::wheelEvent(QWheelEvent* event) {
    if (canvas_ && canvas_->scrollWheel(WheelInput::fromEvent(*event))) return;
    QWidget::wheelEvent(event);
}

}  // namespace pelvane
