#include "UI/History/ShadowedGlass.h"

#include "Halvor/Theme.h"
#include "Platform/WindowList.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace pelvane {

namespace {

// Three box blurs of the alpha channel come close to a Gaussian of the given radius.
QImage blurred(QImage image, int radius) {
    if (radius < 1) return image;
    const int w = image.width(), h = image.height();
    std::vector<int> line(size_t(std::max(w, h)));
    const int box = std::max(1, radius / 2);
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < w; ++x) line[size_t(x)] = qAlpha(row[x]);
            int sum = 0;
            for (int x = -box; x <= box; ++x) sum += line[size_t(std::clamp(x, 0, w - 1))];
            for (int x = 0; x < w; ++x) {
                row[x] = qRgba(0, 0, 0, sum / (2 * box + 1));
                sum += line[size_t(std::min(x + box + 1, w - 1))] - line[size_t(std::max(x - box, 0))];
            }
        }
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y) line[size_t(y)] = qAlpha(reinterpret_cast<QRgb*>(image.scanLine(y))[x]);
            int sum = 0;
            for (int y = -box; y <= box; ++y) sum += line[size_t(std::clamp(y, 0, h - 1))];
            for (int y = 0; y < h; ++y) {
                reinterpret_cast<QRgb*>(image.scanLine(y))[x] = qRgba(0, 0, 0, sum / (2 * box + 1));
                sum += line[size_t(std::min(y + box + 1, h - 1))] - line[size_t(std::max(y - box, 0))];
            }
        }
    }
    return image;
}

// The slider: paints the glass's shadow from a pixmap made once per size.
class Slider : public QWidget {
public:
    explicit Slider(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }
    QRect glassRect;
    bool shadow = true;

protected:
    void paintEvent(QPaintEvent* event) override {
        if (glassRect.isEmpty() || !shadow) return;
        if (shadow_.isNull() || shadowFor_ != glassRect.size()) {
            constexpr int radius = 7;
            QImage mask(glassRect.size() + QSize(4 * radius, 4 * radius), QImage::Format_ARGB32);
            mask.fill(Qt::transparent);
            {
                QPainter p(&mask);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(0, 0, 0, int(255 * 0.2)));
                p.drawRoundedRect(QRectF(2 * radius, 2 * radius, glassRect.width(), glassRect.height()),
                                  ShadowedGlass::cornerRadius, ShadowedGlass::cornerRadius);
            }
            shadow_ = QPixmap::fromImage(blurred(mask, radius));
            shadowFor_ = glassRect.size();
        }
        // The glass covers the shadow but for its rim: what lies inside its rounded corners, short of its
        // edge pixels, is left out, so a repaint of the glass's content (every step of a scroll) draws next to
        // no shadow. Each rectangle is its own copy: one clip of several would go through the slow path.
        const int corner = int(ShadowedGlass::cornerRadius);
        const QRegion rim = event->region() - glassRect.adjusted(1, corner, -1, -corner) -
                            glassRect.adjusted(corner, 1, -corner, -1);
        // Two points down: the light comes from above.
        const QPoint origin = glassRect.topLeft() + QPoint(-14, -14 + 2);
        QPainter p(this);
        for (const QRect& r : rim) p.drawPixmap(r, shadow_, r.translated(-origin));
    }

private:
    QPixmap shadow_;
    QSize shadowFor_;
};

// The backing: an almost opaque rounded fill of the theme's window colour (no behind-window blur on X11), fully
// opaque where nothing shows through. Everything in it repaints it on every step of a scroll, so it is drawn
// once per size and colour and then copied.
class Glass : public QWidget {
public:
    explicit Glass(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        halvor::Theme::follow(this, [this] { update(); });
    }
    bool opaque = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QColor fill = halvor::Theme::color(halvor::Theme::Token::windowBg);
        fill.setAlpha(opaque ? 255 : 250);
        const qreal dpr = devicePixelRatioF();
        if (picture_.isNull() || pictureSize_ != size() || picture_.devicePixelRatio() != dpr || pictureFill_ != fill) {
            picture_ = QImage(size() * dpr, QImage::Format_ARGB32_Premultiplied);
            picture_.setDevicePixelRatio(dpr);
            picture_.fill(Qt::transparent);
            QPainter p(&picture_);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(128, 128, 128, 60), 0.5));
            p.setBrush(fill);
            p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), ShadowedGlass::cornerRadius,
                              ShadowedGlass::cornerRadius);
            pictureSize_ = size();
            pictureFill_ = fill;
        }
        QPainter p(this);
        p.drawImage(0, 0, picture_);
    }

private:
    QImage picture_;
    QSize pictureSize_;
    QColor pictureFill_;
};

}  // namespace

const Spring ShadowedGlass::slideSpring{1, 320, 32};

ShadowedGlass::ShadowedGlass(QWidget* content, QWidget* parent)
    : QWidget(parent), seeThrough_([] { return WindowList().hasCompositingManager(); }) {
    setAttribute(Qt::WA_TranslucentBackground);
    slider_ = new Slider(this);
    glass_ = new Glass(slider_);
    auto* layout = new QVBoxLayout(glass_);
    // The content stays inside the rounded corners.
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(content);
    slide_.setStartValue(0.0);
    slide_.setEndValue(1.0);
    connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double progress = value.toDouble();
        const double s = springing_ ? slideSpring.value(progress * slide_.duration() / 1000.0) : progress;
        slider_->move(slideFrom_ + (slideTo_ - slideFrom_) * s);
        updateShape();
    });
    connect(&slide_, &QVariantAnimation::finished, this, [this] {
        slider_->move(slideTo_);
        updateShape();
        if (!springing_) {
            // Once ordered out the content stands in place again, ready for the next slide-in.
            std::function<void()> done = std::move(done_);
            done_ = nullptr;
            if (done) done();
            slider_->move(0, 0);
            updateShape();
        }
    });
}

void ShadowedGlass::setInsets(const QMargins& insets) {
    insets_ = insets;
    layoutSlider();
}

void ShadowedGlass::resizeEvent(QResizeEvent*) { layoutSlider(); }

void ShadowedGlass::layoutSlider() {
    slider_->resize(size());
    const QRect glass = rect().marginsRemoved(insets_);
    static_cast<Slider*>(slider_)->glassRect = glass;
    glass_->setGeometry(glass);
    slider_->update();
    updateShape();
}

void ShadowedGlass::setSeeThroughCheck(std::function<bool()> check) {
    seeThrough_ = std::move(check);
    checkSeeThrough();
}

void ShadowedGlass::checkSeeThrough() {
    opaque_ = !seeThrough_();
    static_cast<Slider*>(slider_)->shadow = !opaque_;
    static_cast<Glass*>(glass_)->opaque = opaque_;
    glass_->update();
    slider_->update();
    updateShape();
}

// Where nothing shows through a window its transparent pixels come out black, so the window is cut to the
// glass's rounded shape where the glass is now.
void ShadowedGlass::updateShape() {
    QWidget* top = window();
    if (!opaque_) {
        if (!top->mask().isEmpty()) top->clearMask();
        return;
    }
    const QRect glass(glass_->mapTo(top, QPoint()), glass_->size());
    QPainterPath path;
    path.addRoundedRect(QRectF(glass), cornerRadius, cornerRadius);
    QRegion shape = QRegion(path.toFillPolygon().toPolygon()) & top->rect();
    // An empty mask would show the whole window: keep a single point instead while the glass is away.
    if (shape.isEmpty()) shape = QRegion(0, 0, 1, 1);
    top->setMask(shape);
}

QPoint ShadowedGlass::sliderOffset() const { return slider_->pos(); }

void ShadowedGlass::slideIn(QPoint offset) {
    checkSeeThrough();
    layoutSlider();
    // An interrupted slide continues from where the content is.
    const bool interrupted = slide_.state() == QAbstractAnimation::Running;
    slide_.stop();
    done_ = nullptr;
    springing_ = true;
    slideFrom_ = interrupted ? slider_->pos() : offset;
    slideTo_ = QPoint(0, 0);
    slider_->move(slideFrom_);
    updateShape();
    slide_.setEasingCurve(QEasingCurve::Linear);
    slide_.setDuration(int(slideSpring.settlingDuration() * 1000));
    slide_.start();
}

void ShadowedGlass::slideOut(QPoint offset, std::function<void()> done) {
    slide_.stop();
    springing_ = false;
    done_ = std::move(done);
    slideFrom_ = slider_->pos();
    slideTo_ = offset;
    QEasingCurve easeIn(QEasingCurve::BezierSpline);
    easeIn.addCubicBezierSegment(QPointF(0.42, 0), QPointF(1, 1), QPointF(1, 1));
    slide_.setEasingCurve(easeIn);
    slide_.setDuration(slideOutMs);
    slide_.start();
}

}  // namespace pelvane
