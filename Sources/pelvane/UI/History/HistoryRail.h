#pragma once

#include "Models/SettingsEnums.h"
#include "History/HistoryItem.h"
#include "UI/History/HistoryRailModel.h"

#include <QWidget>
#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QStackedLayout;

namespace pelvane {

class AppSettings;
class HistoryCard;
class HistoryChipBar;
class HistoryList;
class HistoryStore;

// The panel's content: the header with "History", the close button and the filter chips, then the items
// as a vertical list grouped by day (side edges) or a horizontal strip (top edge), or the empty state.
// Owns the filter, the selection and the hover, which survive hiding and showing.
class HistoryRail : public QWidget {
    Q_OBJECT
public:
    // What the rail and its cards reach outside themselves.
    struct Actions {
        std::function<void()> close;
        std::function<void(const HistoryItem&)> edit;
        // Slides the panel out, then opens the trim window.
        std::function<void(const QString& path, CaptureKind kind)> trim;
        std::function<void(const QString& videoPath)> makeGIF;
        std::function<void(const HistoryItem& item, const QString& path)> upload;
        std::function<void(const QString& path)> reveal;
        std::function<void(const QString& title, const QString& body, double duration)> post;
    };

    HistoryRail(HistoryStore& store, AppSettings& settings, Actions actions, std::function<double()> now,
                QWidget* parent = nullptr);
    ~HistoryRail() override;

    HistoryFilter filter() const { return filter_; }
    void setFilter(HistoryFilter filter, bool animated = true);
    const std::optional<QString>& selection() const { return selection_; }
    void setSelection(std::optional<QString> id, bool scroll = true);
    const std::optional<QString>& hovered() const { return hovered_; }
    void setHovered(std::optional<QString> id);

    const std::vector<HistoryItem>& shown() const { return shown_; }
    std::optional<HistoryItem> selectedItem() const;
    void move(int delta);
    // Copies, says so, and closes the panel.
    void copy(const HistoryItem& item);

    HistoryEdge edge() const { return edge_; }
    bool topStrip() const { return edge_ == HistoryEdge::top; }
    double now() const { return now_(); }
    HistoryStore& store() const { return store_; }
    const Actions& actions() const { return actions_; }

    // Takes the keys and, on the first appearance, applies PELVANE_HISTORY_SELECT.
    void appeared();

    HistoryList* list() const { return list_; }
    HistoryChipBar* chips() const { return chips_; }
    QWidget* emptyState() const { return empty_; }
    QAbstractButton* closeButton() const { return close_; }
    // The card of an item while it is built (near the visible area), else nullptr.
    HistoryCard* card(const QString& id) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void reload();
    void applyEdge();
    void applySelectHook();

    HistoryStore& store_;
    AppSettings& settings_;
    Actions actions_;
    std::function<double()> now_;
    HistoryFilter filter_ = HistoryFilter::all;
    std::optional<QString> selection_;
    std::optional<QString> hovered_;
    std::vector<HistoryItem> shown_;
    HistoryEdge edge_ = HistoryEdge::right;
    bool appeared_ = false;

    QLabel* title_ = nullptr;
    QAbstractButton* close_ = nullptr;
    HistoryChipBar* chips_ = nullptr;
    QWidget* header_ = nullptr;
    HistoryList* list_ = nullptr;
    QWidget* empty_ = nullptr;
    QStackedLayout* body_ = nullptr;
};

}  // namespace pelvane
