#pragma once

#include <QColor>
#include <QWidget>

namespace halvor {

// A rounded square in a gradient of a colour, with a white symbol in the middle.
class IconTile : public QWidget {
    Q_OBJECT
public:
    IconTile(QString symbol, QColor color, qreal size, qreal symbolSize, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    QColor color_;
    qreal size_;
    qreal symbolSize_;
};

// The application's icon at a size; nothing drawn when the application has none.
class AppIconImage : public QWidget {
    Q_OBJECT
public:
    explicit AppIconImage(qreal size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal size_;
};

}  // namespace halvor
