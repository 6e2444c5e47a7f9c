/*
 * Times crop sends against the last one.
 */
#include "app/ui/model/CropSendThrottle.h"

namespace qv::ui {

CropSendThrottle::Decision CropSendThrottle::edit(TimePoint now, bool force) {
    // An edit exactly kInterval after the last send still waits, and lastSent_ stays unchanged.
    if (!force && lastSent_ && now - *lastSent_ <= kInterval) return Decision::sendLater;
    lastSent_ = now;
    return Decision::sendNow;
}

} // namespace qv::ui
