#pragma once

#include "Support/WaitUntil.h"

#include "Platform/NotificationCenter.h"
#include "Platform/Workspace.h"
#include "UI/ToastClock.h"
#include "Services/ToastPresenter.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>
#include <vector>

namespace pelvane::test {

// A notification centre whose answers are set by the test and arrive on a later turn of the event loop.
class FakeCenter : public NotificationCenter {
public:
    Authorization status = Authorization::authorized;
    bool grant = true;
    std::optional<QString> requestError;
    std::optional<QString> addError;

    int registerCalls = 0;
    int requestCalls = 0;
    std::vector<Request> added;
    ClickHandler clickHandler;

    void registerCategories() override { ++registerCalls; }
    void authorizationStatus(std::function<void(Authorization)> done) override;
    void requestAuthorization(std::function<void(bool, std::optional<QString>)> done) override;
    void add(const Request& request, std::function<void(std::optional<QString>)> done) override;
    void setClickHandler(ClickHandler handler) override { clickHandler = std::move(handler); }
};

class FakeToast : public ToastPresenter {
public:
    struct Shown {
        QString title;
        QString body;
        double duration = 0;
        std::function<void()> onClick;
    };
    std::vector<Shown> shown;
    int dismissCalls = 0;

    void show(const QString& title, const QString& body, double duration, std::function<void()> onClick) override {
        shown.push_back({title, body, duration, std::move(onClick)});
    }
    void dismiss() override { ++dismissCalls; }
};

class FakeWorkspace : public Workspace {
public:
    QStringList revealed;
    std::vector<QUrl> opened;
    void reveal(const QString& path) override { revealed << path; }
    void open(const QUrl& url) override { opened.push_back(url); }
};

// Time that moves only when the test says so.
class ManualClock : public ToastClock {
public:
    Handle after(double seconds, std::function<void()> work) override;
    void advance(double seconds);
    double now() const { return now_; }

private:
    struct Entry {
        double due;
        long order;
        std::weak_ptr<std::function<void()>> work;
    };
    std::vector<Entry> entries_;
    double now_ = 0;
    long next_ = 0;
};

// A private D-Bus daemon for the life of the object; empty address when it could not start. Like a session bus
// it admits only the user it runs as, unless told to admit every user.
class PrivateBus {
public:
    enum class Admits { owner, everyUser };
    explicit PrivateBus(Admits admits = Admits::owner);
    ~PrivateBus();
    QString address() const { return address_; }

private:
    QTemporaryFile config_;
    QProcess daemon_;
    QString address_;
};

}  // namespace pelvane::test
