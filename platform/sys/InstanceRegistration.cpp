#include "platform/sys/InstanceRegistration.h"

#include <unistd.h>

namespace qv::sys {

InstanceRegistration& InstanceRegistration::operator=(InstanceRegistration&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        file_ = std::move(other.file_);
        others_ = std::move(other.others_);
    }
    return *this;
}

InstanceRegistration::~InstanceRegistration() {
    release();
}

void InstanceRegistration::release() {
    if (!fd_) return;
    // Removed while the lock is still held: a lister that opened the file meanwhile still
    // sees it held, and no other process can own a file with this process's pid in its name.
    ::unlink(file_.c_str());
    fd_.reset();
}

} // namespace qv::sys
