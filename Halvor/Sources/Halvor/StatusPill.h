#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

namespace halvor {

// A small capsule with a status text, optionally led by a coloured dot or a check mark.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    enum class Kind { success, neutral };

    StatusPill(QString text, Kind kind, bool showCheck = false, std::optional<QColor> dot = std::nullopt,
               QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    Kind kind_;
    bool showCheck_;
    std::optional<QColor> dot_;
};

}  // namespace halvor
