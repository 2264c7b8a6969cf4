#pragma once

#include "Annotation/Annotation.h"
#include "Annotation/PixellationCache.h"
#include "Platform/Rect.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace pelvane {

// The live drawing of one captured image's annotations and of what editing shows around them: a retained
// list of plain items (shapes, texts, numbers, image crops) that a host paints with QPainter. Flattening
// is its still counterpart; both draw texts and numbers through TextLook so they agree. Coordinates are
// the host's points with y up; the host's painter maps them to its widget. Main thread only.
class AnnotationLayers {
public:
    struct Item {
        enum class Kind { shape, text, number, image };
        Kind kind = Kind::shape;
        Rect frame;
        // shape
        QPainterPath path;
        QColor stroke = Qt::transparent;
        QColor fill = Qt::transparent;
        double lineWidth = 0;
        Qt::PenCapStyle cap = Qt::RoundCap;
        bool multiply = false;
        bool dashed = false;
        // text and number
        QString string;
        TextOptions options;
        QColor color;
        double fontSize = 0;
        std::optional<double> wrapWidth;
        // image
        QImage image;
        bool hidden = false;
    };
    struct HUD {
        QString text;
        Rect plate;
        Rect textFrame;  // inside the plate
        bool hidden = true;
    };
    using Clock = std::function<double()>;

    // `imageFrame` is the rectangle (host points) the image covers, `imageScale` its pixels per point.
    // The clock (seconds) times the read-out's fade; the steady clock when none is given.
    AnnotationLayers(QImage image, Rect imageFrame, double imageScale, Clock clock = {});

    void renderAnnotations(const std::vector<Annotation>& annotations);
    // The text being typed, drawn as it will be once committed; nothing removes it.
    void renderTextBeingTyped(const std::optional<Annotation::Text>& text);
    // Texts, committed and being typed, show only inside `rect`, as the image they go into holds them; nothing
    // shows them whole.
    void clipTexts(const std::optional<Rect>& rect);
    void renderPreview(const std::optional<QPainterPath>& path, const QColor& stroke, double width, const QColor& fill);
    void renderMosaicPreview(const std::optional<Rect>& frame, double block);
    void renderAnnotationSelection(const std::optional<Rect>& rect);
    void renderPointHandles(const std::optional<std::vector<Point>>& points);
    void showHUD(const QString& text, Point point, const Rect& bounds);

    // The pixellated crop of `rect` at `block` points and the visible part it covers; nothing when the
    // rectangle misses the image or pixellation fails.
    std::optional<std::pair<QImage, Rect>> mosaicCrop(const Rect& rect, double block);

    const std::vector<Item>& annotationItems() const { return annotationItems_; }
    const std::optional<Item>& textBeingTyped() const { return textBeingTyped_; }
    const std::optional<Item>& mosaicPreview() const { return mosaicPreview_; }
    const Item& preview() const { return preview_; }
    const Item& selectionOutline() const { return selectionOutline_; }
    const std::array<Item, 8>& annotationHandles() const { return annotationHandles_; }
    const std::array<Item, 3>& pointHandles() const { return pointHandles_; }
    const HUD& hud() const { return hud_; }
    // 1 for 0.8 s after the last read-out, then fading to 0 over 0.4 s; 0 while hidden.
    double hudOpacity() const;
    size_t pixellatedCount() const { return cache_.count(); }

    // What lies between the image and the veil: the live mosaic preview.
    void paintUnderVeil(QPainter& painter) const;
    bool paintsUnderVeil() const { return bool(mosaicPreview_); }
    // The finished annotations, the text being typed, then the drawing in progress.
    void paintShapes(QPainter& painter) const;
    // The selection outline, its handles, the point handles and the read-out.
    void paintEditing(QPainter& painter) const;

    // Called whenever something visible changed, so the host repaints.
    std::function<void()> onChange;

private:
    void changed() const;
    void fadeTick();

    QImage image_;
    Rect imageFrame_;
    double imageScale_;
    Clock clock_;
    PixellationCache cache_;
    std::vector<Item> annotationItems_;
    std::optional<Item> mosaicPreview_;
    std::optional<Item> textBeingTyped_;
    std::optional<Rect> textClip_;
    Item preview_;
    Item selectionOutline_;
    std::array<Item, 8> annotationHandles_;
    std::array<Item, 3> pointHandles_;
    HUD hud_;
    double hudShownAt_ = 0;
    QTimer fadeTimer_;
};

}  // namespace pelvane
