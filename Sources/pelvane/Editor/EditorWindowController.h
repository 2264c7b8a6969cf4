#pragma once

#include "Annotation/AnnotationEditor.h"
#include "Editor/EditorWindow.h"
#include "Annotation/EditorZoom.h"

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

class QAction;
class QVariantAnimation;

namespace pelvane {

class AppSettings;
class EditorCanvasView;
class EditorFooter;
class HeaderToolbar;

// One captured image in a window of its own: the header toolbar, the zoomable canvas with the drawing and
// the footer. Copy, Save and Upload flatten the drawing into the image and hand it out; the window closes
// once that output has succeeded and stays, with the drawing, when it failed. Copy Text hands out the
// same and stays open. Closing a window that holds a drawing asks first.
class EditorWindowController : public QWidget, public EditorWindow {
    Q_OBJECT
public:
    // Shows the "Discard your drawing?" alert and answers later: true to discard.
    using Confirm = std::function<void(QWidget* window, std::function<void(bool discard)> answer)>;
    using Report = std::function<void(const std::exception&)>;

    static constexpr double minimumContentWidth = 560;
    static constexpr double minimumContentHeight = 360;

    // `report` hears of a drawing that could not be flattened; the notifier when none is given.
    EditorWindowController(AppSettings& settings, const QImage& image, double scale, Output output, Closed closed,
                           Report report = {});
    ~EditorWindowController() override;

    void present(QScreen* screen) override;
    QFuture<void> saveBeforeQuit() override;
    // Brings the window forward and asks "Discard your drawing?" when it holds one.
    void askToDiscard(std::function<void(bool discard)> answer) override;

    // The View menu's commands and the canvas's and footer's zoom requests.
    void zoom(EditorZoom request);
    // The footer menu's levels (1 = 100 percent), animated.
    void zoomTo(double magnification);
    // A gesture or an unclaimed scroll: the canvas point under `at` (viewport coordinates) stays put.
    void zoomBy(double factor, QPointF at);
    // Asks to close (the Discard alert when there is a drawing) and closes when allowed.
    void askToClose() { close(); }

    Confirm confirm;

    AnnotationEditor& editor() { return editor_; }
    EditorCanvasView* canvasView() const { return canvas_; }
    HeaderToolbar* toolbar() const { return toolbar_; }
    EditorFooter* footer() const { return footer_; }
    QWidget* headerBar() const { return header_; }
    bool fitsWindow() const { return fitsWindow_; }
    bool discardConfirmed() const { return discardConfirmed_; }
    bool isClosed() const { return closed_; }
    // True while a Copy, Save or Upload is under way.
    bool isHandingOut() const { return handingOut_; }
    QList<QAction*> zoomActions() const { return zoomActions_; }

    // The window's first content size for a canvas of `points`, within 0.85 of the visible frame (1224 by
    // 765 points without a screen), and never below the minimum.
    static QSizeF initialContentSize(QSizeF points, std::optional<QSizeF> visibleFrame,
                                     double minimumWidth = minimumContentWidth);
    // The magnification after a zoom-in, zoom-out or actual-size request; Fit is fitMagnification's.
    static double nextMagnification(double current, EditorZoom request);
    // The canvas fills the visible size with 20 points of room on each side, at most 200 percent.
    static double fitMagnification(QSizeF visible, QSizeF canvas);
    static QString title(QSize pixels);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    // The first size for `screen`'s visible frame (initialContentSize).
    void sizeFor(const QScreen* screen);
    void finish(const EditorAction& action);
    void handOut(const EditorAction& action, bool closeAfter);
    // A Copy, Save or Upload has gone through (the window closes) or failed (it stays with the drawing).
    void handOutEnded(bool handedOut);
    // The drawing of the hand-out under way is in the save folder, while the rest of it goes on.
    void handOutKept();
    bool mayClose();
    // Shows the alert, or joins the one already open: every waiting caller hears its answer.
    void askDiscard(std::function<void(bool discard)> then);
    void applyMagnification(double magnification, std::optional<QPointF> anchor = std::nullopt);
    void applyFit();
    void stopAnimation();
    void updateMinimumSize();
    void layoutHeader();

    AppSettings& settings_;
    AnnotationEditor editor_;
    QImage image_;
    double scale_;
    Output onOutput_;
    Closed onClose_;
    Report report_;
    EditorCanvasView* canvas_ = nullptr;
    HeaderToolbar* toolbar_ = nullptr;
    EditorFooter* footer_ = nullptr;
    QWidget* header_ = nullptr;
    QList<QAction*> zoomActions_;
    QPointer<QVariantAnimation> animation_;
    bool discardConfirmed_ = false;
    bool fitsWindow_ = true;
    bool presented_ = false;
    bool closed_ = false;
    bool asking_ = false;
    bool insideConfirm_ = false;
    std::vector<std::function<void(bool)>> waiting_;
    bool handingOut_ = false;
    // Quits waiting for the hand-out under way; each hears whether it went through.
    std::vector<std::function<void(bool handedOut)>> afterHandOut_;
    bool keptDuringHandOut_ = false;
};

}  // namespace pelvane
