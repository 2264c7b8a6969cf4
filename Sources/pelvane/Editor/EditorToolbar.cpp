/*
 * Builds one row of chips and turns each press into an EditorAction for a single handler. The
 * toolbar also mirrors the selected tool, colour and size, which the setters update from outside;
 * setSelectedTool, for one, changes only highlights and sends nothing back. applyChromeSettings
 * turns the settings into a radius and colours, hands the tint to the chips and keeps the rest for
 * paintEvent. The size popover is a child of the window rather than of the toolbar, so the toolbar
 * has to take it down itself.
 */
#include "Editor/EditorToolbar.h"

#include "Models/AppSettings.h"
#include "Models/Color.h"
#include "Models/Hotkey.h"
#include "Editor/ColorChip.h"
#include "Editor/SizeChip.h"
#include "Editor/SizePopover.h"
#include "Editor/TextOptionsControl.h"
#include "Editor/ToolbarItems.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace pelvane {

namespace {

// The user's own binding wins; a shortcut that is missing from the map shows its default.
QString shortcut(const AppSettings& settings, EditorShortcut which) {
    const auto& map = settings.editorShortcuts();
    const auto it = map.find(which);
    return (it != map.end() ? it->second : defaultHotkey(which)).displayString();
}

// Lists the settings that applyChromeSettings reads. One that is read there but missing here would
// not take effect until some other look setting changed.
bool isLookSetting(SettingKey key) {
    return key == SettingKey::toolbarOpacity || key == SettingKey::toolbarBgColorHex ||
           key == SettingKey::toolbarIconColorHex || key == SettingKey::toolbarCornerRadius;
}

}  // namespace

EditorToolbar::EditorToolbar(AppSettings& settings, bool showsSize, Handler handler, QWidget* parent)
    : QWidget(parent), settings_(settings), handler_(std::move(handler)), showsSize_(showsSize) {
    setObjectName(QStringLiteral("EditorToolbar"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // No chip exists yet, so this first pass only sets the radius and colours. The pass at the end
    // of the constructor reaches the chips.
    applyChromeSettings();

    stack_ = new QHBoxLayout(this);
    stack_->setSpacing(4);
    stack_->setContentsMargins(12, 6, 12, 6);
    // This stretch and the one after the last chip share the spare width, which keeps the row
    // centred when the toolbar is wider than it needs.
    stack_->addStretch(1);

    QPointer<EditorToolbar> self(this);
    for (const auto& item : ToolbarItems::tools) {
        QString tip = QString::fromUtf8(item.tip);
        if (item.tool == Tool::text) tip = QStringLiteral("Text (%1)").arg(shortcut(settings, EditorShortcut::text));
        auto* chip = new ToolbarChip(item.icon, tip, ToolbarChip::onScreen, this);
        const Tool tool = item.tool;
        chip->onClick = [self, tool] {
            if (!self) return;
            // Pressing the active tool switches it off. The comparison uses the selection at the
            // time of the press, so it also respects a tool set through setSelectedTool.
            const Tool next = tool == self->selectedTool_ ? Tool::none : tool;
            self->setSelectedTool(next);
            self->handler_(EditorAction::selectTool(next));
        };
        toolButtons_[item.tool] = chip;
        // The text chip is created here with the others but placed after the separator, so that
        // its options can follow it directly.
        if (item.tool != Tool::text) stack_->addWidget(chip);
    }
    addSeparator();
    // Relies on the tools table holding a text entry; operator[] would otherwise insert a null
    // chip, which the recolouring loop would then dereference.
    stack_->addWidget(toolButtons_[Tool::text]);
    textOptions_ = new TextOptionsControl(28, this);
    // Stays hidden, and so takes no room in the row, until showTextOptions is given options.
    textOptions_->hide();
    textOptions_->onChange = [self](const TextOptions& options) {
        if (self) self->handler_(EditorAction::setTextOptions(options));
    };
    stack_->addWidget(textOptions_);
    addSeparator();

    colorChip_ = new ColorChip(this);
    colorChip_->setColor(selectedColor_);
    colorChip_->onColorChange = [self](const QColor& color) {
        if (!self) return;
        self->selectedColor_ = color;
        self->handler_(EditorAction::selectColor(color));
    };
    stack_->addWidget(colorChip_);
    addSeparator();

    // Without the size chip sizeChip_ stays null, and the methods that use it test for that.
    if (showsSize_) {
        sizeChip_ = new SizeChip(this);
        sizeChip_->onClick = [self] {
            if (self) self->toggleSizePopover();
        };
        stack_->addWidget(sizeChip_);
        addSeparator();
    }

    // Makes a press handler that carries its own copy of the action and a guarded pointer to the
    // toolbar.
    const auto action = [self](EditorAction a) {
        return [self, a] {
            if (self) self->handler_(a);
        };
    };
    addChip(Lucide::undo, QStringLiteral("Undo (%1)").arg(shortcut(settings, EditorShortcut::undo)))->onClick =
        action(EditorAction::undo());
    addChip(Lucide::redo, QStringLiteral("Redo (%1)").arg(shortcut(settings, EditorShortcut::redo)))->onClick =
        action(EditorAction::redo());
    addSeparator();
    addChip(Lucide::copy, QStringLiteral("Copy (%1)").arg(shortcut(settings, EditorShortcut::copy)))->onClick =
        action(EditorAction::copy());
    addChip(Lucide::scanText, QStringLiteral("Copy Text (%1)").arg(settings.hotkeyText().displayString()))->onClick =
        action(EditorAction::copyText());
    addChip(Lucide::save, QStringLiteral("Save (%1)").arg(shortcut(settings, EditorShortcut::save)))->onClick =
        action(EditorAction::save());
    addChip(Lucide::cloudUpload, QStringLiteral("Upload (%1)").arg(shortcut(settings, EditorShortcut::upload)))
        ->onClick = action(EditorAction::upload());
    addChip(Lucide::x, QStringLiteral("Cancel (%1)").arg(Hotkey{53, 0}.displayString()))->onClick = action(EditorAction::close());
    stack_->addStretch(1);

    applyChromeSettings();
    // Queued, so the recolouring runs from the event loop after the code that changed the setting
    // has returned.
    connect(&settings, &AppSettings::changed, this, [this](SettingKey key) {
        if (isLookSetting(key)) applyChromeSettings();
    }, Qt::QueuedConnection);
}

EditorToolbar::~EditorToolbar() {
    if (sizePopover_) {
        // The guarded pointer inside onClose is still valid during this destructor, so its null
        // check would not stop the call. Clearing the callback does.
        sizePopover_->onClose = nullptr;
        delete sizePopover_.data();
    }
}

// The order of the calls is the order of actionChips(), which callers index by position.
ToolbarChip* EditorToolbar::addChip(Lucide icon, const QString& tip) {
    auto* chip = new ToolbarChip(icon, tip, ToolbarChip::onScreen, this);
    stack_->addWidget(chip);
    actionChips_.push_back(chip);
    return chip;
}

void EditorToolbar::addSeparator() {
    auto* separator = new QWidget(this);
    separator->setFixedSize(1, 22);
    // The line is just the widget's filled background; applyChromeSettings gives it its colour
    // through the palette.
    separator->setAutoFillBackground(true);
    stack_->addWidget(separator);
    separators_.push_back(separator);
}

// Uses find so that asking for a tool without a chip, such as none, gives null and adds nothing to
// the map.
ToolbarChip* EditorToolbar::toolChip(Tool tool) const {
    const auto it = toolButtons_.find(tool);
    return it == toolButtons_.end() ? nullptr : it->second;
}

// The layout leaves hidden widgets out, so the result grows and shrinks with the text options.
int EditorToolbar::fittingWidth() const { return stack_->minimumSize().width(); }

void EditorToolbar::setSelectedTool(Tool tool) {
    selectedTool_ = tool;
    // With none selected no chip is lit.
    for (const auto& [t, chip] : toolButtons_) chip->setHighlighted(t == tool && tool != Tool::none);
}

void EditorToolbar::setSelectedColor(const QColor& color) {
    selectedColor_ = color;
    colorChip_->setColor(color);
}

void EditorToolbar::showTextOptions(const std::optional<TextOptions>& options) {
    const bool wasHidden = textOptions_->isHidden();
    if (options) {
        textOptions_->set(*options);
        textOptions_->show();
    } else {
        textOptions_->hide();
    }
    // Only a real appearance or disappearance is reported, not new values in options already
    // shown. The layout is activated first, so a listener that calls fittingWidth() gets the new
    // width.
    if (wasHidden != textOptions_->isHidden()) {
        stack_->activate();
        if (onWidthChange) onWidthChange();
    }
}

void EditorToolbar::setCurrentSize(int64_t width, int64_t height) {
    currentWidth_ = width;
    currentHeight_ = height;
    if (sizeChip_) sizeChip_->set(width, height);
}

void EditorToolbar::toggleSizePopover() {
    if (!sizeChip_) return;
    // A second press closes the open popover, and its onClose then does the clearing up.
    if (sizePopover_) {
        sizePopover_->dismiss();
        return;
    }
    // Inside the toolbar's window, so it takes the keys the window gets.
    QWidget* host = window();
    auto* popover = new SizePopover(currentWidth_, currentHeight_, host);
    popover->opener = sizeChip_;
    QPointer<EditorToolbar> self(this);
    popover->onApply = [self](int64_t w, int64_t h) {
        if (self) self->handler_(EditorAction::setSize(w, h));
    };
    popover->onClose = [self] {
        if (!self) return;
        if (self->sizeChip_) self->sizeChip_->setHighlighted(false);
        // Forgetting the popover makes the next press open a new one instead of dismissing one
        // that has closed.
        self->sizePopover_ = nullptr;
    };
    // The pointer and the highlight are set before popUp, so a close at any later moment finds
    // both in place and undoes them.
    sizePopover_ = popover;
    sizeChip_->setHighlighted(true);
    popover->popUp(QRect(sizeChip_->mapTo(host, QPoint(0, 0)), sizeChip_->size()));
}

void EditorToolbar::applyChromeSettings() {
    radius_ = settings_.toolbarCornerRadius();
    // A negative or non-finite radius becomes 0, which draws square corners.
    if (!std::isfinite(radius_) || radius_ < 0) radius_ = 0;
    glass_ = settings_.toolbarBgColorHex() == QStringLiteral("glass");
    if (glass_) {
        background_ = Qt::transparent;
    } else {
        const double opacity = settings_.toolbarOpacity();
        QColor bg = Rgb::fromHex(settings_.toolbarBgColorHex()).value_or(Rgb{0.12, 0.12, 0.12}).toQColor();
        // Opacity is brought into 0 to 1, so 1.4 counts as 1, and a non-finite value counts as
        // opaque. It applies to plain colours only; glass has its own veil.
        bg.setAlphaF(std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0);
        background_ = bg;
    }
    const auto iconRgb = Rgb::fromHex(settings_.toolbarIconColorHex());
    // An unreadable icon colour falls back to the palette's text colour.
    icon_ = iconRgb ? iconRgb->toQColor() : palette().color(QPalette::WindowText);
    for (const auto& [tool, chip] : toolButtons_) {
        chip->setTint(icon_);
        chip->setHighlighted(chip->isHighlighted());
    }
    for (ToolbarChip* chip : actionChips_) {
        chip->setTint(icon_);
        chip->setHighlighted(chip->isHighlighted());
    }
    if (sizeChip_) sizeChip_->setTint(icon_);
    if (colorChip_) colorChip_->setTint(icon_);
    if (textOptions_) textOptions_->setTint(icon_);
    QColor line = icon_;
    line.setAlphaF(0.25);
    for (QWidget* separator : separators_) {
        QPalette p = separator->palette();
        p.setColor(QPalette::Window, line);
        separator->setPalette(p);
    }
    update();
}

void EditorToolbar::setBackdrop(const QImage& image) {
    // Kept even when the background is not glass, so a later switch to glass has something to
    // draw.
    backdrop_ = image.isNull() ? QImage() : blurred(image);
    if (glass_) update();
}

QImage EditorToolbar::blurred(const QImage& image) {
    if (image.isNull()) return image;
    // Down to an eighth and back, smoothly both ways: a cheap, soft blur.
    const QSize small((image.width() + 7) / 8, (image.height() + 7) / 8);
    // A second halving follows the first reduction: a width of 800 goes to 100, then 50, then back
    // to 800. Rounding up and the floor of 1 keep tiny images from reaching size 0: a width of 5
    // becomes 1 and stays 1.
    const QImage reduced = image.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .scaled(QSize(std::max(1, small.width() / 2), std::max(1, small.height() / 2)),
                                       Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage out = reduced.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out;
}

void EditorToolbar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius_, radius_);
    if (glass_) {
        // The image and the veil are plain rectangles, so the clip gives them the rounded corners.
        // The other background fills the rounded path itself.
        painter.setClipPath(shape);
        if (!backdrop_.isNull()) painter.drawImage(QRectF(rect()), backdrop_);
        // The menu material: the window colour, mostly opaque, over the blurred screen.
        QColor veil = palette().color(QPalette::Window);
        veil.setAlphaF(0.72);
        painter.fillRect(rect(), veil);
        return;
    }
    painter.fillPath(shape, background_);
}

}  // namespace pelvane
