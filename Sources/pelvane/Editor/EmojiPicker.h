#pragma once

#include <QFrame>
#include <QStringList>
#include <functional>

namespace pelvane {

// A small grid of colour emoji, shown inside the window that asked for it (a pop-up window would grab
// the keyboard and the pointer). A click on one reports it; a press elsewhere closes the picker.
class EmojiPicker : public QFrame {
    Q_OBJECT
public:
    explicit EmojiPicker(QWidget* parent);
    ~EmojiPicker() override;

    std::function<void(const QString&)> onPick;

    static const QStringList& emoji();
    // Shows it next to `anchor` (the parent's coordinates), inside the parent.
    void popUp(const QRect& anchor);
    void pick(const QString& emoji);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace pelvane
