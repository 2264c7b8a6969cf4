/*
 * Converts between Qt's y-down global coordinates and two y-up systems that start at the primary
 * screen's bottom-left: points, flipped on its logical height, and desktop pixels, flipped on its
 * scaled height. A space is a snapshot of the primary screen and keeps the old edge when the
 * screens change. The static lookups therefore take a new one per call and compare frames in the
 * system of their argument.
 */
#include "Platform/ScreenSpace.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace pelvane {

// The scale stays 1 unless current() sets it, so pixelBottom() of a space built directly uses the
// logical height.
ScreenSpace::ScreenSpace(QRectF primaryQtGeometry) : primary_(primaryQtGeometry) {}

ScreenSpace ScreenSpace::current() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    ScreenSpace space(primary ? QRectF(primary->geometry()) : QRectF());
    if (primary && primary->devicePixelRatio() > 0) space.primaryScale_ = primary->devicePixelRatio();
    return space;
}

namespace {

double scaleOf(const QScreen* screen) { return screen && screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1; }

QRectF pixelRect(const QScreen* screen) { return QRectF(ScreenSpace::pixelGeometry(screen)); }

}  // namespace

QRect ScreenSpace::pixelGeometry(const QScreen* screen) {
    if (!screen) return {};
    const QRect g = screen->geometry();
    const double s = scaleOf(screen);
    // Only the size is scaled: 1280x720 at (1920, 0) with scale 1.5 becomes 1920x1080, still at
    // (1920, 0).
    return QRect(g.topLeft(), QSize(int(std::lround(g.width() * s)), int(std::lround(g.height() * s))));
}

double ScreenSpace::pixelBottom() const { return primary_.y() + std::round(primary_.height() * primaryScale_); }

Rect ScreenSpace::desktopFrame(const QScreen* screen) const {
    if (!screen) return Rect();
    const QRectF g = pixelRect(screen);
    // A y-up origin is the lower left corner, so the screen's bottom edge is the one flipped.
    // Beside a 1920x1080 primary at 1x, a 1920x1080 pixel rectangle at (1920, 0) gets y 1080 -
    // 1080 = 0.
    return Rect(g.x() - primary_.x(), pixelBottom() - (g.y() + g.height()), g.width(), g.height());
}

QPointF ScreenSpace::desktopToLocal(const QScreen* screen, Point p) const {
    if (!screen) return {};
    const QRectF g = pixelRect(screen);
    const double s = scaleOf(screen);
    // The division comes last, once the offset is in pixels from the screen's corner. With that
    // primary and a 1.5x screen at (1920, 0), desktop (2070, 780) gives (150 / 1.5, 300 / 1.5) =
    // (100, 200).
    return {(p.x + primary_.x() - g.x()) / s, (pixelBottom() - p.y - g.y()) / s};
}

Point ScreenSpace::localToDesktop(const QScreen* screen, QPointF local) const {
    if (!screen) return {};
    const QRectF g = pixelRect(screen);
    const double s = scaleOf(screen);
    return {g.x() + local.x() * s - primary_.x(), pixelBottom() - (g.y() + local.y() * s)};
}

Point ScreenSpace::desktopPoint(QPointF qtGlobal) const {
    const QScreen* screen = QGuiApplication::screenAt(qtGlobal.toPoint());
    // Off every screen there is no scale to apply, so the position is taken as root pixels, as in
    // rootToDesktop().
    if (!screen) return {qtGlobal.x() - primary_.x(), pixelBottom() - qtGlobal.y()};
    return localToDesktop(screen, qtGlobal - QPointF(screen->geometry().topLeft()));
}

Point ScreenSpace::rootToDesktop(QPointF root) const { return {root.x() - primary_.x(), pixelBottom() - root.y()}; }

Point ScreenSpace::fromQt(QPointF p) const {
    return {p.x() - primary_.x(), primary_.y() + primary_.height() - p.y()};
}

QPointF ScreenSpace::toQt(Point p) const {
    return {p.x + primary_.x(), primary_.y() + primary_.height() - p.y};
}

Rect ScreenSpace::fromQt(const QRectF& r) const {
    return Rect(r.x() - primary_.x(), primary_.y() + primary_.height() - (r.y() + r.height()), r.width(), r.height());
}

QRectF ScreenSpace::toQt(const Rect& r) const {
    // The flip below takes origin plus height as the top edge, which holds only while the height
    // is not negative.
    const Rect s = r.standardized();
    return QRectF(s.origin.x + primary_.x(), primary_.y() + primary_.height() - (s.origin.y + s.size.height),
                  s.size.width, s.size.height);
}

DisplayInfo ScreenSpace::display(const QScreen* screen) const {
    DisplayInfo info;
    if (!screen) return info;
    info.name = screen->name();
    info.frame = fromQt(QRectF(screen->geometry()));
    info.scale = screen->devicePixelRatio();
    info.isPrimary = screen == QGuiApplication::primaryScreen();
    return info;
}

std::vector<DisplayInfo> ScreenSpace::displays() const {
    std::vector<DisplayInfo> out;
    for (const QScreen* screen : QGuiApplication::screens()) out.push_back(display(screen));
    return out;
}

QScreen* ScreenSpace::screenAt(Point p) {
    const ScreenSpace space = current();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (space.display(screen).frame.contains(p)) return screen;
    }
    return nullptr;
}

namespace {

// The screen holding the rectangle's centre, else the one it overlaps most, with frames from `frameOf`.
template <typename FrameOf>
QScreen* screenHolding(const Rect& r, FrameOf frameOf) {
    for (QScreen* screen : QGuiApplication::screens())
        if (frameOf(screen).contains(r.center())) return screen;
    QScreen* best = nullptr;
    double bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const Rect overlap = frameOf(screen).intersection(r);
        const double area = overlap.isNull() ? 0 : overlap.width() * overlap.height();
        // Strictly greater, so equal overlaps keep the earlier screen and a rectangle that
        // overlaps none gives nullptr.
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    return best;
}

}  // namespace

QScreen* ScreenSpace::screenFor(const Rect& r) {
    const ScreenSpace space = current();
    return screenHolding(r, [&](const QScreen* screen) { return space.display(screen).frame; });
}

QScreen* ScreenSpace::screenForDesktop(const Rect& r) {
    const ScreenSpace space = current();
    return screenHolding(r, [&](const QScreen* screen) { return space.desktopFrame(screen); });
}

}  // namespace pelvane
