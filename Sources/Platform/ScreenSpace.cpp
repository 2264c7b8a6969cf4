#include "Platform/ScreenSpace.h"

#include <QGuiApplication>
#include <QScreen>

namespace pelvane {

ScreenSpace::ScreenSpace(QRectF primaryQtGeometry) : primary_(primaryQtGeometry) {}

ScreenSpace ScreenSpace::current() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return ScreenSpace(primary ? QRectF(primary->geometry()) : QRectF());
}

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

QScreen* ScreenSpace::screenFor(const Rect& r) {
    if (QScreen* screen = screenAt(r.center())) return screen;
    const ScreenSpace space = current();
    QScreen* best = nullptr;
    double bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const Rect overlap = space.display(screen).frame.intersection(r);
        const double area = overlap.isNull() ? 0 : overlap.width() * overlap.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    return best;
}

}  // namespace pelvane
