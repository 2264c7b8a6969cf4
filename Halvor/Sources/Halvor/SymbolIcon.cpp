#include "Halvor/SymbolIcon.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace halvor::SymbolIcon {

namespace {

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

QByteArray wrap(const char* fragment) {
    return QByteArray(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="black" )"
                      R"(stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round">)") +
           fragment + "</svg>";
}

QImage tint(QImage mask, const QColor& color) {
    QPainter p(&mask);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(mask.rect(), color);
    return mask;
}

}  // namespace

bool has(const QString& name) { return drawings().contains(name); }

QByteArray document(const QString& name) {
    const auto it = drawings().constFind(name);
    return it == drawings().constEnd() ? QByteArray() : wrap(it.value());
}

QImage image(const QString& name, qreal size, const QColor& color, qreal dpr) {
    const int px = std::max(1, int(std::ceil(size * dpr)));
    QImage out(px, px, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    out.setDevicePixelRatio(dpr);
    if (has(name)) {
        QSvgRenderer renderer(document(name));
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, size, size));
    } else {
        QString themeName = name;
        themeName.replace('.', '-');
        const QIcon icon = QIcon::fromTheme(themeName + "-symbolic", QIcon::fromTheme(themeName));
        if (icon.isNull()) return out;
        QPainter p(&out);
        icon.paint(&p, QRect(0, 0, int(size), int(size)));
    }
    return tint(out, color);
}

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

QIcon appIcon() {
    QIcon icon;
    QSvgRenderer renderer(appIconDocument());
    for (int px : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(px, px);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace halvor::SymbolIcon
