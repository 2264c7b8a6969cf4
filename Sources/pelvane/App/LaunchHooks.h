#pragma once

#include "Models/AppError.h"
#include "Models/Color.h"
#include "Platform/Rect.h"

#include <QString>
#include <optional>
#include <variant>

namespace pelvane {

class AppDelegate;

// Developer hooks and self-tests driven by PELVANE_* environment variables at the end of launch.
namespace LaunchHooks {

struct RecordingTest {
    enum class Kind { gif, video } kind;
    Rect rect;  // global points
    double seconds;
    bool operator==(const RecordingTest&) const = default;
};
// "kind:x,y,w,h:seconds"; nothing unless exactly that shape, with a finite, non-negative duration.
std::optional<RecordingTest> parseRecordingTest(const QString& value);

struct WindowTest {
    uint32_t windowID = 0;
    std::optional<Rgb> background;  // nothing: transparent
    double padding = 48;
    bool shadow = true;
    bool operator==(const WindowTest&) const = default;
};
// "id:background:padding:shadow", every field optional; padding must be finite and non-negative.
WindowTest parseWindowTest(const QString& value);

struct NotifyError {
    QString name;
};
struct NotifyClick {
    QString page;
};
// "error:<name>" or "click:<page>"; nothing for anything else.
std::optional<std::variant<NotifyError, NotifyClick>> parseNotify(const QString& value);

// The sample error of a notice self-test: "consent", "upload", "folder" or "io".
std::optional<AppError> sampleError(const QString& name);

// Examines the variables in their fixed order, each read afresh, and runs what they ask.
void run(AppDelegate& delegate);

// Right after the single-instance claim, for the update tests: PELVANE_TEST_AFTER_CLAIM="<version>:crash",
// "<version>:hang" or "<version>:stop" makes that version crash, hang or stop itself (SIGSTOP) there;
// "<version>:unconfirmed" makes it run on without confirming its start.
void afterClaim();
bool confirmsStart();
// For the update tests: PELVANE_TEST_STOP_AT="<version>:<moment>" makes that version stop itself (SIGSTOP) at that
// moment of its start: "watched" (its first start registered with the watcher), "started" (before the event loop
// runs), "claimed" (right after the single-instance claim) or "launched" (the launch done, before it confirms).
void stopAt(const char* moment);

// Two decimals ("1.50").
QString fixed2(double value);

}  // namespace LaunchHooks

}  // namespace pelvane
