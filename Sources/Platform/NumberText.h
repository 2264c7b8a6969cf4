#pragma once

#include <QString>

namespace pelvane {

// The shortest decimal text that reads back to the same double, always with a fractional part for
// whole numbers ("2.0", "0.4166666666666667").
QString shortestDecimal(double value);

}  // namespace pelvane
