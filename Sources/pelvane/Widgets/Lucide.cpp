/*
 * Turns an icon value into a drawn image. image() builds a key from icon, size and stroke and, on
 * a miss, wraps the icon's SVG elements in a document, renders it with Qt's SVG renderer and keeps
 * the result. That result is a black mask; tinted() colours it in a separate step, so one cached
 * mask serves every colour. Sizes are given in points, and the pixel count follows the densest
 * screen. The drawings are looked up by enum value, so table and enum must keep the same order.
 */
#include "Widgets/Lucide.h"

#include "Platform/NumberText.h"

#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <cmath>

namespace pelvane {

namespace {

// Drawn for this program on the 24-unit grid; only mosaic fills (its two cells).
constexpr std::array<const char*, 37> fragments = {
    // mousePointer
    R"(<path d="M5 3l14 7.5-6.5 1.8L9.5 19z"/>)",
    // pencil
    R"(<path d="M17 3l4 4L7.5 20.5 3 21l.5-4.5z"/><path d="M5.5 15.5l3 3"/>)",
    // highlighter
    R"(<path d="M14 4l6 6-8 8-6-6z"/><path d="M6 12l-3 6.5 2.5 2.5L12 18"/>)",
    // line
    R"(<path d="M5 19L19 5"/>)",
    // arrowUpRight
    R"(<path d="M7 17L17 7"/><path d="M8 7h9v9"/>)",
    // square
    R"(<rect x="3" y="3" width="18" height="18" rx="2"/>)",
    // circle
    R"(<circle cx="12" cy="12" r="9"/>)",
    // type
    R"(<path d="M4.5 7.5V4h15v3.5"/><path d="M12 4v16"/><path d="M8.5 20h7"/>)",
    // counter
    R"(<circle cx="12" cy="12" r="9"/><path d="M10 9l2.5-2v10M10 17h5"/>)",
    // mosaic
    R"(<rect x="3" y="3" width="18" height="18" rx="3"/><path d="M3 12h18M12 3v18"/>)"
    R"(<path d="M6 3h6v9H3V6a3 3 0 0 1 3-3z" fill="black" stroke="none"/>)"
    R"(<path d="M12 12h9v6a3 3 0 0 1-3 3h-6z" fill="black" stroke="none"/>)",
    // undo
    R"(<path d="M9 14L4 9l5-5"/><path d="M4 9h10.5a5.5 5.5 0 0 1 0 11H11"/>)",
    // redo
    R"(<path d="M15 14l5-5-5-5"/><path d="M20 9H9.5a5.5 5.5 0 0 0 0 11H13"/>)",
    // copy
    R"(<rect x="8" y="8" width="13" height="13" rx="2"/><path d="M16 8V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h3"/>)",
    // cloudUpload
    R"(<path d="M7 18a5 5 0 0 1-.5-10 6 6 0 0 1 11.5 2 4 4 0 0 1 0 8"/><path d="M12 13v8"/><path d="M9 16l3-3 3 3"/>)",
    // save
    R"(<path d="M5 3h11l5 5v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z"/><path d="M7 21v-7h10v7"/><path d="M7 3v4h7"/>)",
    // x
    R"(<path d="M6 6l12 12"/><path d="M18 6L6 18"/>)",
    // chevronDown
    R"(<path d="M6 9l6 6 6-6"/>)",
    // smile
    R"(<circle cx="12" cy="12" r="10"/><path d="M8 14.5a5 5 0 0 0 8 0"/><path d="M9 9h.01"/><path d="M15 9h.01"/>)",
    // minus
    R"(<path d="M5 12h14"/>)",
    // plus
    R"(<path d="M5 12h14"/><path d="M12 5v14"/>)",
    // scan
    R"(<path d="M3 7.5V5a2 2 0 0 1 2-2h2.5"/><path d="M16.5 3H19a2 2 0 0 1 2 2v2.5"/>)"
    R"(<path d="M21 16.5V19a2 2 0 0 1-2 2h-2.5"/><path d="M7.5 21H5a2 2 0 0 1-2-2v-2.5"/>)",
    // scanText
    R"(<path d="M3 7.5V5a2 2 0 0 1 2-2h2.5"/><path d="M16.5 3H19a2 2 0 0 1 2 2v2.5"/>)"
    R"(<path d="M21 16.5V19a2 2 0 0 1-2 2h-2.5"/><path d="M7.5 21H5a2 2 0 0 1-2-2v-2.5"/>)"
    R"(<path d="M7.5 8h7"/><path d="M7.5 12h9"/><path d="M7.5 16h5"/>)",
    // appWindow
    R"(<rect x="2" y="4" width="20" height="16" rx="2"/><path d="M2 9h20"/><path d="M5.5 6.5h.01"/><path d="M8.5 6.5h.01"/>)",
    // messageWarning
    R"(<path d="M12 3a9 9 0 1 1-4.5 16.8L3 21l1.2-4.5A9 9 0 0 1 12 3z"/><path d="M12 7.5v5"/><path d="M12 16h.01"/>)",
    // history
    R"(<path d="M4 12a8 8 0 1 0 2.4-5.7L4 8.5"/><path d="M4 4v4.5h4.5"/><path d="M12 8v4l3 2"/>)",
    // film
    R"(<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M7 3v18M17 3v18"/><path d="M3 7h4"/><path d="M3 12h4"/>)"
    R"(<path d="M3 17h4"/><path d="M17 7h4"/><path d="M17 12h4"/><path d="M17 17h4"/>)",
    // video
    R"(<path d="M16 10l6-3.5v11L16 14"/><rect x="2" y="6" width="14" height="12" rx="2"/>)",
    // stopSquare
    R"(<circle cx="12" cy="12" r="10"/><rect x="9" y="9" width="6" height="6" rx="1"/>)",
    // monitor
    R"(<rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8"/><path d="M12 17v4"/>)",
    // timer
    R"(<path d="M10 2h4"/><path d="M12 14l3-3"/><circle cx="12" cy="14" r="8"/>)",
    // squarePen
    R"(<path d="M12 3H5a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2v-7"/>)"
    R"(<path d="M18.5 2.5a2.1 2.1 0 0 1 3 3L12 15l-4 1 1-4z"/>)",
    // folderOpen
    R"(<path d="M3 19V5a1 1 0 0 1 1-1h5l2 2h7a1 1 0 0 1 1 1v3M3 19l3-8h16l-3 8z"/>)",
    // settings
    R"(<path d="M9.9 2.7L14.1 2.7L14.5 5.4L14.9 5.6L17.1 4L20 6.9L18.4 9.1L18.6 9.5L21.3 9.9L21.3 14.1L18.6 14.5)"
    R"(L18.4 14.9L20 17.1L17.1 20L14.9 18.4L14.5 18.6L14.1 21.3L9.9 21.3L9.5 18.6L9.1 18.4L6.9 20L4 17.1L5.6 14.9)"
    R"(L5.4 14.5L2.7 14.1L2.7 9.9L5.4 9.5L5.6 9.1L4 6.9L6.9 4L9.1 5.6L9.5 5.4z"/><circle cx="12" cy="12" r="3"/>)",
    // refresh
    R"(<path d="M20 11a8 8 0 0 0-14.3-4.3L4 9"/><path d="M4 4v5h5"/>)"
    R"(<path d="M4 13a8 8 0 0 0 14.3 4.3L20 15"/><path d="M20 20v-5h-5"/>)",
    // power
    R"(<path d="M12 3v9"/><path d="M6.3 6.3a8 8 0 1 0 11.4 0"/>)",
    // play
    R"(<path d="M6 3.5l13.5 8.5L6 20.5z"/>)",
    // pause
    R"(<rect x="5.5" y="4" width="4.5" height="16" rx="1"/><rect x="14" y="4" width="4.5" height="16" rx="1"/>)",
};

// Catches an icon added to the enum without a drawing here. It compares lengths, not order: two
// swapped entries still build and show each other's picture.
static_assert(fragments.size() == allCases<Lucide>().size());

// Pixels per point of the densest screen, so one image is sharp everywhere.
double renderScale() {
    // Starting at 1 gives a usable scale even when the list of screens is empty.
    double scale = 1;
    for (const QScreen* screen : QGuiApplication::screens()) scale = std::max(scale, screen->devicePixelRatio());
    return scale;
}

// The side is rounded up to whole pixels: 16 points at scale 1.5 give 24, 15 points give 22.5 and
// so 23. A negative, zero or non-finite size ends as side 0, which makes a null image that callers
// must expect.
QImage blankImage(double size, double scale) {
    // Sizes come from callers unchecked: bound what one icon may allocate.
    const double side = std::isfinite(size) ? std::clamp(std::ceil(size * scale), 0.0, 4096.0) : 0.0;
    QImage image(static_cast<int>(side), static_cast<int>(side), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so it has to be cleared before anything is blended
    // onto it.
    image.fill(Qt::transparent);
    // From here on a painter on this image works in points: 24 pixels at ratio 1.5 are 16 units
    // wide.
    image.setDevicePixelRatio(scale);
    return image;
}

}  // namespace

QString lucideFragment(Lucide icon) { return QString::fromUtf8(fragments[static_cast<size_t>(icon)]); }

QString lucideCacheKey(Lucide icon, double size, double stroke) {
    // For example play at 16 and 2.25 gives "play-16.0-2.25".
    return rawValue(icon) + '-' + shortestDecimal(size) + '-' + shortestDecimal(stroke);
}

// The stroke scales with the icon, as it is measured in the 24-unit box: 2.25 at size 16 comes out
// 2.25 * 16 / 24 = 1.5 points wide.
QString lucideDocument(Lucide icon, double size, double stroke) {
    const QString side = shortestDecimal(size);
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" width="%1" height="%1" viewBox="0 0 24 24" )"
                          R"(fill="none" stroke="black" stroke-width="%2" stroke-linecap="round" )"
                          R"(stroke-linejoin="round">%3</svg>)")
        .arg(side, shortestDecimal(stroke), lucideFragment(icon));
}

QImage decodeLucideDocument(const QByteArray& svg, double size) {
    const double scale = renderScale();
    QImage image = blankImage(size, scale);
    QSvgRenderer renderer;
    // A null image cannot be painted on, and an SVG that fails to load leaves the image blank, so
    // both return before a painter exists.
    if (image.isNull() || !renderer.load(svg) || !renderer.isValid()) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The target is the image's real extent in points, not `size`: with 23 pixels at scale 1.5 it
    // is 15.33, so the drawing fills the rounded-up side too.
    renderer.render(&painter, QRectF(0, 0, image.width() / scale, image.height() / scale));
    return image;
}

QImage image(Lucide icon, double size, double stroke) {
    // Entries stay until the program ends, one for each distinct key, blank results included.
    // Nothing locks the hash, so calls must not overlap across threads.
    static QHash<QString, QImage> cache;
    const QString key = lucideCacheKey(icon, size, stroke);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd()) return *found;
    QImage made = decodeLucideDocument(lucideDocument(icon, size, stroke).toUtf8(), size);
    // QImage shares its pixels between copies, so this caller and later ones get the same data and
    // cacheKey; writing to a returned copy detaches it and leaves the cached one as it was.
    cache.insert(key, made);
    return made;
}

QImage tinted(const QImage& mask, const QColor& color) {
    QImage out = mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    // SourceIn replaces the colour and multiplies the alphas: a mask pixel of alpha 128 stays at
    // 128 under an opaque colour and drops to about 64 under a half-transparent one.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The rectangle is in points but uses the pixel counts, so at ratio 2 it reaches past the
    // image and is clipped; it still covers every pixel.
    painter.fillRect(QRectF(0, 0, out.width(), out.height()), color);
    return out;
}

}  // namespace pelvane
