#pragma once

#include "Models/AppNeighbours.h"
#include "History/HistoryItem.h"
#include "Services/Notifier.h"
#include "Services/Upload/UploadProvider.h"
#include "UI/History/HistoryPanelGeometry.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>

class QWidget;

namespace pelvane {

class AppSettings;
class HistoryRail;
class HistoryStore;
class ShadowedGlass;
class WindowFocusWatch;

// The one window of the history: a frameless panel docked to an edge of the screen under the mouse, whose
// content slides in and out. It takes the keys while shown and slides away when it loses them.
class HistoryPanel : public QObject, public HistoryPanelControl {
    Q_OBJECT
public:
    // What the panel reaches beyond the history.
    struct Services {
        HistoryStore* store = nullptr;
        AppSettings* settings = nullptr;
        std::function<void(const QString& title, const QString& body, double duration, const Notifier::Action&)> post;
        std::function<void(const std::exception&)> error;
        std::function<void(const QString& path)> reveal;
        // Runs on a worker thread; throws on failure.
        std::function<UploadResult(const QUrl& fileAt, CaptureKind kind)> upload;
        // The diagnostics diary's step.
        std::function<void(const QString&)> note;
        std::function<double()> now = HistoryDate::now;
    };
    // The application's: the shared store, settings, notifier, file manager and upload service.
    static Services systemServices();

    explicit HistoryPanel(Services services, QObject* parent = nullptr);
    ~HistoryPanel() override;

    void show() override;
    void hide() override;
    // True from show() until the slide-out has ordered the panel out.
    bool isVisible() const override;

    // Opens an image item in the editor, sliding the panel out; nothing for a text, a video, or a file
    // that is gone or not an image.
    void edit(const HistoryItem& item);
    // The content's way out, by the configured edge.
    QPoint offscreen() const;
    bool hiding() const { return hiding_; }

    QWidget* window() const;
    HistoryRail* rail() const { return rail_; }
    ShadowedGlass* shell() const { return shell_; }
    // Uploads started here that have not finished.
    int uploadsRunning() const { return uploads_; }

private:
    void upload(const HistoryItem& item, const QString& path);
    // Asks the window manager again for the panel's states once the panel is mapped: one still withdrawing it
    // from its last hide may have dropped what was set before the map. Looks every 50 ms, `triesLeft` times.
    void keepAuxiliaryOnceMapped(int triesLeft);

    Services services_;
    std::unique_ptr<QWidget> window_;
    ShadowedGlass* shell_ = nullptr;
    HistoryRail* rail_ = nullptr;
    HistoryEdge edge_ = HistoryEdge::right;
    bool hiding_ = false;
    bool hadFocus_ = false;
    std::unique_ptr<WindowFocusWatch> focusWatch_;
    int uploads_ = 0;
};

}  // namespace pelvane
