#pragma once

#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace halvor {

// A top-level window around content made by a factory: built on first show, its frame restored and saved
// under an autosave name in the user-defaults store, counted in DockPresence while open, and released on
// close so the next show builds it afresh.
class HostedWindow : public QObject {
    Q_OBJECT
public:
    HostedWindow(QSize size, QString autosaveName, bool resizable, bool opensUnfocused,
                 std::function<QWidget*()> makeContent, QObject* parent = nullptr);
    ~HostedWindow() override;

    void show();
    void close();
    bool isVisible() const;
    QWidget* window() const { return window_; }

    std::function<void()> onClose;

    // The window title (the system hides titles; window managers here always draw one).
    void setTitle(const QString& title) { title_ = title; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void saveFrame();
    bool restoreFrame();
    void windowWillClose();

    QSize size_;
    QString autosaveName_;
    bool resizable_;
    bool opensUnfocused_;
    std::function<QWidget*()> makeContent_;
    QString title_;
    QPointer<QWidget> window_;
    // Set while this window is counted in DockPresence, so a hidden window shown again is not counted twice.
    bool counted_ = false;
    QTimer frameSaveTimer_;
};

}  // namespace halvor
