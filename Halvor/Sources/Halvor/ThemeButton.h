#pragma once

#include <QColor>
#include <QPushButton>

namespace halvor {

// The kit's two button looks: primary (accent fill, white semibold label) and secondary (a tint fill, an ink
// label at a weight). Pressed dims to 0.85 / 0.8, disabled shows at 0.45 of that.
class ThemeButton : public QPushButton {
    Q_OBJECT
public:
    static ThemeButton* primary(const QString& text, qreal height, int fontSize, QWidget* parent = nullptr);
    static ThemeButton* secondary(const QString& text, qreal height, int fontSize, QColor tint, QColor ink,
                                  QFont::Weight weight, QWidget* parent = nullptr);
    // Secondary in the control fill and ink, following the appearance.
    static ThemeButton* secondary(const QString& text, qreal height, int fontSize, QFont::Weight weight,
                                  QWidget* parent = nullptr);

    qreal lookOpacity() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ThemeButton(const QString& text, bool primary, qreal height, QWidget* parent);

    bool primary_;
    qreal height_;
    QColor tint_;
    QColor ink_;
};

}  // namespace halvor
