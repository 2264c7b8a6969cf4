#pragma once

#include <QByteArray>
#include <QDateTime>
#include <functional>
#include <optional>
#include <vector>

namespace halvor {

// One delivery of crash diagnostics: the JSON of each crash and when the payload ended.
struct CrashPayload {
    std::optional<std::vector<QByteArray>> crashes;
    QDateTime timeStampEnd;
};

// Where crash diagnostics come from. The crash store depends only on this.
class CrashSource {
public:
    virtual ~CrashSource() = default;
    // The payloads still held from earlier runs; called on the GUI thread.
    virtual std::vector<CrashPayload> pastPayloads() = 0;
    // Later deliveries; the callback may be called on any thread.
    virtual void subscribe(std::function<void(std::vector<CrashPayload>)> deliver) = 0;
    // The store has saved these payloads, so the source may forget them.
    virtual void handedOver(const std::vector<CrashPayload>&) {}
};

}  // namespace halvor
