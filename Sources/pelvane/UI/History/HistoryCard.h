#pragma once

#include "History/HistoryItem.h"

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <memory>

class QAbstractButton;
class QMimeData;

namespace pelvane {

class AnimatedGIF;
class HistoryRail;
class VideoPreview;

// One item of the history: its preview with the selection border, the line of facts under it, and while
// highlighted (hovered or selected) the layer of actions and the moving preview of a GIF or video.
class HistoryCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int gap = 6;
    static constexpr int radius = 12;
    // The action layer: its margins, the icon row and the copy button, 28 points each, and the gap between.
    static constexpr int actionsMargin = 8;
    static constexpr int actionsSpacing = 6;
    static constexpr int actionsHeight = 2 * actionsMargin + 28 + actionsSpacing + 28;

    HistoryCard(HistoryRail& rail, HistoryItem item, QWidget* parent);
    ~HistoryCard() override;

    const HistoryItem& item() const { return item_; }
    void setItem(const HistoryItem& item);
    // Reads the time again for the line of facts ("5 minutes ago" ages).
    void refreshMeta();

    // The preview's height for a file; a text card sizes to its lines, but never below the action layer.
    static int previewHeight(bool topStrip) { return topStrip ? 150 : 170; }
    static int textCardHeight(const QString& text, int width, bool topStrip);
    static int heightFor(const HistoryItem& item, int width, bool topStrip, const QString& meta);

    QRect previewBox() const;
    bool highlighted() const;
    bool selected() const;
    // Re-reads the rail's selection and hover: shows or drops the actions and the moving preview.
    void updateHighlight();
    // The action layer's buttons while highlighted, in order (icon buttons, then "Copy again").
    QList<QAbstractButton*> actionButtons() const;
    // What a drag of this card carries: the file's URL, or the text as plain text.
    QMimeData* dragData() const;
    // The still thumbnail once decoded; null before and for texts.
    QImage thumbnail() const { return thumbnail_; }
    bool showsMovingPreview() const { return gif_ || video_; }
    // The playing video or GIF while highlighted, else nullptr.
    const VideoPreview* videoPreview() const { return video_.get(); }
    const AnimatedGIF* gifPreview() const { return gif_.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void requestThumbnail();
    void buildActions();
    void dropActions();
    void setPointerInside(bool inside);
    bool topStrip() const;
    // Draws the card; the moving preview's current frame only when `live`.
    void paintCard(QPainter& p, bool live);
    // What the still card looks like depends on nothing else.
    QString faceKey(qreal dpr) const;

    HistoryRail& rail_;
    HistoryItem item_;
    QString meta_;
    QImage thumbnail_;
    QString thumbnailKey_;
    // The still card, drawn once and then copied on every paint of a scroll.
    QImage face_;
    QString faceKey_;
    mutable int previewFor_ = -1;  // width × 2, plus 1 in the top strip
    mutable int previewHeight_ = 0;
    QWidget* actions_ = nullptr;
    std::unique_ptr<AnimatedGIF> gif_;
    std::unique_ptr<VideoPreview> video_;
    bool pointerInside_ = false;
    std::optional<QPoint> pressedAt_;
};

}  // namespace pelvane
