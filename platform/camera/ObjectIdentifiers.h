#pragma once

#include "platform/camera/CMIOObjectPropertyAddress.h"

namespace qv::camera {

// Hands out the ids under which a service publishes its devices and streams: unique within
// the process, never 0 or the system object's 1, never reused.
class ObjectIdentifiers {
public:
    static CMIOObjectID next();
};

} // namespace qv::camera
