#include "Capture/Image/WindowCapture.h"

#include "Capture/Shared/Background.h"
#include "Models/AppError.h"

namespace pelvane::WindowCapture {

QFuture<Result> capture(uint32_t windowID, const Options& options) {
    (void)options;
    return runInBackground([windowID]() -> Result {
        (void)windowID;
        throw AppError::captureFailed(
            SystemError("pelvane", -110, "That window closed before it could be captured."));
    });
}

}  // namespace pelvane::WindowCapture
