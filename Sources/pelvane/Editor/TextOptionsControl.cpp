/*
 * Shows text options on two chips and changes them through menus. options_ holds the current
 * choice: set stores it and refreshes the chips, while choose, which the menu entries call, also
 * reports it through onChange. Each menu is built from options_ when its chip is pressed, so its
 * check marks fit the current choice. menu_ tracks the open menu, and the two chips share it, so
 * opening one closes the other.
 */
#include "Editor/TextOptionsControl.h"

#include "Annotation/TextLook.h"
#include "Editor/MenuChip.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <cmath>

namespace pelvane {

namespace {

QFont menuBaseFont() {
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

TextOptionsControl::TextOptionsControl(int height, QWidget* parent)
    : QWidget(parent), tint_(palette().color(QPalette::WindowText)) {
    setFocusPolicy(Qt::NoFocus);
    sizeButton_ = new MenuChip(this);
    styleButton_ = new MenuChip(this);
    sizeButton_->setToolTip(QStringLiteral("Text size (scroll to change)"));
    sizeButton_->setAccessibleName(QStringLiteral("Text size (scroll to change)"));
    styleButton_->setToolTip(QStringLiteral("Font and style"));
    styleButton_->setAccessibleName(QStringLiteral("Font and style"));
    sizeButton_->setFixedHeight(height);
    styleButton_->setFixedHeight(height);
    divider_ = new QWidget(this);
    divider_->setFixedSize(1, 16);
    // The divider has no painting of its own: it is filled with its palette's Window colour, which
    // setTint supplies.
    divider_->setAutoFillBackground(true);
    auto* stack = new QHBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    stack->addWidget(sizeButton_, 0, Qt::AlignVCenter);
    stack->addWidget(divider_, 0, Qt::AlignVCenter);
    stack->addWidget(styleButton_, 0, Qt::AlignVCenter);
    QPointer<TextOptionsControl> self(this);
    sizeButton_->onPress = [self] {
        if (self) self->open(self->sizeButton_, self->sizeMenu());
    };
    styleButton_->onPress = [self] {
        if (self) self->open(self->styleButton_, self->styleMenu());
    };
    // Comes last because it uses both chips and the divider. Through set it also gives the chips
    // their first content, from the default options.
    setTint(tint_);
}

// An open menu lives in the window, which may outlive the control (the overlay's views are kept).
TextOptionsControl::~TextOptionsControl() {
    if (menu_) {
        // Dropped before the delete so that the handler cannot run while the control is being
        // destroyed.
        menu_->onClose = nullptr;
        delete menu_.data();
    }
}

void TextOptionsControl::open(MenuChip* chip, std::vector<MenuEntry> entries) {
    // A second press on the chip of the open menu closes it.
    if (menu_) {
        // Read before dismiss, since closing the menu can change the answer. For the other chip it
        // is false, so that chip's menu opens in place of the first.
        const bool same = chip->isOpen();
        menu_->dismiss();
        if (same) return;
    }
    menu_ = chip->popUp(std::move(entries));
}

void TextOptionsControl::set(const TextOptions& options) {
    options_ = options;
    // Only the label is rounded: a size of 20.4 shows as "20 pt" while options_ keeps 20.4.
    sizeButton_->setContent(QString::number(std::lround(options.size)) + QStringLiteral(" pt"), QImage());
    styleButton_->setContent(std::nullopt, preview(options.style, options.font, 15, 20, tint_));
    // The label's width can change with the number, so the parent's layout has to ask for the size
    // again.
    updateGeometry();
}

// Ends by calling set with the unchanged options, because the preview letter is an image with the
// tint drawn into it and has to be made again.
void TextOptionsControl::setTint(const QColor& tint) {
    tint_ = tint;
    sizeButton_->setTint(tint);
    styleButton_->setTint(tint);
    QColor line = tint;
    line.setAlphaF(0.18);
    QPalette p = divider_->palette();
    p.setColor(QPalette::Window, line);
    divider_->setPalette(p);
    set(options_);
}

// Stores the options before reporting them, so a handler that calls options() already sees the new
// ones. Callers of set get no report, which lets an owner pass options back in without a loop.
void TextOptionsControl::choose(const TextOptions& options) {
    set(options);
    if (onChange) onChange(options);
}

QImage TextOptionsControl::preview(TextStyle style, const TextFont& font, double size, double side, const QColor& color) {
    const double dpr = 2;
    // A side of 20 makes an image of 40 by 40 pixels; the device pixel ratio lets the painter keep
    // working in a 20 by 20 space.
    QImage image(QSize(std::lround(side * dpr), std::lround(side * dpr)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    const TextOptions options{size, style, font};
    const QString letter = QStringLiteral("A");
    const Size box = TextLook::boxSize(letter, options);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The letter's box is centred: one 12 wide in a side of 20 starts at 4. If the box is larger
    // than the side, the offset turns negative and the overhang is cut evenly.
    TextLook::draw(painter, letter, options, color,
                   Rect((side - box.width) / 2, (side - box.height) / 2, box.width, box.height));
    return image;
}

QString TextOptionsControl::fontTitle(const TextFont& font) {
    if (font.isFamily()) return font.familyName();
    switch (font.design()) {
    case TextFont::Design::system: return QStringLiteral("System");
    case TextFont::Design::rounded: return QStringLiteral("Rounded");
    case TextFont::Design::serif: return QStringLiteral("Serif");
    case TextFont::Design::mono: return QStringLiteral("Mono");
    }
    // Reached only by a value outside the listed designs. Without a default case, compilers can
    // warn when a new design is not handled.
    return {};
}

std::vector<MenuEntry> TextOptionsControl::sizeMenu() {
    const double current = static_cast<double>(std::lround(options_.size));
    std::vector<double> sizes(TextOptions::sizes().begin(), TextOptions::sizes().end());
    // A size that is not among the presets is sorted in, so the menu has an entry to check. If 16
    // were current and missing, it would land between its neighbours.
    if (std::find(sizes.begin(), sizes.end(), current) == sizes.end()) {
        sizes.push_back(current);
        std::sort(sizes.begin(), sizes.end());
    }
    std::vector<MenuEntry> entries;
    QPointer<TextOptionsControl> self(this);
    for (const double size : sizes) {
        MenuEntry entry;
        entry.title = QString::number(static_cast<qint64>(size)) + QStringLiteral(" pt");
        // Comparing doubles exactly works here: current was either found in the list by the same
        // comparison or added to it.
        entry.checked = size == current;
        // self turns null if the control goes before the entry runs. Copying the options at that
        // moment, not when the menu was built, keeps any change to the style or font made in
        // between.
        entry.run = [self, size] {
            if (!self) return;
            TextOptions next = self->options_;
            next.size = size;
            self->choose(next);
        };
        entries.push_back(std::move(entry));
    }
    return entries;
}

MenuEntry TextOptionsControl::fontItem(const TextFont& font) {
    MenuEntry entry;
    entry.title = fontTitle(font);
    entry.checked = options_.font == font;
    TextOptions look = options_;
    look.font = font;
    look.size = 13;
    QFont shown = TextLook::resolvedFont(look);
    // The row shows its title in the font it offers, but at the menu's own pixel size and weight,
    // so the 13 above does not set the height of the text.
    shown.setPixelSize(menuBaseFont().pixelSize());
    shown.setWeight(QFont::DemiBold);
    entry.font = shown;
    QPointer<TextOptionsControl> self(this);
    entry.run = [self, font] {
        if (!self) return;
        TextOptions next = self->options_;
        next.font = font;
        self->choose(next);
    };
    return entry;
}

std::vector<MenuEntry> TextOptionsControl::styleMenu() {
    std::vector<MenuEntry> entries;
    entries.push_back(MenuEntry::header(QStringLiteral("Font")));
    for (const TextFont& font : TextFont::designs()) entries.push_back(fontItem(font));
    MenuEntry more;
    more.kind = MenuEntry::Kind::submenu;
    more.title = QStringLiteral("More Fonts");
    // The check on a chosen family sits one level down, so this one points the way to it.
    more.checked = options_.font.isFamily();
    QPointer<TextOptionsControl> self(this);
    // Passed as a function, so building the style menu does not load the list of families. It
    // gives an empty menu once the control is gone.
    more.submenu = [self] { return self ? self->moreFontsMenu() : std::vector<MenuEntry>{}; };
    entries.push_back(std::move(more));
    entries.push_back(MenuEntry::separator());
    entries.push_back(MenuEntry::header(QStringLiteral("Style")));
    const std::pair<TextStyle, const char*> styles[] = {
        {TextStyle::plain, "Plain"}, {TextStyle::outline, "Outline"}, {TextStyle::background, "Background"}};
    for (const auto& [style, title] : styles) {
        MenuEntry entry;
        entry.title = QString::fromUtf8(title);
        entry.checked = options_.style == style;
        // Drawn in the palette's text colour, not in tint_, which colours the chips.
        entry.image = preview(style, options_.font, 13, 18, palette().color(QPalette::WindowText));
        // C++17 does not let a lambda capture a structured binding, hence the plain copy.
        const TextStyle chosen = style;
        entry.run = [self, chosen] {
            if (!self) return;
            TextOptions next = self->options_;
            next.style = chosen;
            self->choose(next);
        };
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MenuEntry> TextOptionsControl::moreFontsMenu() {
    // The families are read once per control, so fonts installed later do not appear in it. A flag
    // is used because an empty list could also be a finished result.
    if (!familiesLoaded_) {
        familiesLoaded_ = true;
        for (const QString& family : QFontDatabase::families())
            if (!family.startsWith('.')) families_.push_back(family);
    }
    std::vector<MenuEntry> entries;
    for (const QString& family : families_) entries.push_back(fontItem(TextFont::family(family)));
    return entries;
}

}  // namespace pelvane
