#pragma once

#include "UI/History/Spring.h"

#include <QMargins>
#include <QPixmap>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

namespace pelvane {

// The panel's content: a slider that fills the panel and carries the rounded glass with its shadow. The
// slides move the slider inside the fixed panel, which clips what leaves it.
class ShadowedGlass : public QWidget {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 20;
    static const Spring slideSpring;
    static constexpr int slideOutMs = 200;

    // `content` goes into the glass.
    ShadowedGlass(QWidget* content, QWidget* parent);

    void setInsets(const QMargins& insets);
    const QMargins& insets() const { return insets_; }
    // Springs the slider from `offset` (or from where a running slide has it) to rest.
    void slideIn(QPoint offset);
    // Moves the slider to `offset` in 0.2 s, easing in; then `done`, and the slider stands at rest again.
    void slideOut(QPoint offset, std::function<void()> done);
    // The slider's place: (0, 0) at rest.
    QPoint sliderOffset() const;
    bool sliding() const { return slide_.state() == QAbstractAnimation::Running; }
    QWidget* glass() const { return glass_; }
    // Whether a compositing manager blends the window; asked again at each slide-in. Without one the glass
    // is opaque, casts no shadow and the window takes its rounded shape. Tests replace the question.
    void setSeeThroughCheck(std::function<bool()> check);
    bool opaque() const { return opaque_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutSlider();
    void checkSeeThrough();
    void updateShape();

    QWidget* slider_;
    QWidget* glass_;
    QMargins insets_;
    QVariantAnimation slide_;
    QPoint slideFrom_, slideTo_;
    bool springing_ = false;
    std::function<void()> done_;
    std::function<bool()> seeThrough_;
    bool opaque_ = false;
};

}  // namespace pelvane
