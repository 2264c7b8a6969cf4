/*
 * Stores the selected page before signalling, so slots that read page() see the new one.
 */
#include "UI/Settings/SettingsRouter.h"

namespace pelvane {

void SettingsRouter::setPage(SettingsTab page) {
    if (page == page_) return;
    page_ = page;
    emit pageChanged(page);
}

}  // namespace pelvane
