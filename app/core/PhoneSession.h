#pragma once

#include "app/link/USBMuxDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::core {

// Everything the application keeps for one attached phone. Created by AppDelegate at attach
// and discarded at detach; all fields are touched on the main thread.
class PhoneSession : public std::enable_shared_from_this<PhoneSession> {
public:
    static std::shared_ptr<PhoneSession> create(uint32_t deviceID, std::string serial, std::string name,
                                                int order);

    const link::USBMuxDevice& device() const { return device_; }
    const std::string& name() const { return name_; }
    int order() const { return order_; }
    bool nameResolved() const { return nameResolved_; }
    bool isConnected() const { return isConnected_; }
    bool aeafLocked() const { return aeafLocked_; }

    // Replaces the display name (the phone's own name once known).
    void rename(const std::string& name);
    void markNameResolved() { nameResolved_ = true; }

    // Starts the session's link to the phone application.
    void start();
    // Stops the link and the decoder, for detach and termination.
    void stop();

    // Anything the menu shows changed. Holds its target weakly.
    std::function<void(PhoneSession&)> onChange;

private:
    PhoneSession(uint32_t deviceID, std::string serial, std::string name, int order);

    link::USBMuxDevice device_;
    std::string name_;
    int order_;
    bool nameResolved_ = false;
    bool isConnected_ = false;
    bool aeafLocked_ = false;
};

} // namespace qv::core
