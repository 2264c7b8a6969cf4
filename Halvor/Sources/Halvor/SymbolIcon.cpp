/*
 * Turns symbol names into tinted images and draws the application icon, all from SVG text held in
 * the code. For a symbol, image() looks the name up in the table, wraps the fragment into a full
 * document, renders it in black on a transparent image and then replaces the black with the wanted
 * colour. A name that is not in the table is looked for in the desktop's icon theme and tinted the
 * same way. The application icon takes a separate path: it has its own document with fixed colours
 * and is never tinted.
 */
#include "Halvor/SymbolIcon.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace halvor::SymbolIcon {

namespace {

// Maps each name to the inner elements of an SVG, drawn on a grid of 24 by 24 units and without
// the enclosing svg element, which wrap() adds. The table is built on first use and kept, and its
// values point to string literals, so they stay valid for the whole run. A new fragment must not
// contain a closing parenthesis directly followed by a double quote, as that would end the raw
// string.
const QHash<QString, const char*>& drawings() {
    static const QHash<QString, const char*> table = {
        {"gearshape.fill",
         R"(<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/><circle cx="12" cy="12" r="6.5"/>)"},
        {"camera.viewfinder",
         R"(<path d="M3 8V5a2 2 0 0 1 2-2h3M16 3h3a2 2 0 0 1 2 2v3M21 16v3a2 2 0 0 1-2 2h-3M8 21H5a2 2 0 0 1-2-2v-3"/><rect x="7" y="9" width="10" height="7" rx="1.5"/><circle cx="12" cy="12.5" r="1.8"/>)"},
        {"record.circle", R"(<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="4" fill="black"/>)"},
        {"clock.arrow.circlepath",
         R"(<path d="M3.5 12a8.5 8.5 0 1 0 2.5-6"/><path d="M6 2.5V6h3.5"/><path d="M12 7.5V12l3 2"/>)"},
        {"paintpalette.fill",
         R"(<path d="M12 3a9 9 0 0 0 0 18c1.5 0 2-1 2-2s-1-1.5-1-2.5 1-1.5 2-1.5h2.5A3.5 3.5 0 0 0 21 11.5 9 8.5 0 0 0 12 3z"/><circle cx="7.5" cy="11" r="1" fill="black"/><circle cx="10" cy="7" r="1" fill="black"/><circle cx="15" cy="7.5" r="1" fill="black"/>)"},
        {"keyboard.fill",
         R"(<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6.5 10h.01M10 10h.01M14 10h.01M17.5 10h.01M7.5 14h9"/>)"},
        {"icloud.and.arrow.up.fill",
         R"(<path d="M7 18.5a4.5 4.5 0 0 1-.5-9 6 6 0 0 1 11.5 1.5 3.8 3.8 0 0 1 0 7.5"/><path d="M12 12v8"/><path d="M9 15l3-3 3 3"/>)"},
        {"arrow.down.circle.fill", R"(<circle cx="12" cy="12" r="9"/><path d="M12 7.5v9"/><path d="M8 12.5l4 4 4-4"/>)"},
        {"info.circle.fill", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5"/><path d="M12 7.5h.01"/>)"},
        {"checkmark", R"(<path d="M4.5 12.5l5 5 10-11"/>)"},
        {"chevron.down", R"(<path d="M6 9l6 6 6-6"/>)"},
        {"power", R"(<path d="M12 3v8"/><path d="M7 6.5a7.5 7.5 0 1 0 10 0"/>)"},
        {"folder.fill", R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>)"},
        {"photo.fill",
         R"(<rect x="3" y="4.5" width="18" height="15" rx="2"/><circle cx="8.5" cy="9.5" r="1.5"/><path d="M4 17.5l5-5 4 4 2.5-2.5 4.5 4.5"/>)"},
        {"camera.shutter.button.fill",
         R"(<path d="M4 8.5a2 2 0 0 1 2-2h2l1.5-2h5l1.5 2h2a2 2 0 0 1 2 2V18a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z"/><circle cx="12" cy="13" r="3.5"/>)"},
        {"bell.fill", R"(<path d="M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>)"},
        {"pencil.and.outline", R"(<path d="M15 4.5l4.5 4.5L9 19.5H4.5V15z"/><path d="M12.5 7l4.5 4.5"/><path d="M13 20h7"/>)"},
        {"timer", R"(<circle cx="12" cy="13" r="8"/><path d="M12 13V8.5"/><path d="M9.5 2.5h5"/>)"},
        {"speedometer", R"(<path d="M3.5 17a8.5 8.5 0 1 1 17 0"/><path d="M12 17l4.5-5.5"/><path d="M7 13h.01M12 9h.01"/>)"},
        {"square.resize",
         R"(<rect x="3.5" y="3.5" width="17" height="17" rx="2.5"/><path d="M8.5 15.5l7-7"/><path d="M11.5 8.5h4v4M8.5 11.5v4h4"/>)"},
        {"cursorarrow", R"(<path d="M6.5 3.5v15l4-3.8 2.8 6 2.6-1.2-2.8-5.9h5.4z"/>)"},
        {"cursorarrow.click",
         R"(<path d="M9.5 8.5v12l3.2-3 2.2 4.5 2.2-1-2.2-4.5h4.4z"/><path d="M4.5 4.5l1.8 1.8M2.5 10h2.5M10 2v2.5M15 4l-1.8 1.8"/>)"},
        {"hourglass", R"(<path d="M6 3h12M6 21h12"/><path d="M7.5 3v2.5L12 12l-4.5 6.5V21M16.5 3v2.5L12 12l4.5 6.5V21"/>)"},
        {"film",
         R"(<rect x="3.5" y="3.5" width="17" height="17" rx="2"/><path d="M8 3.5v17M16 3.5v17M3.5 8.5H8M3.5 15.5H8M16 8.5h4.5M16 15.5h4.5M8 12h8"/>)"},
        {"speaker.wave.2.fill",
         R"(<path d="M3.5 9.5h3.5L11.5 5.5v13L7 14.5H3.5z"/><path d="M15 9a4.2 4.2 0 0 1 0 6"/><path d="M17.8 6.3a8 8 0 0 1 0 11.4"/>)"},
        {"mic.fill", R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0"/><path d="M12 17.5V21"/>)"},
        {"number", R"(<path d="M10 3.5L8 20.5M16 3.5l-2 17M4.5 8.5h16M3.5 15.5h16"/>)"},
        {"archivebox.fill",
         R"(<rect x="3" y="4" width="18" height="5" rx="1.5"/><path d="M4.5 9v9.5A1.5 1.5 0 0 0 6 20h12a1.5 1.5 0 0 0 1.5-1.5V9"/><path d="M10 13h4"/>)"},
        {"server.rack",
         R"(<rect x="3.5" y="4" width="17" height="7" rx="1.5"/><rect x="3.5" y="13" width="17" height="7" rx="1.5"/><path d="M7 7.5h.01M7 16.5h.01"/>)"},
        {"globe", R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c-3.2 3.4-3.2 14.6 0 18M12 3c3.2 3.4 3.2 14.6 0 18"/>)"},
        {"person.badge.key.fill",
         R"(<circle cx="9" cy="7.5" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 10.5-5.1"/><circle cx="17.5" cy="13.5" r="2.5"/><path d="M17.5 16v5M17.5 18.5h2"/>)"},
        {"key.fill", R"(<circle cx="7.5" cy="15.5" r="4"/><path d="M10.4 12.6L20 3M16 7l3 3M13.5 9.5l2 2"/>)"},
        {"link",
         R"(<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>)"},
        {"menubar.rectangle",
         R"(<rect x="3" y="4.5" width="18" height="15" rx="2"/><path d="M3 9h18"/><path d="M6 6.8h3"/>)"},
        {"eye.slash",
         R"(<path d="M3 12s3.5-6 9-6 9 6 9 6-3.5 6-9 6-9-6-9-6z"/><circle cx="12" cy="12" r="2.5"/><path d="M4 3.5l16 17"/>)"},
        {"photo.on.rectangle",
         R"(<rect x="6.5" y="3.5" width="14.5" height="12" rx="2"/><path d="M3 8v10.5a2 2 0 0 0 2 2h12.5"/><path d="M7.5 13.5l3.5-3.5 3 3 2-2 3.5 3.5"/>)"},
        {"square.dashed", R"(<rect x="4" y="4" width="16" height="16" rx="2.5" stroke-dasharray="3 3"/>)"},
        {"square.on.square", R"(<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 5.5V5a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 5v9A1.5 1.5 0 0 0 5 15.5h.5"/>)"},
        {"doc.on.doc.fill",
         R"(<path d="M9 7.5h7.5l3 3v9a1.5 1.5 0 0 1-1.5 1.5H9a1.5 1.5 0 0 1-1.5-1.5V9A1.5 1.5 0 0 1 9 7.5z"/><path d="M15.5 4.5v-1H6A1.5 1.5 0 0 0 4.5 5v11.5h1"/>)"},
        {"sidebar.right", R"(<rect x="3" y="4.5" width="18" height="15" rx="2"/><path d="M15 4.5v15"/><path d="M17.5 8.5h1M17.5 11.5h1"/>)"},
        {"calendar", R"(<rect x="3.5" y="5" width="17" height="15" rx="2"/><path d="M3.5 10h17"/><path d="M8 3v4M16 3v4"/>)"},
        {"viewfinder",
         R"(<path d="M3.5 8V5.5a2 2 0 0 1 2-2H8M16 3.5h2.5a2 2 0 0 1 2 2V8M20.5 16v2.5a2 2 0 0 1-2 2H16M8 20.5H5.5a2 2 0 0 1-2-2V16"/><path d="M12 9.5v5M9.5 12h5"/>)"},
        {"macwindow", R"(<rect x="3" y="4.5" width="18" height="15" rx="2"/><path d="M3 9h18"/><path d="M6 6.8h.01M8.5 6.8h.01"/>)"},
        {"rectangle.split.3x1", R"(<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M8.8 6v12M15.2 6v12"/>)"},
        {"text.viewfinder",
         R"(<path d="M3.5 8V5.5a2 2 0 0 1 2-2H8M16 3.5h2.5a2 2 0 0 1 2 2V8M20.5 16v2.5a2 2 0 0 1-2 2H16M8 20.5H5.5a2 2 0 0 1-2-2V16"/><path d="M8 9h8M8 12h8M8 15h5"/>)"},
        {"display", R"(<rect x="3" y="4" width="18" height="12.5" rx="2"/><path d="M12 16.5V20M8 20h8"/>)"},
        {"pencil.tip", R"(<path d="M12 2.5l5 11.5H7z"/><path d="M7 14l5 7.5 5-7.5"/><path d="M10.5 6h3"/>)"},
        {"lineweight", R"(<path d="M4 6h16" stroke-width="1.2"/><path d="M4 11.5h16" stroke-width="2.4"/><path d="M4 17.5h16" stroke-width="4"/>)"},
        {"rectangle.dashed", R"(<rect x="3" y="5.5" width="18" height="13" rx="2" stroke-dasharray="3 3"/>)"},
        {"circle.lefthalf.filled", R"(<circle cx="12" cy="12" r="8.5"/><path d="M12 3.5a8.5 8.5 0 0 0 0 17z" fill="black"/>)"},
        {"paintbrush.fill",
         R"(<path d="M20 3.5L11 13l-1.5-1.5L19 2.5z" fill="black"/><path d="M9 13.5c-2.5 0-4 1.5-4 3.5s-1 2.5-2 3c3.5 1 7.5.5 7.5-3.5z" fill="black"/>)"},
        {"textformat", R"(<path d="M3 18l4.5-12L12 18M4.7 13.5h5.6"/><path d="M15 10.5h5.5v7.5M20.5 14.5h-3.2a2 2 0 0 0 0 4h3.2"/>)"},
        {"eye.fill", R"(<path d="M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3" fill="black"/>)"},
        {"trash.fill",
         R"(<path d="M4 6.5h16"/><path d="M9.5 6.5V4.5h5v2"/><path d="M6 6.5l1 13a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5l1-13"/><path d="M10 10.5v6M14 10.5v6"/>)"},
        {"xmark", R"(<path d="M6 6l12 12M18 6L6 18"/>)"},
        {"pencil", R"(<path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L8 18l-4 1 1-4z"/><path d="M14.5 5.5l3 3"/>)"},
        {"scissors",
         R"(<circle cx="6" cy="6" r="2.8"/><circle cx="6" cy="18" r="2.8"/><path d="M8.2 7.8L20 18M8.2 16.2L20 6"/>)"},
        {"photo.stack",
         R"(<rect x="3" y="7" width="14" height="13" rx="2"/><path d="M7 3.5h11.5a2 2 0 0 1 2 2V16"/><path d="M3 17l4-4 3 3 2-2 5 5"/>)"},
        {"icloud.and.arrow.up",
         R"(<path d="M7 18.5a4.5 4.5 0 0 1-.5-9 6 6 0 0 1 11.5 1.5 3.8 3.8 0 0 1 0 7.5"/><path d="M12 12v8"/><path d="M9 15l3-3 3 3"/>)"},
        {"folder", R"(<path d="M3 6.5a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V18a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>)"},
        {"trash",
         R"(<path d="M4 6.5h16M9.5 6.5V4.5h5v2M6 6.5l1 13a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5l1-13M10 10.5v6.5M14 10.5v6.5"/>)"},
    };
    return table;
}

// The root sets an unfilled black outline with round caps, and the elements inherit it unless they
// say otherwise: fill="black" makes a solid part, and the strokes in "lineweight" set their own
// widths. The round caps also turn the tiny "h.01" segments into dots about as wide as the stroke.
// Black is only a placeholder, since tint() keeps nothing but the coverage.
QByteArray wrap(const char* fragment) {
    return QByteArray(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="black" )"
                      R"(stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round">)") +
           fragment + "</svg>";
}

// Works on its own copy, so the caller's image is left as it was.
QImage tint(QImage mask, const QColor& color) {
    QPainter p(&mask);
    // SourceIn keeps the new colour in proportion to the alpha already there: empty pixels stay
    // empty, and an edge pixel at half alpha becomes the colour at half alpha. The smooth edges
    // survive while the old colour is lost.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The rectangle is in pixels but the painter counts in logical units. At a ratio of 2 an image
    // 32 pixels wide is 16 units wide, so the fill covers it and the rest is clipped.
    p.fillRect(mask.rect(), color);
    return mask;
}

}  // namespace

// Speaks only for the built-in table; image() may still find a name in the icon theme when this is
// false.
bool has(const QString& name) { return drawings().contains(name); }

// Gives the untinted black document, or an empty array for a name outside the table.
QByteArray document(const QString& name) {
    const auto it = drawings().constFind(name);
    return it == drawings().constEnd() ? QByteArray() : wrap(it.value());
}

// The size is in logical units and the result carries the device pixel ratio, so it is drawn at
// that size on a high-density screen too. An unknown name gives a fully transparent image of the
// usual size, not a null one.
QImage image(const QString& name, qreal size, const QColor& color, qreal dpr) {
    // Rounds up so that a fractional size is not cut off: 13 at a ratio of 1.25 is 16.25 and gives
    // 17 pixels. At least one pixel is kept because a painter cannot open an image of zero size.
    const int px = std::max(1, int(std::ceil(size * dpr)));
    QImage out(px, px, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, and tint() would colour whatever alpha was left in
    // it.
    out.fill(Qt::transparent);
    // Has to come before a painter opens the image; from then on the drawing coordinates are
    // logical units, which is why the code below uses the size and not the pixel count.
    out.setDevicePixelRatio(dpr);
    if (has(name)) {
        QSvgRenderer renderer(document(name));
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, size, size));
    } else {
        // Icon theme names use hyphens: "heart.fill" is tried as "heart-fill-symbolic" first and
        // then as "heart-fill".
        QString themeName = name;
        themeName.replace('.', '-');
        const QIcon icon = QIcon::fromTheme(themeName + "-symbolic", QIcon::fromTheme(themeName));
        if (icon.isNull()) return out;
        QPainter p(&out);
        // QIcon takes whole units here, so a size of 12.5 is painted at 12.
        icon.paint(&p, QRect(0, 0, int(size), int(size)));
    }
    // The painters of both branches have gone out of scope by now, so the image is complete and
    // free to be copied. A coloured theme icon ends up as a plain silhouette, like the built-in
    // symbols.
    return tint(out, color);
}

// The raw strings need the "s" delimiter because the gradient reference ends in a parenthesis
// followed by a quote, which would close a plain one. This drawing uses a grid of 64 units, not
// the 24 of the symbols.
QByteArray appIconDocument() {
    return QByteArray(
        R"s(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)s"
        R"s(<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">)s"
        R"s(<stop offset="0" stop-color="#4FC3BA"/><stop offset="1" stop-color="#2F6FE0"/></linearGradient></defs>)s"
        R"s(<rect x="4" y="4" width="56" height="56" rx="14" fill="url(#g)"/>)s"
        R"s(<g fill="none" stroke="white" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round">)s"
        R"s(<path d="M15 25v-6a4 4 0 0 1 4-4h6M39 15h6a4 4 0 0 1 4 4v6M49 39v6a4 4 0 0 1-4 4h-6M25 49h-6a4 4 0 0 1-4-4v-6"/>)s"
        R"s(</g><circle cx="32" cy="32" r="6.5" fill="white"/></svg>)s");
}

// Renders the drawing anew at each size instead of scaling one bitmap, so small icons stay sharp,
// and QIcon picks among them for the size it is asked for. It makes QPixmaps, so a QGuiApplication
// has to exist first.
QIcon appIcon() {
    QIcon icon;
    QSvgRenderer renderer(appIconDocument());
    for (int px : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(px, px);
        // Keeps the area outside the rounded square transparent; a new pixmap has undefined
        // content.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p);
        // The painter has to let go of the pixmap before the icon takes it; otherwise it would
        // still be open for drawing while being shared.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace halvor::SymbolIcon
