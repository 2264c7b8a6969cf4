#pragma once

#include <QObject>

class QSocketNotifier;

namespace pelvane {

// Every mouse-button press anywhere on the X display, our own windows included: XInput2 raw button events
// on the root, over a connection of its own watched on the GUI thread. Scroll-wheel buttons (4-7) are left
// out; a press never reaches us instead of its window.
class GlobalClicks : public QObject {
    Q_OBJECT
public:
    explicit GlobalClicks(QObject* parent = nullptr);
    ~GlobalClicks() override;

    // Whether the server took the selection.
    bool isWatching() const { return watching_; }

signals:
    void pressed(int button);

private:
    void readEvents();

    struct State;
    State* state_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    bool watching_ = false;
};

}  // namespace pelvane
