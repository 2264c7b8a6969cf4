#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pelvane {

// One monitor of the X screen (RandR 1.5): `id` is the atom of its name, the same name Qt gives the
// QScreen, and `rect` is in X pixels of the root window.
struct XMonitor {
    uint32_t id = 0;
    QString name;
    QRect rect;
    bool primary = false;
    bool operator==(const XMonitor&) const = default;
};

// Reads pixels of the root window over a connection of its own, so it can run on any one worker thread
// (Xlib and Qt's connection are not shared). MIT-SHM first (the server copies into a shared pixmap with
// Render, which makes the pixels opaque in that same copy, or else ShmGetImage), plain GetImage when shared
// memory is missing or fails. The cursor is not included. A shared-memory image wraps its segment without a copy; when
// the last copy of the image is gone the grabber keeps the segment for the next grab, or gives it back
// when it already keeps one. One thread at a time; the images may live and die on any thread.
class DisplayGrabber {
public:
    enum class Method { sharedMemory, getImage };

    // Connects to $DISPLAY (or `display`).
    explicit DisplayGrabber(const QString& display = QString());
    ~DisplayGrabber();
    DisplayGrabber(const DisplayGrabber&) = delete;
    DisplayGrabber& operator=(const DisplayGrabber&) = delete;

    bool isConnected() const;
    bool hasSharedMemory() const;

    // The active monitors; the whole root as one monitor when the server lists none.
    std::vector<XMonitor> monitors();
    std::optional<XMonitor> monitor(uint32_t id);
    // The id of a monitor name, or 0 when the server knows no such name.
    uint32_t idForName(const QString& name);

    // The root's pixels inside `rect` (clipped to the root) as opaque RGB32, rows top to bottom; a null
    // image on failure, with the reason in `error`. Without `opaque` the top byte of each pixel is left as
    // the server sent it, for a caller that sets it while it copies the pixels anyway.
    QImage grab(const QRect& rect, Method method = Method::sharedMemory, QString* error = nullptr, bool opaque = true);

    // Starts watching the root for changes (DAMAGE); false when the server lacks the extension.
    bool watchDamage();
    // The areas of the root (X pixels) changed since the last call or since watching began; absent when
    // damage is not watched. Events the server sent about it are discarded.
    std::optional<std::vector<QRect>> takeDamage();

    // The pointer's image (XFixes): premultiplied ARGB32, its hot spot, where the hot spot is on the root
    // and a serial that changes with the image.
    struct Cursor {
        QImage image;
        QPoint hotSpot;
        QPoint position;
        uint32_t serial = 0;
        // The image's area on the root.
        QRect rect() const { return QRect(position - hotSpot, image.size()); }
    };
    std::optional<Cursor> cursor();

    // Gives back the pooled segments no image holds but the `keep` largest; returns how many went.
    size_t releaseFreeSegments(size_t keep = 0);
    // Segments held by images, and the free one kept.
    size_t segmentCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelvane
