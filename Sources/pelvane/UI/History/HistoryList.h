#pragma once

#include "History/HistoryItem.h"

#include <QAbstractScrollArea>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QVariantAnimation>
#include <vector>

namespace pelvane {

class HistoryCard;
class HistoryRail;

// The scrolling list of cards: vertical with day titles beside an edge, one horizontal row at the top.
// Cards exist only near the visible area, so a long history costs only what shows.
class HistoryList : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int spacing = 14;
    static constexpr int padding = 16;
    static constexpr int stripCardWidth = 240;

    explicit HistoryList(HistoryRail& rail, QWidget* parent = nullptr);

    // Lays the rail's shown items out again (after a change of items, filter, edge or width).
    void reload();
    // The least scrolling that shows the item, over 0.15 s with ease-out when animated.
    void scrollToItem(const QString& id, bool animated);
    // The built card of an item, or nullptr.
    HistoryCard* card(const QString& id) const { return cards_.value(id, nullptr); }
    int builtCards() const { return int(cards_.size()); }
    bool horizontal() const { return horizontal_; }
    // The item's rectangle in content coordinates; empty when it isn't shown.
    QRect itemRect(const QString& id) const;
    // The position along the list (the area's own bar; a thin one over the edge shows it).
    QScrollBar* mainScrollBar() const;
    // Tells every built card that the selection or hover changed.
    void updateHighlights();
    // The still cards' pictures, kept beyond the cards themselves so that scrolling back finds them drawn.
    QCache<QString, QImage>& faces() { return faces_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    struct Entry {
        QString title;  // a day title when set, else a card
        int item = -1;
        QRect rect;
    };
    static constexpr int barThickness = 7;
    void layoutEntries();
    void placeOverlayBars();
    void syncCards();
    static void retire(HistoryCard* card);
    int cardHeight(const HistoryItem& item, int width);
    int offset() const;

    HistoryRail& rail_;
    bool horizontal_ = false;
    std::vector<HistoryItem> items_;
    std::vector<Entry> entries_;
    QHash<QString, int> entryOf_;
    QHash<QString, HistoryCard*> cards_;
    QSize content_;
    QHash<QString, int> textHeights_;
    QCache<QString, QImage> faces_;
    QVariantAnimation scroll_;
    QScrollBar* overlayVertical_ = nullptr;
    QScrollBar* overlayHorizontal_ = nullptr;
};

}  // namespace pelvane
