/*
 * Builds an AppNeighbours whose callbacks each write a line into the given log, such as
 * "showSettings(-)" when no tab is named. The callbacks keep a reference to the log, so it must
 * outlive the returned struct and its copies.
 */
#include "pelvane/Support/ShellFakes.h"

namespace pelvane::test {

AppNeighbours fakeNeighbours(CallLog& log, std::shared_ptr<FakeHistory> history) {
    AppNeighbours n;
    n.showSettings = [&log](std::optional<SettingsTab> tab) {
        log.add("showSettings(" + (tab ? rawValue(*tab) : QString("-")) + ")");
    };
    n.startUpdater = [&log] { log.add("startUpdater"); };
    n.checkForUpdates = [&log] { log.add("checkForUpdates"); };
    n.takeReopenAfterInstall = [&log] { log.add("takeReopenAfterInstall"); return false; };
    n.showReportWindow = [&log] { log.add("showReportWindow"); };
    n.showReceiptPreview = [&log](const QString& ref) { log.add("showReceiptPreview(" + ref + ")"); };
    n.history = std::move(history);
    return n;
}

}  // namespace pelvane::test
