#pragma once

#include "Annotation/TextOptions.h"
#include "Platform/Rect.h"

#include <QColor>
#include <QPainterPath>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pelvane {

// The payloads of the nine kinds of annotation.
namespace annotation {

struct Stroke {
    std::vector<Point> points;
    QColor color;
    double width = 0;
    bool operator==(const Stroke&) const = default;
};
struct Pencil : Stroke {};
struct Highlight : Stroke {};
struct Shaft {
    Point from, to;
    QColor color;
    double width = 0;
    std::optional<Point> bend;
    bool operator==(const Shaft&) const = default;
};
struct Line : Shaft {};
struct Arrow : Shaft {};
struct Outline {
    Rect frame;
    QColor color;
    double width = 0;
    bool operator==(const Outline&) const = default;
};
struct Rectangle : Outline {};
struct Ellipse : Outline {};
struct Text {
    QString string;
    Point origin;  // the box's top-left corner
    TextOptions options;
    QColor color;
    // Where its lines wrap (TextLook), in points; a text without one keeps to a single line.
    std::optional<double> wrapWidth;
    bool operator==(const Text&) const = default;
};
struct Sequence {
    int64_t number = 0;
    Point center;
    QColor color;
    double radius = 0;
    bool operator==(const Sequence&) const = default;
};
struct Mosaic {
    Rect frame;
    double blockSize = 0;
    bool operator==(const Mosaic&) const = default;
};

}  // namespace annotation

// One drawn mark, a plain value. Coordinates are points of the editing space (y up) while editing and
// of image space (y down from the top-left) when handed to flattening; the shapes are the same in both.
class Annotation {
public:
    enum class Kind { pencil, highlight, line, arrow, rect, ellipse, text, sequence, mosaic };

    using Stroke = annotation::Stroke;
    using Pencil = annotation::Pencil;
    using Highlight = annotation::Highlight;
    using Shaft = annotation::Shaft;
    using Line = annotation::Line;
    using Arrow = annotation::Arrow;
    using Outline = annotation::Outline;
    using Rectangle = annotation::Rectangle;
    using Ellipse = annotation::Ellipse;
    using Text = annotation::Text;
    using Sequence = annotation::Sequence;
    using Mosaic = annotation::Mosaic;

    using Payload = std::variant<Pencil, Highlight, Line, Arrow, Rectangle, Ellipse, Text, Sequence, Mosaic>;

    static Annotation pencil(std::vector<Point> points, QColor color, double width);
    static Annotation highlight(std::vector<Point> points, QColor color, double width);
    static Annotation line(Point from, Point to, QColor color, double width, std::optional<Point> bend = {});
    static Annotation arrow(Point from, Point to, QColor color, double width, std::optional<Point> bend = {});
    static Annotation rect(Rect frame, QColor color, double width);
    static Annotation ellipse(Rect frame, QColor color, double width);
    static Annotation text(QString string, Point origin, TextOptions options, QColor color,
                           std::optional<double> wrapWidth = std::nullopt);
    static Annotation sequence(int64_t number, Point center, QColor color, double radius);
    static Annotation mosaic(Rect frame, double blockSize);

    // The highlighter's starting colour: sRGB (1, 0.84, 0.04) at alpha 0.5.
    static const QColor& highlightYellow();

    Kind kind() const { return static_cast<Kind>(payload.index()); }
    template <typename T>
    const T* as() const { return std::get_if<T>(&payload); }
    template <typename T>
    T* as() { return std::get_if<T>(&payload); }
    // The stroke points of a pencil or highlight, the shaft of a line or arrow, the outline of a
    // rectangle or ellipse; nothing for other kinds.
    const Stroke* stroke() const;
    const Shaft* shaft() const;
    const Outline* outline() const;
    Stroke* stroke() { return const_cast<Stroke*>(std::as_const(*this).stroke()); }
    Shaft* shaft() { return const_cast<Shaft*>(std::as_const(*this).shaft()); }
    Outline* outline() { return const_cast<Outline*>(std::as_const(*this).outline()); }
    // The width of the stroke, shaft or outline; 0 for other kinds.
    double lineWidth() const;

    // The outline that is stroked (a mosaic's frame); empty for text and bubbles.
    QPainterPath path() const;
    // The colour; white at alpha 0.6 for a mosaic.
    QColor strokeColor() const;
    // The area covered, stroke included.
    Rect boundingRect() const;
    bool hitTest(Point point) const;
    Annotation translated(Point offset) const;
    // Mapped so that its bounds become `rect`.
    Annotation resized(const Rect& rect) const;
    // Start, bend (or the chord's midpoint) and end of a line or arrow; nothing for other kinds.
    std::optional<std::vector<Point>> pointHandles() const;
    Annotation movingPointHandle(int index, Point point) const;
    Annotation recolored(const QColor& color) const;

    // The barb ends of an arrow head at `tip`, coming from `source`.
    static std::pair<Point, Point> arrowBarbs(Point source, Point tip, double width);
    // The control point that makes a quadratic curve from `from` to `to` pass through `bend`.
    static Point controlPoint(Point from, Point to, Point bend);

    bool operator==(const Annotation&) const = default;

    Payload payload;
};

}  // namespace pelvane
