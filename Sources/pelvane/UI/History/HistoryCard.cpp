/*
 * Shows one history item as a widget: its preview, a line of facts below, and, while hovered or
 * selected, a layer of buttons over a playing GIF or video. Selection and hover live in the rail;
 * mouse events write them there, and updateHighlight reads them back to build or drop the buttons
 * and the players. Painting takes one of two paths: a player's current frame is drawn directly,
 * while a still card is copied from a picture stored under faceKey in the list's cache. Measuring
 * and painting of text share wrappedLines, so a card's height matches the lines drawn in it.
 */
#include "UI/History/HistoryCard.h"

#include "Annotation/ColorEmoji.h"
#include "Halvor/SymbolIcon.h"
#include "Halvor/Theme.h"
#include "Models/Hotkey.h"
#include "Platform/KeyTable.h"
#include "History/HistoryStore.h"
#include "UI/History/AnimatedGIF.h"
#include "UI/History/HistoryList.h"
#include "UI/History/HistoryRail.h"
#include "UI/History/HistoryRailModel.h"
#include "UI/History/Thumbnails.h"
#include "UI/History/VideoPreview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>

namespace pelvane {

namespace {

// Measuring and painting both subtract this on either side, so a card 200 wide wraps its text at
// 176 in both places.
constexpr int textMargin = 12;

QFont textFont() { return halvor::Theme::font(12); }
QFont metaFont() { return halvor::Theme::font(11); }

// The theme's ink at a chosen opacity: 0.06 gives the faint ground of a card, 1 the full text
// colour.
QColor primary(qreal alpha) {
    QColor c = halvor::Theme::color(halvor::Theme::Token::ink);
    c.setAlphaF(alpha);
    return c;
}

// The text's lines wrapped at `width`, at most `maxLines`; the last one shown cut with an ellipsis when
// more text follows.
QStringList wrappedLines(const QString& text, int width, int maxLines, bool* cut = nullptr) {
    QStringList lines;
    QString flat = text;
    // QTextLayout lays out a single paragraph, where a plain newline does not force a break but a
    // line separator does. One character replaces one character, so line positions still index
    // into flat.
    flat.replace('\n', QChar::LineSeparator);
    QTextLayout layout(flat, textFont());
    // Set before the lines are made, since a change of font for the emoji can change widths and so
    // where lines break.
    layout.setFormats(ColorEmoji::formats(flat));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // One line beyond the limit is requested on purpose: its existence is what tells that text
        // was cut. With a limit of 5 and 7 wrapped lines, the sixth sets `more` and five are
        // returned.
        if (lines.size() == maxLines) {
            more = true;
            break;
        }
        line.setLineWidth(width);
        QString shown = flat.mid(line.textStart(), line.textLength());
        // The separator counts as part of the line it ends; paintCard lays each line out again,
        // where it would force another break.
        shown.remove(QChar::LineSeparator);
        lines << shown;
    }
    layout.endLayout();
    if (cut) *cut = more;
    return lines;
}

// One icon on a dark rounded square, white.
class SymbolButton : public QAbstractButton {
public:
    SymbolButton(const QString& symbol, const QString& help, QWidget* parent) : QAbstractButton(parent) {
        // The object name doubles as the icon to draw: paintEvent reads it back, so renaming a
        // button changes its picture.
        setObjectName(symbol);
        setToolTip(help);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, int(255 * 0.55)));
        p.drawRoundedRect(rect(), 8, 8);
        const qreal dpr = devicePixelRatioF();
        const QImage icon = halvor::SymbolIcon::image(objectName(), 14, Qt::white, dpr);
        // A 14 point icon in a 28 point button leaves 7 on each side.
        p.drawImage(QPointF(7, 7), icon);
    }
};

// "Copy again" on an accent capsule.
class CopyButton : public QAbstractButton {
public:
    explicit CopyButton(QWidget* parent) : QAbstractButton(parent) {
        // actionButtons recognises this button by its name and puts it last.
        setObjectName("copy");
        setText("Copy again");
        setToolTip("Copy (Enter)");
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        // Measured in the same font paintEvent uses. The extra 28 leaves 14 at either end, equal
        // to the corner radius, so the text stays clear of the round ends.
        const QFontMetrics metrics(halvor::Theme::font(12, QFont::DemiBold));
        setFixedSize(metrics.horizontalAdvance(text()) + 28, 28);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(halvor::Theme::accent());
        p.drawRoundedRect(rect(), 14, 14);
        p.setPen(Qt::white);
        p.setFont(halvor::Theme::font(12, QFont::DemiBold));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// Scales the image to cover the box and centres it; the excess spills over the edges, so the
// caller has to set a clip. A 400×100 image in a 200×170 box becomes 680×170, with 240 hanging
// over on the left and right. A null image draws nothing, which leaves the ground visible while a
// thumbnail is pending.
void drawFilled(QPainter& p, const QImage& image, const QRectF& box) {
    if (image.isNull()) return;
    const QSizeF size = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                       size.height()),
                image);
}

// Scales the image to lie wholly within the box: 400×100 in 200×170 becomes 200×50, with 60 of
// bare ground above and below.
void drawFitted(QPainter& p, const QImage& image, const QRectF& box) {
    if (image.isNull()) return;
    const QSizeF size = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                       size.height()),
                image);
}

}  // namespace

HistoryCard::HistoryCard(HistoryRail& rail, HistoryItem item, QWidget* parent)
    : QWidget(parent), rail_(rail), item_(std::move(item)) {
    // Reads item_, because the parameter has already been moved from.
    meta_ = HistoryRailModel::metaLine(item_, topStrip(), rail_.now());
    // Hover counts over the preview but not over the line of facts, so the card needs moves with
    // no button held, not just enter and leave.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    requestThumbnail();
    // A card can be built for an item that is already selected, for example when it scrolls into
    // range; this gives it its buttons at once.
    updateHighlight();
}

// Defined here because the header only declares AnimatedGIF and VideoPreview, and the unique_ptr
// members need the complete types to delete them.
HistoryCard::~HistoryCard() = default;

void HistoryCard::setItem(const HistoryItem& item) {
    // A list reload passes every kept card its item again; stopping here for an equal one keeps
    // its player, buttons and thumbnail undisturbed.
    if (item == item_) return;
    item_ = item;
    meta_ = HistoryRailModel::metaLine(item_, topStrip(), rail_.now());
    // Layout codes in previewBox are zero or more, so -1 matches none and forces the text to be
    // measured again.
    previewFor_ = -1;
    // The players and buttons were made from the previous item, and updateHighlight builds them
    // only when missing, so they have to go before it runs.
    gif_.reset();
    video_.reset();
    dropActions();
    requestThumbnail();
    updateHighlight();
}

void HistoryCard::refreshMeta() {
    const QString meta = HistoryRailModel::metaLine(item_, topStrip(), rail_.now());
    if (meta == meta_) return;
    meta_ = meta;
    update();
}

void HistoryCard::dropActions() {
    if (!actions_) return;
    // A button of the layer may be the one whose click got here.
    actions_->hide();
    // Deletion waits for the event loop, while the cleared pointer below already lets
    // updateHighlight build a new layer in the meantime.
    actions_->deleteLater();
    actions_ = nullptr;
}

bool HistoryCard::topStrip() const { return rail_.topStrip(); }

// Counts the wrapped lines, adds the margins and raises the result to the 78 the action layer
// needs. With a line spacing of 15, one line gives 15 + 24 = 39 and becomes 78, while five give
// 99. Empty text counts as one line, and a width smaller than the margins wraps at 1. The strip
// allows seven lines but caps the height at 150.
int HistoryCard::textCardHeight(const QString& text, int width, bool topStrip) {
    const int lines = std::max<qsizetype>(1, wrappedLines(text, std::max(1, width - 2 * textMargin), topStrip ? 7 : 5).size());
    const int height = std::max(lines * QFontMetrics(textFont()).lineSpacing() + 2 * textMargin, actionsHeight);
    return topStrip ? std::min(height, 150) : height;
}

int HistoryCard::heightFor(const HistoryItem& item, int width, bool topStrip, const QString& meta) {
    const int preview = item.kind == CaptureKind::text ? textCardHeight(item.text.value_or(QString()), width, topStrip)
                                                      : previewHeight(topStrip);
    // The line of facts may wrap, so its height is measured at the card's width; 100000 is just a
    // height large enough not to limit it.
    const QRect metaRect = QFontMetrics(metaFont()).boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, meta);
    return preview + gap + metaRect.height();
}

QRect HistoryCard::previewBox() const {
    if (item_.kind != CaptureKind::text) return QRect(0, 0, width(), previewHeight(topStrip()));
    // Wrapping the text is costly, and the box is asked for on every paint and pointer move.
    const int layout = width() * 2 + (topStrip() ? 1 : 0);
    // A width of 240 is coded 481 in the strip and 480 elsewhere, so a change of either misses and
    // measures again. A change of the text itself is not part of the code; setItem resets
    // previewFor_ for that.
    if (previewFor_ != layout) {
        previewHeight_ = textCardHeight(item_.text.value_or(QString()), width(), topStrip());
        previewFor_ = layout;
    }
    return QRect(0, 0, width(), previewHeight_);
}

// Both answers are looked up in the rail on each call, so the card holds no copy that could fall
// out of step with it.
bool HistoryCard::selected() const { return rail_.selection() == item_.id; }
bool HistoryCard::highlighted() const { return selected() || rail_.hovered() == item_.id; }

void HistoryCard::requestThumbnail() {
    // Cleared first so that a card given another item does not go on showing the previous picture
    // while the new one loads.
    thumbnail_ = QImage();
    if (!item_.path || item_.kind == CaptureKind::text) return;
    // The pixel size and seconds are part of the key, so a file that keeps its path but changes in
    // these asks under a new key.
    thumbnailKey_ = QString("%1|%2x%3|%4").arg(*item_.path).arg(item_.pixelWidth).arg(item_.pixelHeight).arg(item_.seconds);
    const QString key = thumbnailKey_;
    // The returned image is used straight away and may be null; the callback then supplies the
    // picture later. The callback holds a bare pointer to this card, which is why
    // HistoryList::retire tells Thumbnails to forget the card before deleting it.
    thumbnail_ = Thumbnails::shared().request(*item_.path, item_.kind == CaptureKind::video, key, this,
                                              [this, key](const QImage& image) {
                                                  // The card has asked for something else since, so
                                                  // this late result belongs to an earlier item.
                                                  if (key != thumbnailKey_) return;
                                                  thumbnail_ = image;
                                                  update();
                                              });
}

// Can be called as often as needed: players and buttons are created only when absent, so a
// repeated call on a lit card does not restart its playback.
void HistoryCard::updateHighlight() {
    const bool lit = highlighted();
    // Only a highlighted card plays its GIF or video; the rest show the still thumbnail.
    if (lit && item_.path && item_.kind == CaptureKind::gif && !gif_) {
        // The size is passed in device pixels: a 200×170 box on a screen with ratio 2 asks for
        // 400×340. A new frame repaints just the preview, as the facts below it do not change.
        gif_ = std::make_unique<AnimatedGIF>(*item_.path, (QSizeF(previewBox().size()) * devicePixelRatioF()).toSize());
        connect(gif_.get(), &AnimatedGIF::frameChanged, this, [this] { update(previewBox()); });
    } else if (lit && item_.path && item_.kind == CaptureKind::video && !video_) {
        video_ = std::make_unique<VideoPreview>(*item_.path, (QSizeF(previewBox().size()) * devicePixelRatioF()).toSize());
        connect(video_.get(), &VideoPreview::frameChanged, this, [this] { update(previewBox()); });
    } else if (!lit) {
        gif_.reset();
        video_.reset();
    }
    if (lit && !actions_) buildActions();
    if (!lit) dropActions();
    update();
}

void HistoryCard::buildActions() {
    actions_ = new QWidget(this);
    actions_->setAttribute(Qt::WA_NoSystemBackground);
    // The layer covers the preview, and a widget without tracking gets no moves while no button is
    // held. With it, moves between the buttons are passed up to the card and keep the hover right.
    actions_->setMouseTracking(true);
    // Clicks between the buttons fall through to the card.
    actions_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    auto* column = new QVBoxLayout(actions_);
    column->setContentsMargins(actionsMargin, actionsMargin, actionsMargin, actionsMargin);
    column->setSpacing(actionsSpacing);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    // This stretch pushes the icons to the right; the one added to the column below pushes "Copy
    // again" to the bottom.
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);

    // The handlers hold their own copy of the item, because a click may change or retire this card
    // while it runs. The rail is held by pointer and has to outlive the layer.
    const HistoryItem item = item_;
    HistoryRail* rail = &rail_;
    const auto add = [&](const char* symbol, const QString& help, std::function<void()> run) {
        auto* button = new SymbolButton(symbol, help, actions_);
        // With the layer as context, the connection ends when the layer is deleted.
        connect(button, &QAbstractButton::clicked, actions_, std::move(run));
        row->addWidget(button);
    };
    const std::optional<QString> path = item.path;
    // Not tied to a path, unlike the file actions below, since edit receives the whole item.
    if (item.kind == CaptureKind::image) add("pencil", QString("Edit (%1)").arg(Hotkey{14, KeyTable::commandFlag}.displayString()), [rail, item] { rail->actions().edit(item); });
    // The path test here and in the conditions below is what allows the handlers to dereference
    // item.path without checking again.
    if ((item.kind == CaptureKind::gif || item.kind == CaptureKind::video) && path)
        add("scissors", "Trim", [rail, item] { rail->actions().trim(*item.path, item.kind); });
    if (item.kind == CaptureKind::video && path)
        add("photo.stack", "Make GIF", [rail, item] { rail->actions().makeGIF(*item.path); });
    if (path) {
        add("icloud.and.arrow.up", "Upload and copy the link", [rail, item] { rail->actions().upload(item, *item.path); });
        add("folder", "Show in File Manager", [rail, item] { rail->actions().reveal(*item.path); });
    }
    add("trash", item.kind == CaptureKind::text ? "Delete" : "Move to Trash",
        [rail, item] { rail->store().deleteItem(item); });

    auto* copy = new CopyButton(actions_);
    connect(copy, &QAbstractButton::clicked, actions_, [rail, item] { rail->copy(item); });
    column->addWidget(copy, 0, Qt::AlignHCenter);
    // The layer belongs to no layout of the card, so it is placed by hand here and in resizeEvent.
    // textCardHeight makes sure that even a one-line text leaves room for it.
    actions_->setGeometry(previewBox());
    // A child added to a parent that is already visible stays hidden until shown.
    actions_->show();
}

QList<QAbstractButton*> HistoryCard::actionButtons() const {
    if (!actions_) return {};
    // Layouts are not widget parents: the icons in the nested row are direct children of the layer
    // too, so a direct search finds them.
    QList<QAbstractButton*> buttons = actions_->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly);
    // Moves "Copy again" to the end; the stable sort leaves the icons in the order they were
    // created.
    std::stable_sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->objectName() != "copy" && b->objectName() == "copy";
    });
    // Layout order is insertion order among the icons.
    return buttons;
}

// The caller owns the result; in mouseMoveEvent it is handed on to the QDrag.
QMimeData* HistoryCard::dragData() const {
    auto* data = new QMimeData;
    if (item_.path) {
        // A file that is gone offers nothing.
        if (QFileInfo::exists(*item_.path)) data->setUrls({QUrl::fromLocalFile(*item_.path)});
    } else {
        data->setText(item_.text.value_or(QString()));
    }
    return data;
}

void HistoryCard::resizeEvent(QResizeEvent*) {
    if (actions_) actions_->setGeometry(previewBox());
}

// Joins what the still drawing depends on, for example the id, then 240x198@2, then "s-" for
// selected and outside the strip. A new input to the still branch of paintCard has to be added
// here, or a picture with the old look is reused. A thumbnail that arrives has its own cacheKey,
// so it leads to a fresh drawing by itself.
QString HistoryCard::faceKey(qreal dpr) const {
    const QChar bar('|');
    return item_.id + bar + QString::number(width()) + 'x' + QString::number(height()) + '@' + QString::number(dpr) +
           bar + (selected() ? 's' : '-') + (topStrip() ? 't' : '-') + bar + QString::number(thumbnail_.cacheKey()) +
           bar + QString::number(primary(1).rgba()) + bar +
           QString::number(halvor::Theme::color(halvor::Theme::Token::inkSecondary).rgba()) + bar +
           QString::number(halvor::Theme::accent().rgba()) + bar + meta_;
}

void HistoryCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A player that has no frame yet falls through to the still card, so the thumbnail stays up
    // until playback has something to show.
    if ((gif_ && !gif_->frame().isNull()) || (video_ && !video_->frame().isNull())) {
        paintCard(p, true);
        return;
    }
    // Scrolling repaints every card on each step: a still card is copied from its picture, drawn once per
    // look and shared with the card that shows the item after this one is scrolled away.
    const qreal dpr = devicePixelRatioF();
    const QString key = faceKey(dpr);
    // While the look is unchanged, face_ is drawn without touching the shared cache.
    if (key != faceKey_) {
        QCache<QString, QImage>& faces = rail_.list()->faces();
        if (const QImage* cached = faces.object(key)) {
            // Copying a QImage shares its pixels, so this is cheap, and face_ stays valid when the
            // cache later evicts its entry.
            face_ = *cached;
        } else {
            // Sized in device pixels, with the ratio set so that paintCard can go on drawing in
            // widget coordinates. The fill is needed because a new QImage starts with undefined
            // pixels.
            QImage face(size() * dpr, QImage::Format_ARGB32_Premultiplied);
            face.setDevicePixelRatio(dpr);
            face.fill(Qt::transparent);
            QPainter facePainter(&face);
            paintCard(facePainter, false);
            facePainter.end();
            // The cost is in KiB: 240×200 points at ratio 2 are 480×400×4 bytes, which makes 750.
            // The cache owns the inserted image and may delete it at once when it is too costly,
            // so face_ is taken from the local picture instead.
            faces.insert(key, new QImage(face), std::max<qsizetype>(1, face.sizeInBytes() / 1024));
            face_ = face;
        }
        faceKey_ = key;
    }
    p.drawImage(0, 0, face_);
}

void HistoryCard::paintCard(QPainter& p, bool live) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = previewBox();
    QPainterPath clip;
    clip.addRoundedRect(box, radius, radius);

    if (item_.kind == CaptureKind::text) {
        p.fillPath(clip, primary(0.06));
        p.setFont(textFont());
        p.setPen(primary(1));
        const int width = int(box.width()) - 2 * textMargin;
        bool cut = false;
        // The same width and line limits as in textCardHeight, so the lines drawn are the ones the
        // height was computed for.
        QStringList lines = wrappedLines(item_.text.value_or(QString()), width, topStrip() ? 7 : 5, &cut);
        const QFontMetrics metrics(textFont());
        // The ellipsis is appended first, so a short last line shows it as well; elidedText then
        // trims the line only if it has become too wide.
        if (cut && !lines.isEmpty()) lines.back() = metrics.elidedText(lines.back() + "…", Qt::ElideRight, width);
        qreal y = textMargin;
        p.save();
        p.setClipPath(clip);
        for (const QString& line : lines) {
            // Stops before a line would run into the bottom margin, which matters when the strip
            // caps the height. With a box of 150 and a spacing of 20 the limit is 145: the sixth
            // line ends at 132 and is drawn, the seventh would end at 152 and is not.
            if (y + metrics.lineSpacing() > box.height() - textMargin / 2.0 + 1) break;
            QTextLayout shown(line, textFont());
            ColorEmoji::layOutLine(shown);
            shown.draw(&p, QPointF(textMargin, y));
            y += metrics.lineSpacing();
        }
        p.restore();
    } else {
        p.save();
        p.setClipPath(clip);
        p.fillRect(box, primary(0.06));
        // A GIF is shown whole, with the ground visible beside it; a video or thumbnail fills the
        // box and is cut by the clip.
        if (live && gif_ && !gif_->frame().isNull()) drawFitted(p, gif_->frame(), box);
        else if (live && video_ && !video_->frame().isNull()) drawFilled(p, video_->frame(), box);
        else drawFilled(p, thumbnail_, box);
        p.restore();
    }

    // The selection border, inside the box's edge.
    const bool isSelected = selected();
    const qreal stroke = isSelected ? 3 : 0.5;
    p.setPen(QPen(isSelected ? halvor::Theme::accent() : primary(0.12), stroke));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the path moves in by half the stroke: 3 wide means 1.5
    // inward and a radius of 10.5, which puts the outer edge on the box's own curve.
    const QRectF inner = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    p.drawRoundedRect(inner, radius - stroke / 2, radius - stroke / 2);

    p.setFont(metaFont());
    p.setPen(halvor::Theme::color(halvor::Theme::Token::inkSecondary));
    // Takes whatever height is left under the preview; the list sizes cards to leave room for
    // these facts.
    p.drawText(QRectF(0, box.bottom() + gap, width(), height() - box.height() - gap), Qt::TextWordWrap | Qt::AlignLeft,
               meta_);
}

// Reports only changes to the rail. On the way out it clears the hover only if it is still this
// card's, since another card may have claimed it already.
void HistoryCard::setPointerInside(bool inside) {
    if (inside == pointerInside_) return;
    pointerInside_ = inside;
    if (inside) rail_.setHovered(item_.id);
    else if (rail_.hovered() == item_.id) rail_.setHovered(std::nullopt);
}

void HistoryCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !previewBox().contains(event->position().toPoint())) return;
    // Only marks where a drag could begin; mouseMoveEvent decides whether one does.
    pressedAt_ = event->position().toPoint();
    rail_.setSelection(item_.id, false);
}

void HistoryCard::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !previewBox().contains(event->position().toPoint())) return;
    // The second press of a double click should not turn into a drag when the pointer moves before
    // release.
    pressedAt_.reset();
    // A local copy stays the same even if the action makes the list give this card another item.
    const HistoryItem item = item_;
    if (item.kind == CaptureKind::image) rail_.actions().edit(item);
    else rail_.copy(item);
}

void HistoryCard::mouseMoveEvent(QMouseEvent* event) {
    setPointerInside(previewBox().contains(event->position().toPoint()));
    if (!pressedAt_ || !(event->buttons() & Qt::LeftButton)) return;
    // Small movements still count as a click: with a drag distance of 10, a move of 6 across and 3
    // down adds up to 9 and starts nothing.
    if ((event->position().toPoint() - *pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before exec, which handles events until the drop, so that further moves cannot start
    // a second drag.
    pressedAt_.reset();
    auto* drag = new QDrag(this);
    drag->setMimeData(dragData());
    if (!thumbnail_.isNull())
        drag->setPixmap(QPixmap::fromImage(thumbnail_.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    drag->exec(Qt::CopyAction);
}

void HistoryCard::mouseReleaseEvent(QMouseEvent*) { pressedAt_.reset(); }

// Moves stop arriving once the pointer is outside the widget, so mouseMoveEvent alone could leave
// the hover set.
void HistoryCard::leaveEvent(QEvent*) { setPointerInside(false); }

}  // namespace pelvane
