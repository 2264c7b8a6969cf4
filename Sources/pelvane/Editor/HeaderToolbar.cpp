/*
 * Lays out a header bar as two clusters of pill groups: tools, text options, colour and undo/redo
 * lead, while the output chips and the Save button sit at the right edge. Clicks become
 * EditorAction values handed to one handler. The leading cluster is centred on an outside anchor
 * widget as far as the space allows. A cluster changing size, or the anchor or the toolbar
 * changing size or position, leads to place(), which positions both clusters and repaints the
 * shadows behind the pills.
 */
#include "Editor/HeaderToolbar.h"

#include "Halvor/Theme.h"
#include "Models/AppSettings.h"
#include "Models/Hotkey.h"
#include "Editor/AccentButton.h"
#include "Editor/ColorChip.h"
#include "Editor/PillGroup.h"
#include "Editor/TextOptionsControl.h"
#include "Editor/ToolbarChip.h"
#include "Editor/ToolbarItems.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

// The least space between the two clusters. leadingX and minimumSizeHint both count it, so the
// minimum width is just enough for the gap to hold.
constexpr int clusterGap = 12;

QString shortcut(EditorShortcut which) {
    return AppSettings::shared().binding(which).get().displayString();
}

// A row of groups, spaced 8 apart, always at the size its content asks for.
QWidget* makeCluster(QWidget* parent, const std::vector<QWidget*>& views) {
    auto* cluster = new QWidget(parent);
    auto* stack = new QHBoxLayout(cluster);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    // With this constraint the layout resizes the cluster itself when its content changes; that
    // resize is the event the toolbar's filter waits for.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    for (QWidget* view : views) stack->addWidget(view, 0, Qt::AlignVCenter);
    return cluster;
}

}  // namespace

HeaderToolbar::HeaderToolbar(Handler handler, QWidget* parent) : QWidget(parent), handler_(std::move(handler)) {
    setObjectName(QStringLiteral("HeaderToolbar"));
    setFocusPolicy(Qt::NoFocus);
    // The callbacks hold this guarded pointer, which turns null with the toolbar, so one that
    // outlives it does nothing.
    QPointer<HeaderToolbar> self(this);

    for (const auto& item : ToolbarItems::tools) {
        QString tip = QString::fromUtf8(item.tip);
        // The text tool's tip is built here because it names the configured shortcut, read once
        // during construction.
        if (item.tool == Tool::text) tip = QStringLiteral("Text (%1)").arg(shortcut(EditorShortcut::text));
        ToolbarChip* chip = makeChip(item.icon, tip);
        const Tool tool = item.tool;
        chip->onClick = [self, tool] {
            if (!self) return;
            // A click on the tool already selected turns it off. The chips are updated before the
            // handler runs, so the handler sees the new selection.
            const Tool next = tool == self->selectedTool_ ? Tool::none : tool;
            self->setSelectedTool(next);
            self->handler_(EditorAction::selectTool(next));
        };
        toolButtons_[tool] = chip;
    }

    textOptions_ = new TextOptionsControl(28, this);
    textOptions_->hide();
    textOptions_->onChange = [self](const TextOptions& options) {
        if (self) self->handler_(EditorAction::setTextOptions(options));
    };
    colorChip_ = new ColorChip(this);
    colorChip_->plain = true;
    colorChip_->onColorChange = [self](const QColor& color) {
        if (self) self->handler_(EditorAction::selectColor(color));
    };

    // Wraps an action in a click callback that carries its own copy of it, since the callback runs
    // long after the constructor has returned.
    const auto send = [self](EditorAction action) {
        return [self, action] {
            if (self) self->handler_(action);
        };
    };
    // Also records the chip in actionChips_, the list applyAppearance recolours; a chip made with
    // makeChip alone would miss theme changes.
    const auto actionChip = [&](Lucide icon, const QString& tip, EditorAction action) {
        ToolbarChip* chip = makeChip(icon, tip);
        chip->onClick = send(action);
        actionChips_.push_back(chip);
        return chip;
    };
    ToolbarChip* undo = actionChip(Lucide::undo, QStringLiteral("Undo (%1)").arg(shortcut(EditorShortcut::undo)),
                                   EditorAction::undo());
    ToolbarChip* redo = actionChip(Lucide::redo, QStringLiteral("Redo (%1)").arg(shortcut(EditorShortcut::redo)),
                                   EditorAction::redo());
    ToolbarChip* copy = actionChip(Lucide::copy, QStringLiteral("Copy (%1)").arg(shortcut(EditorShortcut::copy)),
                                   EditorAction::copy());
    ToolbarChip* copyText =
        actionChip(Lucide::scanText,
                   QStringLiteral("Copy Text (%1)").arg(AppSettings::shared().hotkeyText().displayString()),
                   EditorAction::copyText());
    ToolbarChip* upload = actionChip(Lucide::cloudUpload,
                                     QStringLiteral("Upload (%1)").arg(shortcut(EditorShortcut::upload)),
                                     EditorAction::upload());
    saveButton_ = new AccentButton(QStringLiteral("Save"), send(EditorAction::save()), this);
    saveButton_->setToolTip(QStringLiteral("Save (%1)").arg(shortcut(EditorShortcut::save)));

    std::vector<QWidget*> tools;
    // The text tool is left out here because it shares the next pill with its options.
    for (const auto& item : ToolbarItems::tools)
        if (item.tool != Tool::text) tools.push_back(toolButtons_[item.tool]);
    // The order matters: pills 0 to 3 make the leading cluster and pill 4 the trailing one, and
    // showTextOptions and minimumSizeHint reach the text pill as index 1.
    pills_ = {new PillGroup(tools), new PillGroup({toolButtons_[Tool::text], textOptions_}),
              new PillGroup({colorChip_}), new PillGroup({undo, redo}), new PillGroup({copy, copyText, upload})};
    leading_ = makeCluster(this, {pills_[0], pills_[1], pills_[2], pills_[3]});
    trailing_ = makeCluster(this, {pills_[4], saveButton_});
    // The clusters size themselves to their content; a change (the text options coming or going) moves
    // them and changes what the toolbar needs.
    leading_->installEventFilter(this);
    trailing_->installEventFilter(this);
    // Laying out now gives the clusters their real sizes, which place() reads below.
    leading_->layout()->activate();
    trailing_->layout()->activate();

    halvor::Theme::follow(this, [this] { applyAppearance(); });
    place();
}

HeaderToolbar::~HeaderToolbar() = default;

ToolbarChip* HeaderToolbar::makeChip(Lucide icon, const QString& tip) {
    auto* chip = new ToolbarChip(icon, tip, ToolbarChip::header, this);
    chip->accentSelection = true;
    return chip;
}

void HeaderToolbar::applyAppearance() {
    // The system appearance alone: the on-screen toolbar's look settings never reach the header.
    const bool dark = halvor::Appearance::shared().isDark();
    label_ = halvor::Theme::color(halvor::Theme::Token::ink);
    const QColor accent = halvor::Theme::accent();
    // The chips' accent square and hover wash come from their palette.
    QPalette p = palette();
    // Child widgets inherit these roles from the toolbar's palette, so it is set before the chips
    // are recoloured.
    p.setColor(QPalette::WindowText, label_);
    p.setColor(QPalette::Highlight, accent);
    setPalette(p);
    const auto recolor = [this](ToolbarChip* chip) {
        chip->setTint(label_);
        chip->setHighlighted(chip->isHighlighted());
    };
    for (const auto& [tool, chip] : toolButtons_) recolor(chip);
    for (ToolbarChip* chip : actionChips_) recolor(chip);
    colorChip_->setTint(label_);
    textOptions_->setTint(label_);
    saveButton_->setAccent(accent);
    for (PillGroup* pill : pills_) pill->setDark(dark);
    update();
}

// Only moves the highlight and never calls the handler, so the owner can mirror its own state here
// without an echo. Tool::none clears every chip.
void HeaderToolbar::setSelectedTool(Tool tool) {
    selectedTool_ = tool;
    for (const auto& [t, chip] : toolButtons_) chip->setHighlighted(tool != Tool::none && t == tool);
}

void HeaderToolbar::setSelectedColor(const QColor& color) { colorChip_->setColor(color); }

void HeaderToolbar::showTextOptions(const std::optional<TextOptions>& options) {
    // Without options the control is only hidden and keeps the values it last had.
    if (options) textOptions_->set(*options);
    textOptions_->setVisible(options.has_value());
    // Settle the new width now, so the window's minimum and the centring follow at once.
    pills_[1]->layout()->activate();
    // The pill goes first because the cluster's size is computed from the pill's.
    leading_->layout()->activate();
}

// Moves the event filter from the old anchor to the new one. With null the leading cluster goes to
// the left edge.
void HeaderToolbar::centerTools(QWidget* anchor) {
    if (anchor_) anchor_->removeEventFilter(this);
    anchor_ = anchor;
    if (anchor) anchor->installEventFilter(this);
    place();
}

Tool HeaderToolbar::selectedTool() const { return selectedTool_; }

ToolbarChip* HeaderToolbar::toolChip(Tool tool) const {
    const auto it = toolButtons_.find(tool);
    return it == toolButtons_.end() ? nullptr : it->second;
}

// Centres the leading cluster on anchorX but stops it short of the trailing one, and never left of
// 0. With anchorX 500, leading 400 and trailing 200, a width of 1000 gives min(300, 388) = 300; a
// width of 800 gives min(300, 188) = 188; at 600 the limit is -12, so the result is 0 and the gap
// is lost.
int HeaderToolbar::leadingX(double anchorX, int leadingWidth, int trailingWidth, int width) {
    const double centred = anchorX - leadingWidth / 2.0;
    const double rightmost = width - trailingWidth - clusterGap - leadingWidth;
    return std::max(0, static_cast<int>(std::floor(std::min(centred, rightmost))));
}

QSize HeaderToolbar::minimumSizeHint() const {
    const QSize l = leading_->size(), t = trailing_->size();
    // The text options come and go with the tool: their room is kept while they are hidden, so choosing
    // the text tool never widens the window (which would move the image under the pointer).
    const int textRoom = textOptions_->isHidden() ? textOptions_->sizeHint().width() + pills_[1]->layout()->spacing() : 0;
    // Room below the pills for their shadow.
    return QSize(l.width() + textRoom + clusterGap + t.width(), std::max(l.height(), t.height()) + 4);
}

QSize HeaderToolbar::sizeHint() const { return minimumSizeHint(); }

void HeaderToolbar::place() {
    const QSize l = leading_->size(), t = trailing_->size();
    trailing_->move(width() - t.width(), (height() - t.height()) / 2);
    double anchorX = 0;
    if (anchor_) {
        // Only the horizontal centre matters, so y is left at 0.
        const QPointF centre(anchor_->width() / 2.0, 0);
        // The two may live in different windows while the host is being put together.
        anchorX = anchor_->window() == window() ? mapFrom(window(), anchor_->mapTo(window(), centre)).x()
                                                : mapFromGlobal(anchor_->mapToGlobal(centre)).x();
    } else {
        // Half the cluster's own width makes the centred position come out as 0.
        anchorX = l.width() / 2.0;
    }
    leading_->move(leadingX(anchorX, l.width(), t.width(), width()), (height() - l.height()) / 2);
    // The shadows are painted by the toolbar at the pills' positions, so moving a cluster needs a
    // repaint here too.
    update();
}

void HeaderToolbar::resizeEvent(QResizeEvent*) { place(); }

// The anchor's centre is measured in the toolbar's coordinates, so it shifts when the toolbar
// moves even if the anchor stays put.
void HeaderToolbar::moveEvent(QMoveEvent*) { place(); }

bool HeaderToolbar::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if ((watched == leading_ || watched == trailing_) && type == QEvent::Resize) {
        // Tells the parent layout to ask for minimumSizeHint again, as it depends on the cluster
        // sizes.
        updateGeometry();
        place();
    } else if (watched == anchor_ && (type == QEvent::Resize || type == QEvent::Move)) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void HeaderToolbar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (PillGroup* pill : pills_) {
        // Asks about visibility relative to the toolbar, so a pill hidden on its own leaves no
        // shadow.
        if (!pill->isVisibleTo(this)) continue;
        // The pills sit inside the clusters, so their origin is mapped to the toolbar. Children
        // are drawn after their parent, which puts the shadow beneath the pill.
        PillGroup::paintShadow(painter, QRectF(pill->mapTo(this, QPoint(0, 0)), pill->size()));
    }
}

}  // namespace pelvane
