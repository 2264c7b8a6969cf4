/*
 * Turns annotations and editing state into stored items, then paints those items when the host
 * asks. The render calls rebuild or adjust items and report through onChange; the paint functions
 * only read them, so a repaint needs no access to the annotations. Nearly all drawing goes through
 * paintItem, which flips texts, numbers and images upright because the host's painter has y
 * pointing up. Mosaics are cut from a pixellated form of the whole image. The read-out is the one
 * part that changes with time: showHUD stamps the clock and starts a timer, and fadeTick asks for
 * repaints until the read-out is hidden.
 */
#include "Annotation/AnnotationLayers.h"

#include "Annotation/TextLook.h"
#include "Annotation/ResizeHandle.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace pelvane {

namespace {

const QColor systemBlue(0, 122, 255);
// Seconds, counted from hudShownAt_. Both hudOpacity and fadeTick read the delay, so repaints
// begin just when the opacity starts to drop.
constexpr double fadeDelay = 0.8;
constexpr double fadeLength = 0.4;

// With y up, the top of the resulting QRectF is the rectangle's lowest edge on screen. That makes
// no difference to outlines, clips and plates, but text and images drawn into it would come out
// upside down.
QRectF qt(const Rect& r) { return QRectF(r.minX(), r.minY(), r.width(), r.height()); }

QPainterPath circle(Point centre, double diameter) {
    QPainterPath path;
    path.addEllipse(QPointF(centre.x, centre.y), diameter / 2, diameter / 2);
    return path;
}

// showHUD measures with this font and paintEditing draws with it; the plate fits its text only
// while both use the same one.
QFont hudFont() {
    QFont font;
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    font.setStyleHint(QFont::Monospace);
    return font;
}

// Builds a shape item whose frame also takes in the outer half of the stroke: a path 10 points
// wide stroked at 4 gets a frame 14 wide. Painting reads only the path, so the frame just
// describes the extent.
AnnotationLayers::Item shape(const QPainterPath& path, const QColor& stroke, double width, const QColor& fill,
                             Qt::PenCapStyle cap = Qt::RoundCap) {
    AnnotationLayers::Item item;
    item.path = path;
    item.stroke = stroke;
    item.lineWidth = width;
    item.fill = fill;
    item.cap = cap;
    const Rect bounds = Rect(path.boundingRect().x(), path.boundingRect().y(), path.boundingRect().width(),
                             path.boundingRect().height());
    item.frame = bounds.insetBy(-width / 2, -width / 2);
    return item;
}

// Draws an item on a painter whose user space is the host's points, y up.
void paintItem(QPainter& painter, const AnnotationLayers::Item& item) {
    if (item.hidden) return;
    switch (item.kind) {
    case AnnotationLayers::Item::Kind::shape: {
        painter.save();
        // The save and restore around each shape keep this mode from reaching the items painted
        // after it.
        if (item.multiply) painter.setCompositionMode(QPainter::CompositionMode_Multiply);
        QPen pen(item.lineWidth > 0 ? item.stroke : QColor(Qt::transparent), item.lineWidth);
        pen.setCapStyle(item.cap);
        pen.setJoinStyle(Qt::RoundJoin);
        // Qt counts dashes in pen widths, so dividing by the width gives dashes of 4 points and
        // gaps of 3 at any width; at 1.5 the pattern is about 2.67 and 2. The lower limit of 0.01
        // keeps a zero width from dividing by zero.
        if (item.dashed) pen.setDashPattern({4 / std::max(item.lineWidth, 0.01), 3 / std::max(item.lineWidth, 0.01)});
        painter.setPen(item.lineWidth > 0 ? pen : QPen(Qt::NoPen));
        // Without a brush, open paths such as pencil strokes and lines are only stroked; Qt would
        // otherwise fill them as if they were closed.
        painter.setBrush(item.fill.alpha() > 0 ? QBrush(item.fill) : QBrush(Qt::NoBrush));
        painter.drawPath(item.path);
        painter.restore();
        break;
    }
    case AnnotationLayers::Item::Kind::text: {
        painter.save();
        // The box's top-left corner, then y down for the text.
        painter.translate(item.frame.minX(), item.frame.maxY());
        painter.scale(1, -1);
        TextLook::draw(painter, item.string, item.options, item.color, Rect(0, 0, item.frame.width(), item.frame.height()),
                       item.wrapWidth);
        painter.restore();
        break;
    }
    case AnnotationLayers::Item::Kind::number: {
        painter.save();
        const QFont font = TextLook::boldSystemFont(item.fontSize);
        const QFontMetricsF metrics(font);
        const double w = metrics.horizontalAdvance(item.string), h = metrics.height();
        // The origin moves to the middle of the frame, so the scaling and flip that follow happen
        // around the number's centre and leave it in place.
        painter.translate(item.frame.midX(), item.frame.midY());
        painter.scale(TextLook::fontScale(item.fontSize), -TextLook::fontScale(item.fontSize));
        painter.setFont(font);
        painter.setPen(item.color);
        // w and h are measured before fontScale, which the painter already applies. In y down the
        // box's bottom lies at h / 2, and the baseline is one descent above it.
        painter.drawText(QPointF(-w / 2, h / 2 - metrics.descent()), item.string);
        painter.restore();
        break;
    }
    case AnnotationLayers::Item::Kind::image: {
        painter.save();
        painter.translate(item.frame.minX(), item.frame.maxY());
        painter.scale(1, -1);
        painter.drawImage(QRectF(0, 0, item.frame.width(), item.frame.height()), item.image,
                          QRectF(item.image.rect()));
        painter.restore();
        break;
    }
    }
}

// Committed text and text being typed both come through here, so a text keeps its look and place
// when it is committed.
AnnotationLayers::Item textItem(const Annotation::Text& t) {
    const Size box = TextLook::boxSize(t.string, t.options, t.wrapWidth);
    AnnotationLayers::Item text;
    text.kind = AnnotationLayers::Item::Kind::text;
    text.string = t.string;
    text.options = t.options;
    text.color = t.color;
    text.wrapWidth = t.wrapWidth;
    // The origin is the text's top-left corner, while a Rect starts at its lowest y. An origin of
    // (10, 100) with a box 20 high gives a frame from y 80 to 100.
    text.frame = Rect(t.origin.x, t.origin.y - box.height, box.width, box.height);
    return text;
}

}  // namespace

// A scale of zero or less is taken as one pixel per point, so the pixel arithmetic in mosaicCrop
// keeps a positive factor.
AnnotationLayers::AnnotationLayers(QImage image, Rect imageFrame, double imageScale, Clock clock)
    : image_(std::move(image)), imageFrame_(imageFrame), imageScale_(imageScale > 0 ? imageScale : 1),
      clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            // A steady clock does not jump when the system time is set, so the fade keeps its
            // length.
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    preview_.cap = Qt::RoundCap;
    preview_.hidden = true;
    // The look of the outline and handles is set once here; later calls change only their geometry
    // and whether they are hidden.
    selectionOutline_.stroke = systemBlue;
    selectionOutline_.lineWidth = 1.5;
    selectionOutline_.dashed = true;
    selectionOutline_.hidden = true;
    for (Item& handle : annotationHandles_) {
        handle.fill = Qt::white;
        handle.stroke = systemBlue;
        handle.lineWidth = 1.5;
        handle.hidden = true;
    }
    for (size_t i = 0; i < pointHandles_.size(); ++i) {
        Item& handle = pointHandles_[i];
        // The second handle has its colours swapped, blue with a white rim, to tell it from the
        // other two.
        handle.fill = i == 1 ? systemBlue : QColor(Qt::white);
        handle.stroke = i == 1 ? QColor(Qt::white) : systemBlue;
        handle.lineWidth = 1.5;
        handle.hidden = true;
    }
    fadeTimer_.setInterval(30);
    // Capturing this needs no disconnect: the timer is a member and its connections end with it. A
    // QTimer can't be copied or moved either, so the object stays at the captured address.
    QObject::connect(&fadeTimer_, &QTimer::timeout, [this] { fadeTick(); });
}

// Runs the host's callback at once, within the call that made the change, so callers update their
// items first and call this last.
void AnnotationLayers::changed() const {
    if (onChange) onChange();
}

std::optional<std::pair<QImage, Rect>> AnnotationLayers::mosaicCrop(const Rect& rect, double block) {
    const Rect visible = rect.intersection(imageFrame_);
    if (visible.isEmpty()) return std::nullopt;
    // Points have y up and pixels y down, so the crop's top row is measured from the image frame's
    // top edge. With a frame 50 high from y 0 and scale 2, a visible part from y 30 to 40 starts
    // at pixel row 20 and is 20 rows high.
    Rect pixels = Rect(imageScale_ * (visible.minX() - imageFrame_.minX()), imageScale_ * (imageFrame_.maxY() - visible.maxY()),
                       imageScale_ * visible.width(), imageScale_ * visible.height())
                      .integral()
                      .intersection(Rect(0, 0, image_.width(), image_.height()));
    if (pixels.isEmpty()) return std::nullopt;
    // The whole image is pixellated, not just the rectangle, so the blocks stay put while a mosaic
    // is dragged or resized. The block size goes from points to pixels here.
    const auto pixellated = cache_.image(image_, block * imageScale_);
    if (!pixellated) return std::nullopt;
    const QImage crop = pixellated->copy(QRect(static_cast<int>(pixels.minX()), static_cast<int>(pixels.minY()),
                                               static_cast<int>(pixels.width()), static_cast<int>(pixels.height())));
    if (crop.isNull()) return std::nullopt;
    return std::pair{crop, visible};
}

// Rebuilds the list from scratch in the annotations' order, so later ones paint on top. Item
// indexes don't match annotation indexes: a sequence bubble adds two items, and a mosaic without a
// crop adds none.
void AnnotationLayers::renderAnnotations(const std::vector<Annotation>& annotations) {
    annotationItems_.clear();
    for (const Annotation& a : annotations) {
        switch (a.kind()) {
        case Annotation::Kind::pencil:
        case Annotation::Kind::line:
        case Annotation::Kind::arrow:
        case Annotation::Kind::rect:
        case Annotation::Kind::ellipse: {
            annotationItems_.push_back(
                shape(a.path(), TextLook::drawableColor(a.strokeColor()), a.lineWidth(), Qt::transparent));
            break;
        }
        case Annotation::Kind::highlight: {
            Item item = shape(a.path(), TextLook::drawableColor(a.strokeColor()), a.stroke()->width, Qt::transparent,
                              Qt::FlatCap);
            item.multiply = true;
            annotationItems_.push_back(std::move(item));
            break;
        }
        case Annotation::Kind::sequence: {
            const auto& bubble = *a.as<Annotation::Sequence>();
            annotationItems_.push_back(
                shape(circle(bubble.center, 2 * bubble.radius), Qt::white, 1.5, TextLook::drawableColor(bubble.color)));
            Item number;
            number.kind = Item::Kind::number;
            number.string = QString::number(bubble.number);
            number.fontSize = bubble.radius * 1.1;
            number.color = Qt::white;
            const QFontMetricsF metrics(TextLook::boldSystemFont(number.fontSize));
            const double scale = TextLook::fontScale(number.fontSize);
            // Font metrics are for the unscaled font, so fontScale brings them to host points for
            // the frame. paintItem uses only the frame's middle, which is the bubble's centre.
            const double w = metrics.horizontalAdvance(number.string) * scale, h = metrics.height() * scale;
            number.frame = Rect(bubble.center.x - w / 2, bubble.center.y - h / 2, w, h);
            annotationItems_.push_back(std::move(number));
            break;
        }
        case Annotation::Kind::text: annotationItems_.push_back(textItem(*a.as<Annotation::Text>())); break;
        case Annotation::Kind::mosaic: {
            const auto& m = *a.as<Annotation::Mosaic>();
            if (auto crop = mosaicCrop(m.frame, m.blockSize)) {
                Item item;
                item.kind = Item::Kind::image;
                item.image = std::move(crop->first);
                item.frame = crop->second;
                annotationItems_.push_back(std::move(item));
            }
            break;
        }
        }
    }
    changed();
}

void AnnotationLayers::renderTextBeingTyped(const std::optional<Annotation::Text>& text) {
    // With no text before or now there is nothing to repaint. Any given text is laid out again,
    // even an unchanged one.
    if (!text && !textBeingTyped_) return;
    textBeingTyped_.reset();
    if (text) textBeingTyped_ = textItem(*text);
    changed();
}

void AnnotationLayers::clipTexts(const std::optional<Rect>& rect) {
    if (rect == textClip_) return;
    textClip_ = rect;
    changed();
}

// Without a path the preview is hidden and its old path dropped. The frame is left alone, since
// painting a shape doesn't read it.
void AnnotationLayers::renderPreview(const std::optional<QPainterPath>& path, const QColor& stroke, double width,
                                     const QColor& fill) {
    preview_.hidden = !path;
    preview_.path = path.value_or(QPainterPath());
    preview_.stroke = stroke;
    preview_.lineWidth = width;
    preview_.fill = fill;
    changed();
}

void AnnotationLayers::renderMosaicPreview(const std::optional<Rect>& frame, double block) {
    std::optional<std::pair<QImage, Rect>> crop;
    if (frame) crop = mosaicCrop(*frame, block);
    // A missing frame and a failed crop are treated alike: an earlier preview is removed, and the
    // host hears of it only if there was one.
    if (!crop) {
        if (!mosaicPreview_) return;
        mosaicPreview_.reset();
        changed();
        return;
    }
    Item item;
    item.kind = Item::Kind::image;
    item.image = std::move(crop->first);
    item.frame = crop->second;
    mosaicPreview_ = std::move(item);
    changed();
}

void AnnotationLayers::renderAnnotationSelection(const std::optional<Rect>& rect) {
    selectionOutline_.hidden = !rect;
    for (Item& handle : annotationHandles_) handle.hidden = !rect;
    if (rect) {
        QPainterPath outline;
        // The outline runs 4 points outside the rectangle, while the handles are centred on the
        // rectangle itself.
        outline.addRect(qt(rect->insetBy(-4, -4)));
        selectionOutline_.path = outline;
        selectionOutline_.frame = rect->insetBy(-5, -5);
        for (const ResizeHandle handle : ResizeHandle::allCases()) {
            // The handle's raw value is its slot in the array, so the raw values must stay within
            // 0 to 7.
            Item& item = annotationHandles_[static_cast<size_t>(handle.rawValue())];
            const Point centre = handle.point(*rect);
            item.path = circle(centre, 8);
            item.frame = Rect(centre.x - 4, centre.y - 4, 8, 8);
        }
    }
    changed();
}

void AnnotationLayers::renderPointHandles(const std::optional<std::vector<Point>>& points) {
    for (size_t i = 0; i < pointHandles_.size(); ++i) {
        Item& item = pointHandles_[i];
        // Slots without a point are hidden, so two points show the first two handles; points past
        // the third are ignored.
        item.hidden = !points || i >= points->size();
        if (item.hidden) continue;
        const Point centre = (*points)[i];
        item.path = circle(centre, 10);
        item.frame = Rect(centre.x - 5, centre.y - 5, 10, 10);
    }
    changed();
}

// Shows the read-out centred over the point. A call during the fade stamps a new time, which
// brings it back to full opacity.
void AnnotationLayers::showHUD(const QString& text, Point point, const Rect& bounds) {
    const QFontMetricsF metrics(hudFont());
    const double w = std::ceil(metrics.horizontalAdvance(text)) + 24;
    const double t = std::ceil(metrics.height());
    const double h = t + 12;
    double x = std::max(point.x - w / 2, bounds.minX() + 8);
    // The right limit is applied last and wins when the bounds are too narrow for both. With
    // bounds from 0 to 400 and a plate 80 wide, a point at x 390 asks for 350 and gets 312.
    x = std::min(x, bounds.maxX() - w - 8);
    const double y = std::max(point.y + 22, bounds.minY() + 8);
    hud_.text = text;
    hud_.plate = Rect(x, y, w, h);
    hud_.textFrame = Rect(0, 6, w, t);
    hud_.hidden = false;
    hudShownAt_ = clock_();
    fadeTimer_.start();
    changed();
}

double AnnotationLayers::hudOpacity() const {
    if (hud_.hidden) return 0;
    const double since = clock_() - hudShownAt_;
    if (since < fadeDelay) return 1;
    // One second after showing, this gives 1 - 0.2 / 0.4 = 0.5. The value comes from elapsed time
    // and not from counted ticks, so late ticks don't stretch the fade.
    return std::clamp(1 - (since - fadeDelay) / fadeLength, 0.0, 1.0);
}

void AnnotationLayers::fadeTick() {
    if (hud_.hidden) {
        fadeTimer_.stop();
        return;
    }
    // The read-out looks the same during the delay, so these ticks ask for no repaint.
    if (clock_() - hudShownAt_ < fadeDelay) return;
    if (hudOpacity() <= 0) {
        hud_.hidden = true;
        fadeTimer_.stop();
    }
    // Also reached on the tick that hides the read-out, so the host repaints once more without it.
    changed();
}

void AnnotationLayers::paintUnderVeil(QPainter& painter) const {
    if (mosaicPreview_) paintItem(painter, *mosaicPreview_);
}

void AnnotationLayers::paintShapes(QPainter& painter) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto paint = [&](const Item& item) {
        if (item.kind != Item::Kind::text || !textClip_) return paintItem(painter, item);
        painter.save();
        // Set before paintItem flips the painter, while coordinates are still the host's points.
        // Intersecting keeps the clip a host may already have set.
        painter.setClipRect(qt(*textClip_), Qt::IntersectClip);
        paintItem(painter, item);
        painter.restore();
    };
    for (const Item& item : annotationItems_) paint(item);
    if (textBeingTyped_) paint(*textBeingTyped_);
    paintItem(painter, preview_);
    painter.restore();
}

void AnnotationLayers::paintEditing(QPainter& painter) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintItem(painter, selectionOutline_);
    for (const Item& handle : annotationHandles_) paintItem(painter, handle);
    for (const Item& handle : pointHandles_) {
        if (handle.hidden) continue;
        // A soft shadow half a point below.
        Item shadow = handle;
        shadow.path.translate(0, -0.5);
        shadow.fill = QColor(0, 0, 0, 64);
        shadow.stroke = QColor(0, 0, 0, 40);
        paintItem(painter, shadow);
        paintItem(painter, handle);
    }
    const double opacity = hudOpacity();
    if (opacity > 0) {
        painter.setOpacity(opacity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 191));
        painter.drawRoundedRect(qt(hud_.plate), 6, 6);
        // The plate is drawn in y up first; then the origin moves to its top-left corner and y is
        // flipped so the text stands upright. The closing restore undoes this along with the
        // opacity.
        painter.translate(hud_.plate.minX(), hud_.plate.maxY());
        painter.scale(1, -1);
        painter.setFont(hudFont());
        painter.setPen(Qt::white);
        const Rect t = hud_.textFrame;
        // The text frame sits 6 points above the plate's bottom edge (y up): in y down it starts 6 from the top.
        painter.drawText(QRectF(t.minX(), hud_.plate.height() - t.maxY(), t.width(), t.height()), Qt::AlignCenter,
                         hud_.text);
    }
    painter.restore();
}

}  // namespace pelvane
