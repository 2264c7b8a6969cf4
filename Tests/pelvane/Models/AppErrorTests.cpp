/*
 * Checks the texts and lifetime of the application's errors, and the delivery of its
 * application-wide signals. An AppError comes from a named factory; some factories take a
 * SystemError and put its message behind a prefix of their own. The finished text must be the same
 * from localizedDescription() and, as UTF-8 bytes, from what(). The signals belong to one shared
 * AppEvents object, so a spy has to be attached before the signal it should count is emitted.
 */
#include "Models/AppError.h"
#include "Models/AppEvents.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace pelvane;

TEST(AppError, Descriptions) {
    const SystemError diskFull("NSCocoaErrorDomain", 640, "The disk is full.");
    struct Case { AppError error; const char* text; };
    const Case cases[] = {
        {AppError::captureFailed(diskFull), "Capture failed: The disk is full."},
        {AppError::fileIOFailed(diskFull), "File write failed: The disk is full."},
        {AppError::uploadFailed(""), "Upload failed: "},
        {AppError::saveFolderUnavailable("/Volumes/USB/Shots"),
         "pelvane can't save to “Shots”. Choose the folder again in Settings › General › Save to, so pelvane can "
         "keep access to it."},
        {AppError::consentRevoked(),
         "pelvane captures the screen only in an X11 session. Log in to an X11 session, or start pelvane with "
         "QT_QPA_PLATFORM=xcb to run it under XWayland, then press the hotkey again."},
        {AppError::displayNotFound(), "No display available"},
        {AppError::croppingFailed(), "Cropping region failed"},
        {AppError::noDisplayAtRegion(), "No display found at selected region"},
        {AppError::uploadNotConfigured(), "No upload provider configured. Set one up in Settings → Cloud."},
        {AppError::keychainDenied(),
         "The keyring denied access, so the saved upload credentials couldn't be migrated. Try again and unlock "
         "the keyring when it asks, or re-enter the keys in Settings → Cloud."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.localizedDescription(), QString::fromUtf8(c.text));
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

// Trailing slashes are ignored, so "/a//b//" gives "b". A path made of nothing but slashes gives a
// single "/", and an empty path stays empty. The save folder message uses such a last part:
// "/Volumes/USB/Shots" is shown as “Shots”.
TEST(AppError, LastPathComponent) {
    struct Case { const char* path; const char* last; };
    for (const Case c : {Case{"/Volumes/USB/Shots", "Shots"}, Case{"/a/b/", "b"}, Case{"/", "/"}, Case{"", ""},
                         Case{"//", "/"}, Case{"name", "name"}, Case{"/a//b//", "b"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(AppError::lastPathComponent(c.path), c.last);
    }
}

TEST(AppError, WrappedErrorOutlivesTheOriginal) {
    std::optional<AppError> error;
    {
        // The inner error is destroyed at the end of this block, so the AppError must own what it
        // wraps; a kept pointer or reference would dangle by the time underlying() is called.
        const SystemError inner("pelvane", -4, "finalising failed");
        error = AppError::fileIOFailed(inner);
    }
    ASSERT_NE(error->underlying(), nullptr);
    EXPECT_EQ(error->localizedDescription(), "File write failed: finalising failed");
}

TEST(AppEvents, EachSignalReachesItsObserverAndUnobservedPostsAreHarmless) {
    AppEvents& events = AppEvents::shared();
    // Emitted before the spies exist, so it tests a signal without a receiver and cannot add to
    // their counts.
    emit events.overlayEscape();  // nobody listens
    QSignalSpy present(&events, &AppEvents::overlayDidPresent);
    QSignalSpy dismiss(&events, &AppEvents::overlayDidDismiss);
    emit events.overlayDidPresent();
    emit events.overlayDidDismiss();
    EXPECT_EQ(present.count(), 1);
    EXPECT_EQ(dismiss.count(), 1);
    EXPECT_STREQ(AppEvents::hotkeyWillFireName, "com.tallowin.pelvane.hotkeyWillFire");
}
