#pragma once

#include <QString>
#include <cstdint>

namespace pelvane {

// The shortest decimal text that reads back to the same double, always with a fractional part for
// whole numbers ("2.0", "0.4166666666666667").
QString shortestDecimal(double value);

// A file size in decimal units as a file manager shows it: "Zero KB", "880 KB", "25.3 MB", "1.2 GB".
QString byteCountText(int64_t bytes);

}  // namespace pelvane
