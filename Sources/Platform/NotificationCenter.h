#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace pelvane {

// The desktop's notification service as the notifier needs it. Every answer arrives later, on the main
// thread.
class NotificationCenter {
public:
    enum class Authorization { notDetermined, denied, authorized, provisional, ephemeral };

    struct Request {
        QString identifier;  // fresh for every notice: a notice never replaces another
        QString title;
        QString body;
        bool sound = false;
        QVariantMap userInfo;  // what a click does; empty for a notice that is not clickable
        QString category;      // "capture-file" for notices with the Open and Show buttons, else empty
        bool operator==(const Request&) const = default;
    };

    using ClickHandler = std::function<void(const QVariantMap& userInfo, const std::optional<QString>& button)>;

    virtual ~NotificationCenter() = default;
    // Makes the one category with its two buttons known, replacing any earlier set.
    virtual void registerCategories() = 0;
    virtual void authorizationStatus(std::function<void(Authorization)> done) = 0;
    // `error` is set when the question itself failed.
    virtual void requestAuthorization(std::function<void(bool granted, std::optional<QString> error)> done) = 0;
    // `error` is set when the notice could not be delivered.
    virtual void add(const Request& request, std::function<void(std::optional<QString> error)> done) = 0;
    // A click on a notice this process delivered: the user info stored for it and the button, if any.
    virtual void setClickHandler(ClickHandler handler) = 0;
};

}  // namespace pelvane
