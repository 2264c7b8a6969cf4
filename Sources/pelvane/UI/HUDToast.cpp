/*
 * Shows a two-line notice in a window of its own and takes it away after a time or a click. show()
 * measures the texts, lays the panel out in points with y up, converts that to Qt coordinates,
 * fades the window in and sets a timer for dismiss(). dismiss() fades the window out and a second
 * timer removes it. Callbacks hold weak pointers, as the toast or its window may be gone when they
 * run.
 */
#include "UI/HUDToast.h"

#include "Platform/ScreenSpace.h"
#include "Platform/WindowList.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetricsF>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

constexpr double cornerRadius = 12;
// Lets 18% of the background through: a light grey of 228 becomes 228 × 0.18 ≈ 41, the opaque
// colour below.
constexpr double backgroundAlpha = 0.82;
// What the translucent black looks like over a light desktop, for screens where nothing shows through.
const QColor opaqueBackground(41, 41, 41);
constexpr int titlePixelSize = 13;
// Qt pixel sizes are whole numbers: the 11.5-point body rounds half away from zero.
constexpr int bodyPixelSize = 12;

QFont titleFont() {
    QFont font = QApplication::font();
    font.setPixelSize(titlePixelSize);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont bodyFont() {
    QFont font = QApplication::font();
    font.setPixelSize(bodyPixelSize);
    font.setWeight(QFont::Normal);
    return font;
}

// Rounded up so that the later casts to int cut nothing off.
Size naturalSize(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    return {std::ceil(metrics.horizontalAdvance(text)), std::ceil(metrics.height())};
}

}  // namespace

// A 200×17 title and a 300×15 body give a panel of 336×51, with the body at y 9 to 24 and the
// title at 25 to 42. On a visible frame of 1440×900 at the origin it lands at x 552, y 825.
ToastLayout ToastLayout::make(Size title, Size body, const Rect& visibleFrame) {
    ToastLayout layout;
    layout.textWidth = std::min(std::max(title.width, body.width), maxTextWidth);
    const double width = layout.textWidth + 2 * sideMargin;
    const double height = title.height + lineGap + body.height + 2 * verticalMargin;
    layout.bodyFrame = Rect(sideMargin, verticalMargin, layout.textWidth, body.height);
    layout.titleFrame = Rect(sideMargin, layout.bodyFrame.maxY() + lineGap, layout.textWidth, title.height);
    const Rect visible = visibleFrame.standardized();
    layout.frame = Rect(visible.midX() - width / 2, visible.maxY() - height - topOffset, width, height);
    return layout;
}

// The panel and its content view in one: dark rounded background, two plain-text labels, a click handler.
class ToastWindow : public QWidget {
public:
    // Qt::Widget is zero and adds no flag; without a handler, clicks fall through to whatever lies
    // below.
    ToastWindow(bool clickable, std::function<void()> onClick)
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | (clickable ? Qt::Widget : Qt::WindowTransparentForInput)),
          onClick_(std::move(onClick)),
          opaque_(!WindowList().hasCompositingManager()) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
    }

    ToastClock::Handle fadeOut;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        // Without a compositor a translucent fill lands on black: paint the colour it stands for instead.
        painter.fillPath(path, opaque_ ? opaqueBackground : QColor::fromRgbF(0, 0, 0, backgroundAlpha));
    }

    void resizeEvent(QResizeEvent*) override {
        // Without a compositor the translucent corners would show black: cut them off.
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        // The mask is set with a compositor too, and it also keeps clicks on the cut corners from
        // reaching the window.
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

    // The handler is moved into a local first, so it stays alive while it runs even if the toast
    // is replaced meanwhile.
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        // Once per toast: the fade-out that follows must not call the handler again.
        if (auto handler = std::exchange(onClick_, nullptr)) handler();
    }

private:
    std::function<void()> onClick_;
    bool opaque_;
};

HUDToast::HUDToast(ToastClock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

HUDToast::~HUDToast() {
    // The window has no parent, so nothing else would delete it along with the toast.
    if (panel_) delete panel_.data();
}

HUDToast& HUDToast::shared() {
    // Never deleted, so no widget is destroyed during static cleanup, after the QApplication has
    // gone.
    static HUDToast* instance = new HUDToast();
    return *instance;
}

QWidget* HUDToast::panel() const { return panel_.data(); }

QScreen* HUDToast::screenUnderMouse() {
    const QPoint mouse = QCursor::pos();
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (QScreen* screen : screens)
        if (screen->geometry().contains(mouse)) return screen;
    if (QScreen* primary = QGuiApplication::primaryScreen()) return primary;
    return screens.isEmpty() ? nullptr : screens.first();
}

void HUDToast::orderOut(ToastWindow* window) {
    window->hide();
    // Deferred because a click handler may show another toast, which gets here from inside this
    // window's own mouse event.
    window->deleteLater();
}

void HUDToast::show(const QString& title, const QString& body, double duration, std::function<void()> onClick) {
    onClick_ = std::move(onClick);
    // The old timer's callback checks that some panel exists, not which one, so left running it
    // would dismiss the new toast early.
    dismissWork_.reset();
    if (panel_) {
        orderOut(panel_.data());
        // The old window lives on until the event loop deletes it, so the pointer doesn't clear
        // itself yet.
        panel_.clear();
    }

    const QFont tFont = titleFont(), bFont = bodyFont();
    const Size titleSize = naturalSize(tFont, title), bodySize = naturalSize(bFont, body);
    QScreen* screen = screenUnderMouse();
    const ScreenSpace space = ScreenSpace::current();
    const Rect visible = screen ? space.fromQt(QRectF(screen->availableGeometry())) : Rect(0, 0, 0, 0);
    const ToastLayout layout = ToastLayout::make(titleSize, bodySize, visible);

    QPointer<HUDToast> weak(this);
    // The handler is copied before the call, as it may call show() and replace onClick_; it may
    // also destroy the toast, hence the second check.
    auto* window = new ToastWindow(bool(onClick_), [weak] {
        if (!weak) return;
        if (auto handler = weak->onClick_) handler();
        if (weak) weak->dismiss();
    });

    const int textWidth = static_cast<int>(layout.textWidth);
    const double panelHeight = layout.frame.height();
    // In a panel 51 high, a title ending at y 42 goes to widget y 9, and a body ending at 24 goes
    // to 27.
    auto addLabel = [&](const QString& text, const QFont& font, const QColor& color, const Rect& frame) {
        auto* label = new QLabel(window);
        label->setTextFormat(Qt::PlainText);
        label->setFont(font);
        label->setText(QFontMetricsF(font).elidedText(text, Qt::ElideMiddle, textWidth));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
        // Panel frames have y up; widgets have y down.
        label->setGeometry(static_cast<int>(frame.minX()), static_cast<int>(panelHeight - frame.maxY()),
                           static_cast<int>(frame.width()), static_cast<int>(frame.height()));
        // Presses on the text must reach the window's own handler.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    };
    addLabel(title, tFont, Qt::white, layout.titleFrame);
    addLabel(body, bFont, QColor::fromRgbF(1, 1, 1, 0.75), layout.bodyFrame);

    const QRectF qtFrame = space.toQt(layout.frame);
    // Centring an odd width gives half points, so the position is rounded; the size is already
    // whole.
    window->setGeometry(QRect(static_cast<int>(std::lround(qtFrame.x())), static_cast<int>(std::lround(qtFrame.y())),
                              static_cast<int>(layout.frame.width()), static_cast<int>(layout.frame.height())));
    // Set before showing, or the panel would flash at full opacity.
    window->setWindowOpacity(0);
    window->show();
    window->raise();
    panel_ = window;

    auto* fadeIn = new QPropertyAnimation(window, "windowOpacity", window);
    fadeIn->setDuration(static_cast<int>(fadeInSeconds * 1000));
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(1.0);
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);

    dismissWork_ = clock_.after(duration, [weak] {
        if (weak && weak->panel_) weak->dismiss();
    });
}

void HUDToast::dismiss() {
    if (!panel_) return;
    ToastWindow* window = panel_.data();
    // A fade-in still running would fight the fade-out over the same property.
    for (auto* running : window->findChildren<QPropertyAnimation*>()) running->stop();
    auto* fade = new QPropertyAnimation(window, "windowOpacity", window);
    fade->setDuration(static_cast<int>(fadeOutSeconds * 1000));
    // With no start value, the fade begins at the current opacity, even half-way through the
    // fade-in.
    fade->setEndValue(0.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);

    QPointer<HUDToast> weak(this);
    QPointer<ToastWindow> fading(window);
    window->fadeOut = clock_.after(fadeOutSeconds, [weak, fading] {
        if (!fading) return;
        ToastWindow* done = fading.data();
        // By now panel_ may hold a newer toast, which must stay.
        if (weak && weak->panel_ == done) weak->panel_.clear();
        HUDToast::orderOut(done);
    });
}

}  // namespace pelvane
