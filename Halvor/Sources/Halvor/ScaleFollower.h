#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace halvor {

// Keeps a top-level window's size in points when it moves to a monitor of another scale. X11 leaves a
// window's pixel size alone when it crosses monitors, and Qt shows the same pixels at the new monitor's
// ratio: a window would halve on a 2x monitor. The follower gives the window back its size in points,
// holds its minimum there (lowered only as far as a smaller monitor makes necessary) and keeps its frame
// on the monitor's available area.
class ScaleFollower : public QObject {
    Q_OBJECT
public:
    // Follows `window` for as long as it lives; the window owns the follower.
    static ScaleFollower* attach(QWidget* window);

    // `client` moved and then shrunk until, with the decoration around it (`margins`: left, top, right,
    // bottom), it lies inside `area`.
    static QRect fitted(const QRect& client, const QMargins& margins, const QRect& area);

    // Moves and shrinks the window so its frame lies inside the available area of `screen` (the screen
    // holding the window's centre when null), lowering its minimum when the screen is smaller than that.
    static void fit(QWidget* window, const QScreen* screen = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit ScaleFollower(QWidget* window);
    void watchHandle();
    void screenChanged(QScreen* screen);
    void restore();

    QPointer<QWidget> window_;
    QSize points_;
    double ratio_ = 1;
    bool restoring_ = false;
    // The window's size in pixels on the screen it left: a late configure from the window system may still
    // report it, which is not a size the user chose.
    QSize leftPixels_;
    int corrections_ = 0;
    bool fitOnFrame_ = false;
};

}  // namespace halvor
