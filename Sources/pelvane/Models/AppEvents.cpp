#include "Models/AppEvents.h"

namespace pelvane {

AppEvents& AppEvents::shared() {
    static AppEvents* instance = new AppEvents;  // lives as long as the process
    return *instance;
}

}  // namespace pelvane
