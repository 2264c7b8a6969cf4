#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace pelvane::test {

// The notices sent on the session bus, where the test desktop's notification server shows them.
class NoticeMonitor {
public:
    struct Notice {
        QString title;
        QString body;
    };
    NoticeMonitor() {
        monitor_.setProcessChannelMode(QProcess::MergedChannels);
        monitor_.start("dbus-monitor", {"--session", "interface='org.freedesktop.Notifications',member='Notify'"});
        // dbus-monitor names itself on the bus once it listens.
        listening = monitor_.waitForStarted(10000) && QTest::qWaitFor([&] {
            read();
            return output_.contains("NameAcquired") || output_.contains("signal");
        }, 60000);
    }
    ~NoticeMonitor() {
        monitor_.terminate();
        if (!monitor_.waitForFinished(10000)) monitor_.kill();
        monitor_.waitForFinished(5000);
    }
    // Every notice sent so far, in order: the summary and body of each Notify call.
    QList<Notice> notices() {
        read();
        QList<Notice> found;
        const QList<QByteArray> calls = output_.split('\n');
        QStringList strings;
        bool inCall = false;
        const auto close = [&] {
            // Application name, icon, summary, body.
            if (inCall && strings.size() >= 4) found.append({strings[2], strings[3]});
            strings.clear();
        };
        for (const QByteArray& line : calls) {
            if (!line.startsWith(' ')) {
                close();
                inCall = line.contains("member=Notify");
                continue;
            }
            const QByteArray text = line.trimmed();
            if (inCall && text.startsWith("string \"") && text.endsWith('"'))
                strings << QString::fromUtf8(text.mid(8, text.size() - 9));
        }
        close();
        return found;
    }

    bool listening = false;

private:
    void read() { output_ += monitor_.readAll(); }
    QProcess monitor_;
    QByteArray output_;
};

}  // namespace pelvane::test
