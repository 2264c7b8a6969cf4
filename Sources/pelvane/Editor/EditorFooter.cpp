/*
 * Lays out a fixed 28-pixel strip by hand: two read-outs on the left, three zoom controls on the
 * right, and a hint in the gap that remains. showZoom, showPointer and showHint each change one
 * child's content and then call relayout, because a text's width decides where its neighbours go.
 * Zoom presses only leave through the onZoom and onZoomTo callbacks. The stored magnification and
 * fit flag change when the owner calls showZoom, and the zoom menu takes its check marks from
 * them.
 */
#include "Editor/EditorFooter.h"

#include "Halvor/Theme.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"
#include "Editor/MenuChip.h"
#include "Editor/ToolbarChip.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace pelvane {

// One line of text, centred, cut at its end with an ellipsis when the frame is too narrow.
class ElidedLabel : public QWidget {
public:
    // Presses and moves over the hint go to the footer beneath, as if the label were not there.
    explicit ElidedLabel(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

    void setText(const QString& text) {
        text_ = text;
        update();
    }
    const QString& text() const { return text_; }
    // Compares with the same rounded-up width that relayout asks for, so a label given its full
    // textWidth() is never cut. An advance of 100.3 needs 101 pixels: a frame of 101 shows the
    // whole text, a frame of 100 gets the ellipsis.
    QString shownText() const {
        return width() >= textWidth() ? text_ : QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width());
    }
    int textWidth() const { return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_))); }
    void setColor(const QColor& color) {
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(color_);
        painter.drawText(rect(), Qt::AlignCenter, shownText());
    }

private:
    QString text_;
    QColor color_;
};

namespace {

constexpr int labelsInset = 12, zoomInset = 8, hintClearance = 16, labelSpacing = 12, zoomSpacing = 2;

// Sized in pixels rather than points. The read-outs and the hint share it, so they look alike and
// are measured alike.
QFont labelFont() {
    QFont font;
    font.setPixelSize(11);
    return font;
}

}  // namespace

EditorFooter::EditorFooter(QSizeF pixelSize, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("EditorFooter"));
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(28);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    sizeLabel_ = new QLabel(this);
    pointerLabel_ = new QLabel(this);
    for (QLabel* label : {sizeLabel_, pointerLabel_}) {
        label->setFont(labelFont());
        label->setTextFormat(Qt::PlainText);
    }
    // Set once, since the size comes in only through the constructor. The casts cut fractions, so
    // 800.7 reads 800.
    sizeLabel_->setText(QStringLiteral("%1 \u00D7 %2 px")
                            .arg(static_cast<qint64>(pixelSize.width()))
                            .arg(static_cast<qint64>(pixelSize.height())));
    sizeLabel_->setToolTip(QStringLiteral("Image size in pixels"));
    pointerLabel_->setToolTip(QStringLiteral("Pointer position in pixels"));
    hintLabel_ = new ElidedLabel(this);
    hintLabel_->setFont(labelFont());

    // The press handlers hold a guarded pointer and look at onZoom only when pressed. The owner
    // can therefore assign it after construction, and a press without a handler does nothing.
    QPointer<EditorFooter> self(this);
    zoomOut_ = new ToolbarChip(Lucide::minus, QStringLiteral("Zoom out (%1)").arg(Hotkey{27, KeyTable::commandFlag}.displayString()), ToolbarChip::footer, this);
    zoomOut_->onClick = [self] {
        if (self && self->onZoom) self->onZoom(EditorZoom::zoomOut);
    };
    zoomIn_ = new ToolbarChip(Lucide::plus, QStringLiteral("Zoom in (%1)").arg(Hotkey{24, KeyTable::commandFlag}.displayString()), ToolbarChip::footer, this);
    zoomIn_->onClick = [self] {
        if (self && self->onZoom) self->onZoom(EditorZoom::zoomIn);
    };
    zoomButton_ = new MenuChip(this);
    zoomButton_->setFixedHeight(22);
    zoomButton_->setToolTip(QStringLiteral("Zoom"));
    zoomButton_->setAccessibleName(QStringLiteral("Zoom"));
    zoomButton_->onPress = [self] {
        if (self) self->openZoomMenu();
    };

    // Registered once all the children exist, because applyAppearance uses them without null
    // checks.
    halvor::Theme::follow(this, [this] { applyAppearance(); });
    // Gives the zoom chip its first title, "Fit · 100%", and runs the first relayout.
    showZoom(1, true);
}

// An open menu lives in the window, which outlives the footer while the window is torn down.
EditorFooter::~EditorFooter() {
    if (menu_) {
        // Dropped before the delete, so that the menu cannot call back into widgets that are going
        // away with the footer.
        menu_->onClose = nullptr;
        delete menu_.data();
    }
}

// Pushes the theme's colours into the children and keeps the two that paintEvent needs, so
// painting itself never asks the theme.
void EditorFooter::applyAppearance() {
    using halvor::Theme::Token;
    const QColor secondary = halvor::Theme::color(Token::inkSecondary);
    QColor tertiary = halvor::Theme::color(Token::ink);
    tertiary.setAlphaF(0.4);
    background_ = halvor::Theme::color(Token::sidebarBg);
    separator_ = halvor::Theme::color(Token::hairline);
    for (QLabel* label : {sizeLabel_, pointerLabel_}) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, secondary);
        label->setPalette(p);
    }
    hintLabel_->setColor(tertiary);
    for (ToolbarChip* chip : {zoomOut_, zoomIn_}) {
        chip->setTint(secondary);
        chip->setHighlighted(chip->isHighlighted());
    }
    zoomButton_->setTint(secondary);
    update();
}

// Rounds to a whole percent: 0.644 with fits set gives "Fit · 64%", and 1.25 without it gives
// "125%".
QString EditorFooter::zoomTitle(double magnification, bool fits) {
    const QString percent = QString::number(std::lround(magnification * 100)) + QStringLiteral("%");
    return fits ? QStringLiteral("Fit \u00B7 ") + percent : percent;
}

void EditorFooter::showZoom(double magnification, bool fits) {
    magnification_ = magnification;
    fits_ = fits;
    zoomButton_->setContent(zoomTitle(magnification, fits), QImage());
    // The chip is as wide as its title, so going from "Fit · 100%" to "125%" moves the zoom-out
    // chip and changes the room for the hint.
    relayout();
}

// Cuts coordinates towards zero, so 12.9 reads 12. No point leaves an empty text, which relayout
// takes as the sign to fold the label away and give its room to the hint.
void EditorFooter::showPointer(std::optional<QPointF> point) {
    pointerLabel_->setText(point ? QStringLiteral("x %1  y %2")
                                       .arg(static_cast<qint64>(std::trunc(point->x())))
                                       .arg(static_cast<qint64>(std::trunc(point->y())))
                                 : QString());
    relayout();
}

// The zoom reminder is appended for every drawing tool but left out for none, where plain
// scrolling already zooms, and for move. The return after the switch covers a value outside the
// listed tools.
QString EditorFooter::hint(Tool tool) {
    const QString zoom =
        QStringLiteral(" \u00B7 Hold %1 and scroll to zoom").arg(Hotkey::modifierName(KeyTable::commandFlag));
    const QString shift = Hotkey::modifierName(KeyTable::shiftFlag);
    switch (tool) {
    case Tool::none: return QStringLiteral("Scroll to zoom \u00B7 Hold Space and drag to move the image");
    case Tool::move:
        return QStringLiteral(
            "Drag a drawing to move it \u00B7 Scroll over text or a number to resize it \u00B7 Delete removes it");
    case Tool::pencil:
    case Tool::highlight:
        return QStringLiteral("Scroll to change the line width \u00B7 Hold %1 for a straight line").arg(shift) + zoom;
    case Tool::line:
    case Tool::arrow:
        return QStringLiteral("Scroll to change the line width \u00B7 Hold %1 to snap the angle").arg(shift) + zoom;
    case Tool::rect: return QStringLiteral("Scroll to change the line width \u00B7 Hold %1 for a square").arg(shift) + zoom;
    case Tool::ellipse: return QStringLiteral("Scroll to change the line width \u00B7 Hold %1 for a circle").arg(shift) + zoom;
    case Tool::text:
        return QStringLiteral("Click to type \u00B7 Scroll to change the text size \u00B7 Enter to finish") + zoom;
    case Tool::sequence: return QStringLiteral("Click to place a number \u00B7 Scroll to change its size") + zoom;
    case Tool::mosaic: return QStringLiteral("Drag over what to hide \u00B7 Scroll to change the block size") + zoom;
    }
    return QString();
}

void EditorFooter::showHint(Tool tool) {
    hintLabel_->setText(hint(tool));
    relayout();
}

double EditorFooter::magnification() const { return magnification_; }
bool EditorFooter::fits() const { return fits_; }

// Built anew for each opening, so the marks reflect the last showZoom. Each entry guards the
// footer by itself, since it may run after the footer is gone.
std::vector<MenuEntry> EditorFooter::zoomMenu() {
    QPointer<EditorFooter> self(this);
    std::vector<MenuEntry> entries;
    MenuEntry fit;
    fit.title = QStringLiteral("Fit  ") + Hotkey{25, KeyTable::commandFlag}.displayString();
    fit.checked = fits_;
    fit.run = [self] {
        if (self && self->onZoom) self->onZoom(EditorZoom::fit);
    };
    entries.push_back(fit);
    entries.push_back(MenuEntry::separator());
    // Compared as whole percents, so 0.996 still marks 100%. A magnification such as 1.1 marks no
    // level, and while the image fits only the Fit entry is marked, even at exactly 100%.
    const long current = std::lround(magnification_ * 100);
    for (int level : {25, 50, 100, 200, 400, 800}) {
        MenuEntry item;
        item.title = level == 100 ? QStringLiteral("100%  ") + Hotkey{29, KeyTable::commandFlag}.displayString() : QString::number(level) + QStringLiteral("%");
        item.checked = !fits_ && level == current;
        item.run = [self, level] {
            // Dividing by 100.0 keeps the fraction: level 25 sends 0.25, where integer division
            // would send 0.
            if (self && self->onZoomTo) self->onZoomTo(level / 100.0);
        };
        entries.push_back(item);
    }
    return entries;
}

void EditorFooter::openZoomMenu() {
    // A second press on the chip closes its open menu.
    if (menu_ && zoomButton_->isOpen()) {
        menu_->dismiss();
        return;
    }
    menu_ = zoomButton_->popUp(zoomMenu());
}

QString EditorFooter::sizeText() const { return sizeLabel_->text(); }
QString EditorFooter::pointerText() const { return pointerLabel_->text(); }
QString EditorFooter::hintText() const { return hintLabel_->text(); }
// Asks isHidden rather than isVisible, so the answer depends on relayout's decision and not on
// whether the window is on screen yet.
QString EditorFooter::shownHintText() const {
    return hintLabel_->isHidden() ? QString() : hintLabel_->shownText();
}

// An empty pointer label sits at the size label's right edge with width 0, so it adds no width to
// the union.
QRect EditorFooter::labelStackFrame() const { return sizeLabel_->geometry().united(pointerLabel_->geometry()); }
QRect EditorFooter::hintLabelFrame() const { return hintLabel_->geometry(); }
// These are the outermost two of the three controls, so their union spans the zoom chip between
// them as well.
QRect EditorFooter::zoomStackFrame() const { return zoomOut_->geometry().united(zoomIn_->geometry()); }

// With width 800, labels ending at 200 and zoom starting at 650, the free span is 216 to 634. A
// 300-pixel text fits and is centred at x 250. A 500-pixel text is cut to 418 and starts at 216.
QRect EditorFooter::hintFrame(int width, int height, int textWidth, int labelsRight, int zoomLeft) {
    const int lo = labelsRight + hintClearance, hi = zoomLeft - hintClearance;
    if (hi <= lo) return QRect(lo, 0, 0, height);
    const int w = std::min(textWidth, hi - lo);
    // The width never exceeds the free span, so the upper bound cannot fall below lo, which
    // std::clamp requires.
    const int x = std::clamp((width - w) / 2, lo, hi - w);
    return QRect(x, 0, w, height);
}

// Works inwards from both ends, labels from the left and zoom controls from the right, then gives
// the hint what is left. Any change to a text or to the footer's width has to end here.
void EditorFooter::relayout() {
    const int h = height();
    const QSize sizeHint = sizeLabel_->sizeHint(), pointerHint = pointerLabel_->sizeHint();
    sizeLabel_->setGeometry(labelsInset, (h - sizeHint.height()) / 2, sizeHint.width(), sizeHint.height());
    // QRect::right() is the last pixel inside the rectangle, so one is added: a label at 12 that
    // is 80 wide has right() 91 and ends at 92.
    int labelsRight = sizeLabel_->geometry().right() + 1;
    if (!pointerLabel_->text().isEmpty()) {
        const int x = labelsRight + labelSpacing;
        pointerLabel_->setGeometry(x, (h - pointerHint.height()) / 2, pointerHint.width(), pointerHint.height());
        labelsRight = x + pointerHint.width();
    } else {
        pointerLabel_->setGeometry(labelsRight, (h - pointerHint.height()) / 2, 0, pointerHint.height());
    }

    const QSize chipSize = zoomButton_->sizeHint();
    // Runs from right to left, so x ends as the left edge of the zoom-out chip. That is the
    // zoomLeft limit for the hint.
    int x = width() - zoomInset - zoomIn_->width();
    zoomIn_->move(x, (h - zoomIn_->height()) / 2);
    x -= zoomSpacing + chipSize.width();
    zoomButton_->setGeometry(x, (h - 22) / 2, chipSize.width(), 22);
    x -= zoomSpacing + zoomOut_->width();
    zoomOut_->move(x, (h - zoomOut_->height()) / 2);

    const QRect hint = hintFrame(width(), h, hintLabel_->textWidth(), labelsRight, x);
    hintLabel_->setGeometry(hint);
    // A hint without room is hidden outright, which shownHintText relies on to report an empty
    // string.
    hintLabel_->setVisible(hint.width() > 0);
    update();
}

// Repeats relayout's arithmetic, so a change to the spacing rules there must be made here too.
QSize EditorFooter::minimumSizeHint() const {
    // Both stacks with the hint's clearances, and no room for the hint itself.
    const int labels = sizeLabel_->sizeHint().width() +
                       (pointerLabel_->text().isEmpty() ? 0 : labelSpacing + pointerLabel_->sizeHint().width());
    const int zoom = zoomOut_->width() + zoomButton_->sizeHint().width() + zoomIn_->width() + 2 * zoomSpacing;
    return QSize(labelsInset + labels + 2 * hintClearance + zoom + zoomInset, 28);
}

// At this width the gap between the two clearances equals the hint's full width, so nothing is
// elided.
QSize EditorFooter::sizeHint() const {
    return QSize(minimumSizeHint().width() + hintLabel_->textWidth(), 28);
}

void EditorFooter::resizeEvent(QResizeEvent*) { relayout(); }

void EditorFooter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    // Drawn after the fill, which would otherwise cover it: a one-pixel line along the top edge.
    painter.fillRect(QRectF(0, 0, width(), 1), separator_);
}

}  // namespace pelvane
