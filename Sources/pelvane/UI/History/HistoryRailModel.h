#pragma once

#include "History/HistoryItem.h"

#include <QLocale>
#include <QString>
#include <QTime>
#include <optional>
#include <vector>

namespace pelvane {

// The rail's filter chips, in the order they are shown.
enum class HistoryFilter { all, screenshots, gifs, videos, text };

namespace HistoryRailModel {

inline constexpr HistoryFilter filters[] = {HistoryFilter::all, HistoryFilter::screenshots, HistoryFilter::gifs,
                                            HistoryFilter::videos, HistoryFilter::text};

// The chip's label, also the filter's name in PELVANE_HISTORY_SELECT.
QString label(HistoryFilter filter);
// Exactly one of the five labels, case-sensitive.
std::optional<HistoryFilter> filterNamed(const QString& label);
bool admits(HistoryFilter filter, CaptureKind kind);

// The store's items the filter admits, in their order.
std::vector<HistoryItem> shown(const std::vector<HistoryItem>& items, HistoryFilter filter);

struct Section {
    QString title;
    std::vector<HistoryItem> items;
    bool operator==(const Section&) const = default;
};
// "Today", "Yesterday", else the weekday, day and month in the locale's arrangement; `now` in history
// seconds, days in local time.
QString dayTitle(double date, double now);
// Consecutive items of one title share a section; equal titles apart make two.
std::vector<Section> sections(const std::vector<HistoryItem>& shown, double now);

// The index the selection moves to by `delta`, clamped; a selection not in `shown` counts as none.
std::optional<size_t> moveTarget(const std::vector<HistoryItem>& shown, const std::optional<QString>& selection,
                                 int delta);

// PELVANE_HISTORY_SELECT: a chip label, optionally ":" and an item index (0 when missing or unreadable).
struct SelectHook {
    HistoryFilter filter;
    long long index = 0;
    bool operator==(const SelectHook&) const = default;
};
std::optional<SelectHook> parseSelectHook(const QString& value);

// The card's line under the preview: time (side rail) or a relative phrase (top strip), then the kind's
// facts, joined with " · ".
QString metaLine(const HistoryItem& item, bool topStrip, double now);
// Hours and minutes in the locale's short form, never seconds (the C locale's short form has them).
QString shortTime(const QTime& time, const QLocale& locale);
// "5 minutes ago", "yesterday": the locale's phrase for `date` seen from `now`.
QString relativePhrase(double date, double now);
// The body of the "Copied" notice: for a text its first non-blank line, at most this many characters.
constexpr int copiedBodyLength = 80;
QString copiedBody(const HistoryItem& item);

}  // namespace HistoryRailModel

}  // namespace pelvane
