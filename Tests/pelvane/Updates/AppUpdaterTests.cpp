/*
 * Checks when the updater regards the user as busy, and the wording of its notices. The busy check
 * is asked with no coordinator, an idle one, one holding a recording session, and a real one
 * before and after an editor opens.
 */
#include "pelvane/Support/ShellFakes.h"
#include "Capture/Recording/RecordingSession.h"
#include "Capture/CaptureCoordinator.h"
#include "Services/Updates/AppUpdater.h"

#include <gtest/gtest.h>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Discards the recording; finish() returns a future that is already complete, so nothing can wait
// on it.
struct NullSink : RecordingSink {
    void append(const RecordedFrame&) override {}
    QFuture<QString> finish(double) override { return QtFuture::makeReadyFuture(QString()); }
    void cancel() override {}
};

}  // namespace

TEST(AppUpdater, ARecordingOrAnOpenEditorMakesTheUserBusy) {
    EXPECT_FALSE(AppUpdater::userIsBusy(nullptr));
    CallLog log;
    FakeCoordinator coordinator(log);
    EXPECT_FALSE(AppUpdater::userIsBusy(&coordinator));
    RecordingSession session(Rect(0, 0, 100, 100), nullptr, RecordingSession::Config{}, std::make_shared<NullSink>(),
                             [](const RecordingSession::End&) {});
    coordinator.session = &session;
    // The session was never started: its presence alone counts as busy.
    EXPECT_TRUE(AppUpdater::userIsBusy(&coordinator));

    TempSettings temp;
    CaptureCoordinator real(temp.settings);
    EXPECT_FALSE(AppUpdater::userIsBusy(&real));
    QImage image(40, 30, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    // No recording is set here, so the open editor must be the reason.
    real.openEditor(image, 1.0);
    ASSERT_EQ(real.openEditors(), 1u);
    EXPECT_TRUE(AppUpdater::userIsBusy(&real));
}

TEST(AppUpdater, TheNoticeNamesTheVersion) {
    EXPECT_EQ(AppUpdater::noticeTitle("1.2"), "pelvane 1.2 is available");
    EXPECT_EQ(AppUpdater::reopenFailedTitle(), "Couldn't install the update");
}
