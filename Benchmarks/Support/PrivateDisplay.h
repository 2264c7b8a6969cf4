#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryFile>
#include <QThread>

// A private 3840 × 2160 Xvfb (with Composite) for one benchmark: DISPLAY points at it and Qt uses xcb there, at
// one pixel per point. It stops when this goes out of scope.
class PrivateDisplay {
public:
    PrivateDisplay() {
        if (!numberFile_.open()) return;
        xvfb_.setStandardOutputFile(numberFile_.fileName());
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "3840x2160x24", "-nolisten", "tcp", "+extension",
                             "COMPOSITE"});
        if (!xvfb_.waitForStarted(5000)) return;
        QByteArray number;
        for (int i = 0; i < 100 && number.trimmed().isEmpty(); ++i) {
            QThread::msleep(50);
            numberFile_.seek(0);
            number = numberFile_.readAll();
        }
        if (number.trimmed().isEmpty()) return;
        qputenv("DISPLAY", ":" + number.trimmed());
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("QT_SCREEN_SCALE_FACTORS");
        running_ = true;
    }
    ~PrivateDisplay() {
        xvfb_.terminate();
        xvfb_.waitForFinished(5000);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool isRunning() const { return running_; }

private:
    QTemporaryFile numberFile_;
    QProcess xvfb_;
    bool running_ = false;
};
