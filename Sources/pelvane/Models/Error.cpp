#include "Models/Error.h"

namespace pelvane {

const char* Error::what() const noexcept {
    whatText_ = localizedDescription().toStdString();
    return whatText_.c_str();
}

}  // namespace pelvane
