#include "app/core/PhoneSession.h"

namespace qv::core {

std::shared_ptr<PhoneSession> PhoneSession::create(uint32_t deviceID, std::string serial, std::string name,
                                                   int order) {
    return std::shared_ptr<PhoneSession>(new PhoneSession(deviceID, std::move(serial), std::move(name), order));
}

PhoneSession::PhoneSession(uint32_t deviceID, std::string serial, std::string name, int order)
    : device_{deviceID, std::move(serial)}, name_(std::move(name)), order_(order) {}

void PhoneSession::rename(const std::string& name) {
    if (name == name_) return;
    name_ = name;
    if (onChange) onChange(*this);
}

void PhoneSession::start() {}

void PhoneSession::stop() {}

} // namespace qv::core
