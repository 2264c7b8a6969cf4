/*
 * Keeps the filtered items, the selection and the hover, and turns keys and clicks into calls on
 * its Actions. A change in the store or of the filter goes through reload(), which rebuilds
 * shown_, picks the list or the empty state and has the list lay itself out; a change of edge
 * rebuilds the header first. The selection is an item id and not an index, so it still names the
 * same item after shown_ is rebuilt, and selectedItem() looks it up there.
 */
#include "UI/History/HistoryRail.h"

#include "Halvor/SymbolIcon.h"
#include "Halvor/Theme.h"
#include "History/HistoryStore.h"
#include "Models/AppSettings.h"
#include "UI/History/HistoryCard.h"
#include "UI/History/HistoryChipBar.h"
#include "UI/History/HistoryList.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

namespace pelvane {

namespace {

// "xmark" on a faint circle.
class CloseButton : public QAbstractButton {
public:
    explicit CloseButton(QWidget* parent) : QAbstractButton(parent) {
        setToolTip("Close (Esc)");
        // A click leaves the keys with the rail, so arrows and Return go on working.
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(24, 24);
    }

protected:
    bool hitButton(const QPoint& pos) const override {
        // Only the circle takes clicks: the corner (0, 0) lies about 15.6 from the centre, outside
        // the radius of 12.
        return QLineF(pos, rect().center()).length() <= width() / 2.0;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = halvor::Theme::color(halvor::Theme::Token::ink);
        fill.setAlphaF(0.07);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(rect());
        const QImage icon = halvor::SymbolIcon::image("xmark", 10, halvor::Theme::color(halvor::Theme::Token::inkSecondary),
                                                      devicePixelRatioF());
        // An icon of 10 in a button of 24 leaves (24 - 10) / 2 = 7 on each side.
        p.drawImage(QPointF(7, 7), icon);
    }
};

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, bool secondary, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(halvor::Theme::font(pixelSize, weight));
    halvor::Theme::setInk(l, secondary ? halvor::Theme::Token::inkSecondary : halvor::Theme::Token::ink);
    return l;
}

}  // namespace

HistoryRail::HistoryRail(HistoryStore& store, AppSettings& settings, Actions actions, std::function<double()> now,
                         QWidget* parent)
    : QWidget(parent), store_(store), settings_(settings), actions_(std::move(actions)), now_(std::move(now)) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_TranslucentBackground);

    title_ = label("History", 15, QFont::DemiBold, false, this);
    close_ = new CloseButton(this);
    connect(close_, &QAbstractButton::clicked, this, [this] { actions_.close(); });
    chips_ = new HistoryChipBar(this);
    // setFilter() passes the choice back to the bar through setCurrent(), so a clicked chip and a
    // filter set from code take the same path.
    chips_->onChoose = [this](HistoryFilter f) { setFilter(f, true); };

    header_ = new QWidget(this);
    list_ = new HistoryList(*this, this);

    empty_ = new QWidget(this);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setContentsMargins(24, 24, 24, 24);
    emptyColumn->setSpacing(6);
    emptyColumn->addStretch(1);
    auto* symbol = new QLabel(empty_);
    symbol->setPixmap(QPixmap::fromImage(halvor::SymbolIcon::image(
        "clock.arrow.circlepath", 28, halvor::Theme::color(halvor::Theme::Token::inkSecondary), devicePixelRatioF())));
    symbol->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(symbol);
    auto* headline = label("No captures yet", 13, QFont::DemiBold, false, empty_);
    headline->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(headline);
    auto* hint = label("Captures you copy, save or upload appear here.", 12, QFont::Normal, true, empty_);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    emptyColumn->addWidget(hint);
    emptyColumn->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header_);
    auto* bodyHolder = new QWidget(this);
    body_ = new QStackedLayout(bodyHolder);
    body_->addWidget(list_);
    body_->addWidget(empty_);
    column->addWidget(bodyHolder, 1);

    // Connected before applySelectHook() adds its own slot to this signal. Qt calls slots in the
    // order of connection, so shown_ is already rebuilt when that one runs.
    connect(&store_, &HistoryStore::itemsChanged, this, &HistoryRail::reload);
    connect(&settings_, &AppSettings::changed, this, [this](SettingKey key) {
        if (key == SettingKey::historyEdge) applyEdge();
    });
    // Must come last: it fills the header and calls reload(), which needs the list, the empty
    // state and body_ in place.
    applyEdge();
}

HistoryRail::~HistoryRail() = default;

void HistoryRail::applyEdge() {
    edge_ = settings_.historyEdge();
    // A widget holds one layout at a time, so the old one has to go before a new one can be
    // installed. Deleting a layout leaves its widgets alive, which lets the title, chips and close
    // button be placed again. On the first call there is none, and deleting null does nothing.
    delete header_->layout();
    if (topStrip()) {
        auto* grid = new QGridLayout(header_);
        grid->setContentsMargins(16, 14, 16, 10);
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(title_);
        row->addStretch(1);
        row->addWidget(close_);
        grid->addLayout(row, 0, 0);
        // Shares the grid's one cell with the title row, so the chips are centred on the whole
        // header and not on the gap between the title and the close button.
        grid->addWidget(chips_, 0, 0, Qt::AlignCenter);
    } else {
        auto* rows = new QVBoxLayout(header_);
        rows->setContentsMargins(16, 16, 16, 12);
        rows->setSpacing(10);
        auto* row = new QHBoxLayout;
        row->addWidget(title_);
        row->addStretch(1);
        row->addWidget(close_);
        rows->addLayout(row);
        rows->addWidget(chips_, 0, Qt::AlignLeft);
    }
    reload();
}

// The empty state also appears when the filter matches nothing in a store that has items. The
// selection is left alone even if its item is no longer shown; it counts again once the item is
// back.
void HistoryRail::reload() {
    shown_ = HistoryRailModel::shown(store_.items(), filter_);
    body_->setCurrentWidget(shown_.empty() ? empty_ : static_cast<QWidget*>(list_));
    list_->reload();
}

void HistoryRail::setFilter(HistoryFilter filter, bool animated) {
    if (filter == filter_) return;
    filter_ = filter;
    chips_->setCurrent(filter, animated);
    reload();
}

// An empty id clears the selection. Setting the same id again returns early, so it neither
// repaints the cards nor scrolls.
void HistoryRail::setSelection(std::optional<QString> id, bool scroll) {
    if (id == selection_) return;
    selection_ = std::move(id);
    list_->updateHighlights();
    if (scroll && selection_) list_->scrollToItem(*selection_, true);
}

void HistoryRail::setHovered(std::optional<QString> id) {
    if (id == hovered_) return;
    hovered_ = std::move(id);
    list_->updateHighlights();
}

// Gives nothing when the selected item is filtered out or gone, so Return and Ctrl+E cannot act on
// an item the user does not see. The result is a copy and stays valid if shown_ is rebuilt.
std::optional<HistoryItem> HistoryRail::selectedItem() const {
    if (!selection_) return std::nullopt;
    for (const HistoryItem& item : shown_)
        if (item.id == *selection_) return item;
    return std::nullopt;
}

// moveTarget() answers with an index into shown_, or with nothing, and then the selection stays.
// The new selection is scrolled into view by setSelection()'s default.
void HistoryRail::move(int delta) {
    const auto target = HistoryRailModel::moveTarget(shown_, selection_, delta);
    if (target) setSelection(shown_[*target].id);
}

void HistoryRail::copy(const HistoryItem& item) {
    store_.copy(item);
    actions_.post("Copied", HistoryRailModel::copiedBody(item), 2);
    actions_.close();
}

HistoryCard* HistoryRail::card(const QString& id) const { return list_->card(id); }

void HistoryRail::appeared() {
    // Taken at every showing, while the select hook below runs at the first one only.
    setFocus(Qt::OtherFocusReason);
    if (appeared_) return;
    appeared_ = true;
    applySelectHook();
}

void HistoryRail::applySelectHook() {
    if (!qEnvironmentVariableIsSet("PELVANE_HISTORY_SELECT")) return;
    const auto hook = HistoryRailModel::parseSelectHook(qEnvironmentVariable("PELVANE_HISTORY_SELECT"));
    if (!hook) return;
    // Not animated, and a no-op when the hook names the filter already in force.
    setFilter(hook->filter, false);
    // On the next turn, once the filter has taken effect.
    const auto select = [this, index = hook->index] {
        QTimer::singleShot(0, this, [this, index] {
            // The index is checked when the timer fires, against the items shown by then. With
            // three items 0 to 2 select one, and 3 or -1 clears the selection.
            if (index >= 0 && index < static_cast<long long>(shown_.size())) setSelection(shown_[size_t(index)].id);
            else setSelection(std::nullopt);
        });
    };
    if (!store_.scanning()) {
        select();
        return;
    }
    // At launch the first scan has not listed the files yet: the index counts them once it has.
    auto listed = std::make_shared<QMetaObject::Connection>();
    *listed = connect(&store_, &HistoryStore::itemsChanged, this, [this, listed, select] {
        // Changes reported while the scan is still running are passed over. The first one after it
        // ends the connection, so later changes do not move the user's selection.
        if (store_.scanning()) return;
        disconnect(*listed);
        select();
    });
}

void HistoryRail::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Down:
    case Qt::Key_Right:
        move(1);
        return;
    case Qt::Key_Up:
    case Qt::Key_Left:
        move(-1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Without a selected item in view the key is still consumed and nothing is copied.
        if (const auto item = selectedItem()) copy(*item);
        return;
    case Qt::Key_Escape:
        actions_.close();
        return;
    case Qt::Key_E:
        if (event->modifiers() & Qt::ControlModifier) {
            const auto item = selectedItem();
            // For a text, a video or no selection, Ctrl+E falls through to ignore() like a plain
            // E.
            if (item && item->kind == CaptureKind::image) {
                actions_.edit(*item);
                return;
            }
        }
        break;
    default:
        break;
    }
    // Hands unhandled keys on to the parent widget, which Qt does only for events left ignored.
    event->ignore();
}

}  // namespace pelvane
