#pragma once

#include "Models/AppSettings.h"

#include <QWidget>
#include <functional>

class QLabel;
class QSlider;

namespace pelvane {

// A stepped slider over a number setting, with "Default" under the default value's place and the value's text
// beside it. A stored value between the steps is shown as it is and never snapped back into the setting.
class TickSlider : public QWidget {
    Q_OBJECT
public:
    TickSlider(Binding<double> value, double lower, double upper, double step, double defaultValue,
               std::function<QString(double)> formatter, qreal width, QWidget* parent = nullptr);
    void refresh();

    QSlider* slider() const { return slider_; }
    QLabel* valueLabel() const { return label_; }
    // The centre of the "Default" caption, from the slider's leading edge.
    qreal defaultCaptionCentre() const;

private:
    Binding<double> value_;
    double lower_;
    double upper_;
    double step_;
    double default_;
    std::function<QString(double)> formatter_;
    qreal width_;
    QSlider* slider_;
    QLabel* label_;
};

}  // namespace pelvane
