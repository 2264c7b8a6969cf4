/*
 * Lets the user drag out a rectangle on the one screen that holds the pointer when the pick
 * starts. pick() opens a PickerView there; the view keeps the two ends of the drag in global
 * points, paints them and, on release, hands an accepted rectangle to finish(). Escape arrives as
 * an application signal and leads to the same finish(), which closes the view before it calls the
 * completion. The static functions hold the geometry and use no picker state, so the view's
 * painting and its final result follow the same rules.
 */
#include "Capture/Recording/LiveAreaPicker.h"

#include "Capture/Image/WindowPicker.h"
#include "Capture/Recording/RecordingChrome.h"
#include "Models/AppEvents.h"
#include "Platform/PointerPixels.h"
#include "Platform/ScreenSpace.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

// Used both to measure and to draw the pill's text; the two must agree or the text would not fit
// its pill.
QFont pillFont() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

Size textSize(const QString& text) {
    const QFontMetricsF metrics(pillFont());
    return Size{metrics.horizontalAdvance(text), metrics.height()};
}

}  // namespace

// The picker's window over one screen. Its logic is in global points (y up); Qt's coordinates only paint.
class PickerView : public QWidget {
public:
    PickerView(QScreen* screen, QString hint, QImage backdrop, std::function<void(std::optional<Rect>)> onDone)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
          screen_(screen),
          hint_(std::move(hint)),
          backdrop_(std::move(backdrop)),
          onDone_(std::move(onDone)) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
        if (backdrop_.isNull()) setAttribute(Qt::WA_TranslucentBackground);
        else setAttribute(Qt::WA_OpaquePaintEvent);
        // The view never takes keyboard focus, so it has no key handler and relies on the
        // overlayEscape signal for cancelling.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::CrossCursor);
        setWindowTitle(QStringLiteral("Area picker"));
        setGeometry(screen->geometry());
        // The watch of the server's pointer events starts before this view takes any.
        PointerPixels::shared();
    }

    // Set together on a press and cleared together after a drag that was too small; both empty
    // means no drag is going on.
    std::optional<Point> start, current;

    // What the border and the size text show: the area a release here would hand over.
    std::optional<Rect> area() const {
        if (!start || !current) return std::nullopt;
        // A drag still below the minimum size is shown as it is, unrounded, so the user sees it
        // grow; from the minimum on, the border shows the rounded area.
        if (const auto chosen = LiveAreaPicker::selection(*start, *current)) return chosen;
        return Rect(std::min(start->x, current->x), std::min(start->y, current->y), std::abs(current->x - start->x),
                    std::abs(current->y - start->y));
    }

protected:
    // The pointer in global points, held inside this screen: a drag that runs on onto another monitor stops
    // the selection at the edge, since the recording reads one monitor only. Qt rounds the pointer to whole
    // points, an odd pixel of a screen at 2x one way or the other; the server's pixel gives the point that
    // holds it.
    Point global(const QMouseEvent* event) const {
        const ScreenSpace space = ScreenSpace::current();
        QPointF qt = QPointF(geometry().topLeft()) + event->position();
        // Falls back to Qt's own position when the server's pixel is not known for this event or
        // the screen is gone.
        if (const auto root = PointerPixels::shared().rootPixel(*event); root && screen_) {
            const QPointF local = space.desktopToLocal(screen_, space.rootToDesktop(*root));
            // Flooring picks the whole point that contains the pixel: a local position of 150.5
            // becomes 150, never 151.
            qt = QPointF(screen_->geometry().topLeft()) + QPointF(std::floor(local.x()), std::floor(local.y()));
        }
        return LiveAreaPicker::inside(space.fromQt(qt), space.display(screen_).frame);
    }
    QRectF local(const Rect& r) const { return ScreenSpace::current().toQt(r).translated(-QPointF(geometry().topLeft())); }

    void mousePressEvent(QMouseEvent* event) override {
        start = current = global(event);
        update();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // A move or release that did not begin with a press in this view has no start point and is
        // ignored.
        if (!start) return;
        current = global(event);
        update();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (!start) return;
        current = global(event);
        if (const auto chosen = LiveAreaPicker::selection(*start, *current)) {
            // The call ends the pick and closes this view, so the handler returns without touching
            // its state again.
            onDone_(chosen);
            return;
        }
        // Too small a drag counts as a slip: the view stays open, shows the hint again and waits
        // for another drag.
        start.reset();
        current.reset();
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // On a see-through view, Source mode writes the dim colour in place of what was there
        // instead of blending onto it. Over a backdrop the default mode stays, since the dimming
        // has to blend with the picture.
        if (!backdrop_.isNull()) painter.drawImage(rect(), backdrop_);
        else painter.setCompositionMode(QPainter::CompositionMode_Source);
        QPainterPath dim;
        dim.addRect(QRectF(rect()));
        const std::optional<Rect> selection = area();
        if (selection) {
            // The second rectangle with the odd-even rule cuts the selection out of the dimmed
            // area.
            dim.addRect(local(*selection));
            dim.setFillRule(Qt::OddEvenFill);
        }
        painter.fillPath(dim, QColor(0, 0, 0, int(std::lround(0.25 * 255))));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        const Rect frame = ScreenSpace::current().display(screen_).frame;
        QString text;
        Rect pill;
        if (selection) {
            painter.setPen(QPen(QColor(255, 59, 48), 2));
            painter.setBrush(Qt::NoBrush);
            // Moved out by half the 2-wide pen, the red border lies around the selection and not
            // on it.
            painter.drawRect(local(*selection).adjusted(-1, -1, 1, 1));
            text = LiveAreaPicker::sizeText(*selection);
            // The pill functions work relative to the screen's lower left corner, so the origin is
            // taken off here and added back to the pill below. Without this, their 8-point margin
            // would be measured from the global origin on a second monitor.
            const Rect inScreen(selection->minX() - frame.minX(), selection->minY() - frame.minY(), selection->width(),
                                selection->height());
            pill = LiveAreaPicker::sizePill(inScreen, textSize(text));
        } else {
            text = hint_ + QStringLiteral("   \u00b7   Esc to cancel");
            pill = LiveAreaPicker::hintPill(frame.size, textSize(text));
        }
        const QRectF box = local(Rect(pill.minX() + frame.minX(), pill.minY() + frame.minY(), pill.width(), pill.height()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, int(std::lround(0.65 * 255))));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.setPen(Qt::white);
        painter.setFont(pillFont());
        // These insets are half of the 24 and 12 that sizePill() and hintPill() add to the text's
        // size.
        painter.drawText(box.adjusted(12, 6, -12, -6), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }

private:
    QPointer<QScreen> screen_;
    QString hint_;
    QImage backdrop_;
    std::function<void(std::optional<Rect>)> onDone_;
};

LiveAreaPicker::LiveAreaPicker() = default;

// The view's callbacks hold a pointer to this object, so the view must not outlive it; it is
// deleted at once, not closed.
LiveAreaPicker::~LiveAreaPicker() {
    QObject::disconnect(escape_);
    if (window_) delete window_.data();
}

QWidget* LiveAreaPicker::window() const { return window_.data(); }

std::optional<Rect> LiveAreaPicker::dragged() const {
    return window_ ? static_cast<const PickerView*>(window_.data())->area() : std::nullopt;
}

// The drag may run in any direction: from (300, 200) to (100, 260) gives origin (100, 200) and
// size 200 × 60. Both sides must be at least 16 points before rounding, and the negated test also
// turns down NaN.
std::optional<Rect> LiveAreaPicker::selection(Point start, Point current) {
    const double width = std::abs(current.x - start.x), height = std::abs(current.y - start.y);
    if (!(width >= 16 && height >= 16)) return std::nullopt;
    return Rect(std::min(start.x, current.x), std::min(start.y, current.y), width, height).integral();
}

// std::clamp is undefined when its upper bound is below the lower one; the inner max keeps the
// bounds in order for a frame of negative size.
Point LiveAreaPicker::inside(Point p, const Rect& frame) {
    return Point{std::clamp(p.x, frame.minX(), std::max(frame.minX(), frame.maxX())),
                 std::clamp(p.y, frame.minY(), std::max(frame.minY(), frame.maxY()))};
}

// Fractions are cut off, not rounded, so a width of 199.9 reads 199.
QString LiveAreaPicker::sizeText(const Rect& selection) {
    return QStringLiteral("%1 \u00d7 %2").arg(qint64(std::trunc(selection.width()))).arg(qint64(std::trunc(selection.height())));
}

// Right-aligned with the selection, with its lower edge 30 points below the selection's. With y
// up, a selection starting at 20 would put the pill at -10, so it is raised to 8 and overlaps the
// selection instead of leaving the screen.
Rect LiveAreaPicker::sizePill(const Rect& selection, Size text) {
    const double width = text.width + 24, height = text.height + 12;
    return Rect(selection.maxX() - width, std::max(selection.minY() - 30, 8.0), width, height);
}

// Centred near the top, as y runs up: on a 1440 × 900 screen, text 276 wide gives a pill 300 wide
// at x 570 with its lower edge at 820.
Rect LiveAreaPicker::hintPill(const Size& screen, Size text) {
    const double width = text.width + 24, height = text.height + 12;
    return Rect(screen.width / 2 - width / 2, std::max(screen.height - 80, 8.0), width, height);
}

// Uses the primary screen when the pointer is on none. With no screen at all the completion runs
// before this returns, and no view opens.
void LiveAreaPicker::pick(const QString& hint, Completion completion) {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) {
        if (completion) completion(std::nullopt, nullptr);
        return;
    }
    completion_ = std::move(completion);
    // Taken before the view exists, so the picture can't contain the view itself.
    const QImage backdrop = RecordingChrome::translucent() ? QImage() : WindowPicker::backdrop(screen);
    // A guarded pointer, because the screen may be unplugged during the drag; it then reads as
    // null and finish() reports no selection.
    QPointer<QScreen> on(screen);
    window_ = new PickerView(screen, hint, backdrop, [this, on](std::optional<Rect> rect) { finish(rect, on); });
    // The view is the context object, so the connection also ends if the view is destroyed some
    // other way.
    escape_ = QObject::connect(&AppEvents::shared(), &AppEvents::overlayEscape, window_.data(),
                               [this] { finish(std::nullopt, nullptr); });
    window_->show();
    window_->raise();
    emit AppEvents::shared().overlayDidPresent();
}

// The view is closed and forgotten before the completion runs, so the completion finds no pick in
// progress and may start another. Calling it again with nothing open has no effect.
void LiveAreaPicker::finish(std::optional<Rect> rect, QScreen* screen) {
    QObject::disconnect(escape_);
    if (window_) {
        window_->close();
        window_ = nullptr;
        emit AppEvents::shared().overlayDidDismiss();
    }
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (!completion) return;
    // The completion gets both a rectangle and its screen or neither, so its caller need not
    // handle one without the other.
    if (rect && screen) completion(rect, screen);
    else completion(std::nullopt, nullptr);
}

}  // namespace pelvane
