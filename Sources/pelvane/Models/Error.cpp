/*
 * Gives errors their text; what() keeps it in the object, so its pointer lasts until the next
 * call.
 */
#include "Models/Error.h"

namespace pelvane {

const char* Error::what() const noexcept {
    whatText_ = localizedDescription().toStdString();
    return whatText_.c_str();
}

QString describe(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) return e->localizedDescription();
    return QString::fromLocal8Bit(error.what());
}

}  // namespace pelvane
