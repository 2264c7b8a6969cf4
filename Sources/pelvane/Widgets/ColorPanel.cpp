#include "Widgets/ColorPanel.h"

#include "Widgets/OpenPopups.h"

#include <QColorDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace pelvane {

ColorPanel& ColorPanel::shared() {
    static QPointer<ColorPanel> panel;
    if (!panel) panel = new ColorPanel();
    return *panel;
}

ColorPanel::ColorPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint) {
    setObjectName(QStringLiteral("ColorPanel"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Colours"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    chooser_ = new QColorDialog(this);
    chooser_->setWindowFlags(Qt::Widget);
    chooser_->setOptions(QColorDialog::NoButtons | QColorDialog::DontUseNativeDialog);
    // Picking a colour off the screen grabs the keyboard and the pointer.
    for (QPushButton* button : chooser_->findChildren<QPushButton*>())
        if (button->text().contains(QStringLiteral("Pick Screen"))) button->hide();
    layout->addWidget(chooser_);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    layout->addWidget(done, 0, Qt::AlignRight);
    connect(done, &QPushButton::clicked, this, [this] { dismiss(); });
    connect(chooser_, &QColorDialog::currentColorChanged, this, [this](const QColor& c) { changed(c); });
    setAutoFillBackground(true);
    // Clicks into a field take the focus; the chooser's own Escape and Return would close it as a dialog.
    chooser_->installEventFilter(this);
    for (QWidget* child : chooser_->findChildren<QWidget*>()) child->installEventFilter(this);
}

bool ColorPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && !isActiveWindow()) activateWindow();
    if (event->type() == QEvent::KeyPress && watched == chooser_) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            dismiss();
            return true;
        }
        // A field has taken the value already; the key goes no further.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ColorPanel::dismiss() {
    // The owner's window takes the keyboard while the panel still has it: asked for once the panel is gone, it
    // comes too late for the server, and an overlay, which no window manager activates, would get no key at all.
    if (isActiveWindow() && owner_ && owner_->window()->isVisible()) owner_->window()->activateWindow();
    hide();
}

void ColorPanel::hideEvent(QHideEvent* event) {
    OpenPopups::closed(this);
    QWidget::hideEvent(event);
}

void ColorPanel::open(QWidget* owner, const QColor& color, const QRect& anchor, ChangeHandler onChange) {
    QObject::disconnect(ownerGone_);
    owner_ = owner;
    onChange_ = std::move(onChange);
    if (owner)
        ownerGone_ = connect(owner, &QObject::destroyed, this, [this] {
            onChange_ = nullptr;
            hide();
        });
    showing_ = true;
    chooser_->setCurrentColor(color);
    showing_ = false;
    adjustSize();
    // Below the anchor when there is room on its screen, else above it; always on the screen.
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    const QRect area = screen ? screen->geometry() : QRect(anchor.topLeft(), size());
    QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 8);
    if (at.y() + height() > area.bottom()) at.setY(anchor.top() - 8 - height());
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    move(at);
    emit opening(owner);
    show();
    raise();
    OpenPopups::opened(this, owner ? owner->window() : this, [this] { dismiss(); });
}

void ColorPanel::closeFor(const QWidget* owner) {
    if (owner_ == owner) hide();
}

QColor ColorPanel::color() const { return chooser_->currentColor(); }

void ColorPanel::choose(const QColor& color) { chooser_->setCurrentColor(color); }

void ColorPanel::changed(const QColor& color) {
    if (showing_ || !owner_ || !onChange_) return;
    onChange_(color);
}

}  // namespace pelvane
