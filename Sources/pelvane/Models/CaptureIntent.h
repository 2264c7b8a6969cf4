#pragma once

namespace pelvane {

// What an area capture is for.
enum class CaptureIntent { image, text };

}  // namespace pelvane
