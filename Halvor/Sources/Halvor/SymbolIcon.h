#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

namespace halvor {

// Symbols by the names the settings pages use ("gearshape.fill", "checkmark", ...): our own line drawings on a
// 24-unit grid, else the icon theme's icon of that name (dots as dashes), else nothing.
namespace SymbolIcon {

// True when the name has a drawing of our own.
bool has(const QString& name);
// The SVG document of our drawing, black strokes; empty when there is none.
QByteArray document(const QString& name);
// The symbol as a size x size point image at a device pixel ratio, in one colour; transparent when neither
// a drawing nor a theme icon exists.
QImage image(const QString& name, qreal size, const QColor& color, qreal dpr = 1.0);

// The application icon: drawn for this program as SVG.
QByteArray appIconDocument();
QIcon appIcon();

}  // namespace SymbolIcon

}  // namespace halvor
