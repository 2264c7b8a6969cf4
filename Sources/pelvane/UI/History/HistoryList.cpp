/*
 * Lays out the rail's items as a column with day titles or as a sideways strip, and keeps card
 * widgets only near the visible part. reload copies the rail's state, layoutEntries gives each
 * item a rectangle in content coordinates and sets the scroll range, and syncCards creates, moves
 * and retires cards to match the offset. Scrolling runs syncCards again, while a resize repeats
 * the layout first. Day titles have no widgets; paintEvent draws them straight onto the viewport.
 */
#include "UI/History/HistoryList.h"

#include "Halvor/Theme.h"
#include "UI/History/HistoryCard.h"
#include "UI/History/HistoryRail.h"
#include "UI/History/HistoryRailModel.h"
#include "UI/History/Thumbnails.h"

#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

namespace pelvane {

namespace {

// Used both to measure the title rows and to paint them, so the two have to change together.
QFont titleFont() { return halvor::Theme::font(11, QFont::Medium); }

// Thin scroll bars that stay out of the way, whatever the style.
const char* thinScrollBars =
    "QScrollBar:vertical { width: 7px; background: transparent; margin: 2px 1px 2px 0; }"
    "QScrollBar:horizontal { height: 7px; background: transparent; margin: 0 2px 1px 2px; }"
    "QScrollBar::handle { background: rgba(128,128,128,110); border-radius: 3px; min-height: 24px; min-width: 24px; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }";

}  // namespace

HistoryList::HistoryList(HistoryRail& rail, QWidget* parent) : QAbstractScrollArea(parent), rail_(rail) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    // The bars lie over the list's edge instead of narrowing it: the area's own bars stay hidden and keep
    // the position, and a thin bar on top follows and moves them.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (QScrollBar* inner : {verticalScrollBar(), horizontalScrollBar()}) {
        auto* bar = new QScrollBar(inner->orientation(), this);
        bar->setStyleSheet(thinScrollBars);
        bar->setFocusPolicy(Qt::NoFocus);
        bar->hide();
        // Visibility depends on the range, so the thin bars are placed again whenever it changes.
        connect(inner, &QScrollBar::rangeChanged, bar, [this, bar](int low, int high) {
            bar->setRange(low, high);
            placeOverlayBars();
        });
        // The two bars drive each other without looping, because a scroll bar emits valueChanged
        // only when its value really changes.
        connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
        connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
        (inner->orientation() == Qt::Vertical ? overlayVertical_ : overlayHorizontal_) = bar;
    }
    faces_.setMaxCost(48 * 1024);  // KiB: a couple of hundred cards
    scroll_.setDuration(150);
    scroll_.setEasingCurve(QEasingCurve::OutQuad);
    // The animation moves the scroll bar rather than the cards, so its steps take the same route
    // through scrollContentsBy as any other scroll.
    connect(&scroll_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { mainScrollBar()->setValue(value.toInt()); });
}

QScrollBar* HistoryList::mainScrollBar() const {
    return horizontal_ ? horizontalScrollBar() : verticalScrollBar();
}

int HistoryList::offset() const { return mainScrollBar()->value(); }

void HistoryList::reload() {
    // Set first, because it decides which scroll bar and which layout the calls below use.
    horizontal_ = rail_.topStrip();
    items_ = rail_.shown();
    // Has to follow the new items_: a changed range can move the position and run syncCards from
    // inside this call, and that reads both items_ and entries_.
    layoutEntries();
    // Cards of items that left, or whose place changed kind, go; the rest are updated in place.
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (!entryOf_.contains(it.key())) {
            retire(it.value());
            it = cards_.erase(it);
        } else {
            // Two steps of lookup: entryOf_ leads from the id to the entry, and the entry's item
            // is the index into items_.
            it.value()->setItem(items_[size_t(entries_[size_t(entryOf_[it.key()])].item)]);
            // setItem returns early for an equal item, so the age in its line of facts has to be
            // refreshed separately.
            it.value()->refreshMeta();
            ++it;
        }
    }
    syncCards();
    viewport()->update();
}

void HistoryList::layoutEntries() {
    entries_.clear();
    entryOf_.clear();
    const bool top = horizontal_;
    const double now = rail_.now();
    if (top) {
        // In the strip the facts get the height of a single line.
        const int metaHeight = QFontMetrics(halvor::Theme::font(11)).height();
        int x = padding;
        for (size_t i = 0; i < items_.size(); ++i) {
            const HistoryItem& item = items_[i];
            int preview = HistoryCard::previewHeight(true);
            if (item.kind == CaptureKind::text) {
                // Strip cards share one fixed width, so the key needs none; cardHeight ends its
                // keys in a number, so the two kinds do not clash.
                const QString key = item.id + "|strip";
                auto it = textHeights_.constFind(key);
                if (it == textHeights_.constEnd())
                    it = textHeights_.insert(key, HistoryCard::textCardHeight(item.text.value_or(QString()), stripCardWidth, true));
                preview = *it;
            }
            entryOf_[item.id] = int(entries_.size());
            entries_.push_back({{}, int(i), QRect(x, 0, stripCardWidth, preview + HistoryCard::gap + metaHeight)});
            x += stripCardWidth + spacing;
        }
        // x has already moved past the gap after the last card; that gap is taken off and the end
        // padding put in its place.
        content_ = QSize(items_.empty() ? 0 : x - spacing + padding, viewport()->height());
    } else {
        // Stays at least 1 when the viewport is still narrower than its padding.
        const int width = std::max(1, viewport()->width() - 2 * padding);
        const int titleHeight = QFontMetrics(titleFont()).height();
        int y = 4;
        QString lastTitle;
        for (size_t i = 0; i < items_.size(); ++i) {
            const HistoryItem& item = items_[i];
            const QString title = HistoryRailModel::dayTitle(item.date, now);
            // A title is added when the day differs from the previous item's, so items of one day
            // have to be adjacent to share it.
            if (i == 0 || title != lastTitle) {
                if (i > 0) y += spacing;
                // The index -1 marks a title: syncCards skips it and paintEvent draws it.
                entries_.push_back({title, -1, QRect(padding, y, width, titleHeight)});
                y += titleHeight;
                lastTitle = title;
            }
            y += spacing;
            const int h = cardHeight(item, width);
            entryOf_[item.id] = int(entries_.size());
            entries_.push_back({{}, int(i), QRect(padding, y, width, h)});
            y += h;
        }
        content_ = QSize(viewport()->width(), items_.empty() ? 0 : y + 16);
    }
    QScrollBar* bar = mainScrollBar();
    const int extent = top ? content_.width() - viewport()->width() : content_.height() - viewport()->height();
    // The range is the part that does not fit: 1000 of content in a viewport of 600 scrolls from 0
    // to 400, and shorter content does not scroll.
    bar->setRange(0, std::max(0, extent));
    bar->setPageStep(top ? viewport()->width() : viewport()->height());
    bar->setSingleStep(top ? 10 : 20);
    // Empties the other direction's range, so nothing is left of it after a switch between column
    // and strip.
    if (!top) horizontalScrollBar()->setRange(0, 0);
    else verticalScrollBar()->setRange(0, 0);
    // Called directly as well, since a page step can change while the range stays the same and
    // rangeChanged stays silent.
    placeOverlayBars();
}

void HistoryList::placeOverlayBars() {
    const QRect area = viewport()->geometry();
    for (QScrollBar* bar : {overlayVertical_, overlayHorizontal_}) {
        const QScrollBar* inner = bar == overlayVertical_ ? verticalScrollBar() : horizontalScrollBar();
        // The page step sets the length of the handle, so the thin bar copies it along with the
        // range.
        bar->setPageStep(inner->pageStep());
        bar->setSingleStep(inner->singleStep());
        bar->setVisible(inner->maximum() > inner->minimum());
        bar->raise();
    }
    // QRect::right() is the last column inside, hence the + 1: an area 300 wide from 0 with a bar
    // of 7 puts it at 293.
    overlayVertical_->setGeometry(area.right() + 1 - barThickness, area.top(), barThickness, area.height());
    overlayHorizontal_->setGeometry(area.left(), area.bottom() + 1 - barThickness, area.width(), barThickness);
}

int HistoryList::cardHeight(const HistoryItem& item, int width) {
    if (item.kind != CaptureKind::text)
        return HistoryCard::heightFor(item, width, false, HistoryRailModel::metaLine(item, false, rail_.now()));
    // A text's wrapped height is the costly part of a layout: kept per text and width.
    const QString key = item.id + '|' + QString::number(width);
    if (const auto it = textHeights_.constFind(key); it != textHeights_.constEnd()) return *it;
    const int h = HistoryCard::heightFor(item, width, false, HistoryRailModel::metaLine(item, false, rail_.now()));
    // Bounds the memory by dropping everything at once; heights still needed are simply measured
    // again.
    if (textHeights_.size() > 20000) textHeights_.clear();
    textHeights_.insert(key, h);
    return h;
}

// In content coordinates, before the scroll offset is taken off; an unknown id gives an empty
// rectangle.
QRect HistoryList::itemRect(const QString& id) const {
    const auto it = entryOf_.constFind(id);
    return it == entryOf_.constEnd() ? QRect() : entries_[size_t(*it)].rect;
}

void HistoryList::syncCards() {
    const int from = offset();
    const int extent = horizontal_ ? viewport()->width() : viewport()->height();
    // Cards are kept half a screen beyond each side, so a short scroll finds them built.
    const int low = from - extent / 2, high = from + extent + extent / 2;
    // Cards still in range move from cards_ to this map, so whatever remains in cards_ afterwards
    // is out of range and can be retired.
    QHash<QString, HistoryCard*> keep;
    for (const Entry& entry : entries_) {
        if (entry.item < 0) continue;
        const int a = horizontal_ ? entry.rect.left() : entry.rect.top();
        const int b = horizontal_ ? entry.rect.right() : entry.rect.bottom();
        // At offset 1000 with 600 visible, the kept span is 700 to 1900; an entry that merely
        // touches it still gets a card.
        if (b < low || a > high) continue;
        const HistoryItem& item = items_[size_t(entry.item)];
        // take gives nullptr for an id without a card, which leads to a new one.
        HistoryCard* card = cards_.take(item.id);
        if (!card) {
            card = new HistoryCard(rail_, item, viewport());
            card->show();
        }
        const QPoint at = horizontal_ ? QPoint(entry.rect.left() - from, entry.rect.top())
                                      : QPoint(entry.rect.left(), entry.rect.top() - from);
        // Cards are children of the viewport, so their position is the entry's minus the offset
        // and has to be set again on every scroll.
        card->setGeometry(QRect(at, entry.rect.size()));
        keep.insert(item.id, card);
    }
    for (HistoryCard* card : std::as_const(cards_)) retire(card);
    cards_ = std::move(keep);
}

void HistoryList::retire(HistoryCard* card) {
    // Later: the card may be running the click that changed the list.
    Thumbnails::shared().forget(card);
    card->hide();
    card->deleteLater();
}

void HistoryList::updateHighlights() {
    for (HistoryCard* card : std::as_const(cards_)) card->updateHighlight();
}

// Scrolls by the least amount that shows the item. At offset 100 with 600 visible, an item from
// 650 to 800 gives a target of 200, while one already in view changes nothing. An id without an
// entry is ignored.
void HistoryList::scrollToItem(const QString& id, bool animated) {
    const QRect r = itemRect(id);
    if (r.isEmpty()) return;
    const int extent = horizontal_ ? viewport()->width() : viewport()->height();
    const int a = horizontal_ ? r.left() : r.top(), b = horizontal_ ? r.right() + 1 : r.bottom() + 1;
    int target = offset();
    if (a < target) target = a;
    else if (b > target + extent) target = b - extent;
    target = std::clamp(target, 0, mainScrollBar()->maximum());
    if (target == offset()) return;
    scroll_.stop();
    if (!animated) {
        mainScrollBar()->setValue(target);
        return;
    }
    // Starts from the present position, so a scroll interrupted halfway continues from there.
    scroll_.setStartValue(offset());
    scroll_.setEndValue(target);
    scroll_.start();
}

void HistoryList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Wrapping depends on the width, so rectangles are computed anew before the cards are placed
    // on them.
    layoutEntries();
    syncCards();
}

// Replaces the usual shifting of the viewport's contents: syncCards puts the cards in place and
// the update repaints the titles.
void HistoryList::scrollContentsBy(int, int) {
    syncCards();
    viewport()->update();
}

void HistoryList::paintEvent(QPaintEvent*) {
    if (horizontal_) return;
    QPainter p(viewport());
    p.setFont(titleFont());
    p.setPen(halvor::Theme::color(halvor::Theme::Token::inkSecondary));
    const int from = offset(), to = from + viewport()->height();
    for (const Entry& entry : entries_) {
        // Skips item entries, which have widgets of their own, and titles outside the visible
        // part.
        if (entry.item >= 0 || entry.rect.bottom() < from || entry.rect.top() > to) continue;
        p.drawText(entry.rect.translated(0, -from), Qt::AlignLeft | Qt::AlignVCenter, entry.title);
    }
}

void HistoryList::wheelEvent(QWheelEvent* event) {
    if (!horizontal_) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    // Over the strip a vertical wheel scrolls sideways: a line-based notch moves 10 points, a precise
    // delta moves as much as it says. A mostly horizontal swipe keeps its own meaning.
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    // Precise devices fill pixelDelta; otherwise the angle is used, where 120 units make one
    // notch.
    const bool precise = !pixels.isNull();
    const double dx = precise ? pixels.x() : angle.x() / 120.0;
    const double dy = precise ? pixels.y() : angle.y() / 120.0;
    // Also passes on a swipe with equal parts, since only a clearly vertical one is turned
    // sideways.
    if (!(std::abs(dx) < std::abs(dy))) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    const double step = precise ? dy : dy * 10;
    const int farthest = mainScrollBar()->maximum();
    // Turning the wheel up is positive and moves back towards the start: from offset 200, one
    // notch leads to 190. The clamp holds the result within the strip.
    mainScrollBar()->setValue(std::clamp(int(std::lround(offset() - step)), 0, farthest));
    event->accept();
}

}  // namespace pelvane
